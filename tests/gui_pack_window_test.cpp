// The built `vorda` in a real window on a private Xvfb server, against a fake
// Forgejo on loopback: a friend types an invite code into the Join page
// (xdotool), joins into a new profile and updates it, and the files on disk
// equal the owner's. Screenshots of the Update and History pages stay in the
// test's output folder.
//
// The program is driven through its window only: the mouse and the keyboard
// of the X server, and what it writes to its own files (config.json, the
// log) to know when a step is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "auth/credentials.hpp"
#include "config/config.hpp"
#include "fakes/fake_forge.hpp"
#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "push/push.hpp"
#include "remote/remote.hpp"
#include "support/sync_forge_fixture.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

using namespace vorda;
using namespace vorda::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kLimit = 120s;  // generous: a loaded machine, software GL, sanitizers

std::string text_of(const fs::path& p) {
    auto r = read_file(p);
    return r ? std::move(r).value() : std::string();
}

bool eventually(const std::function<bool()>& done) { return test::wait_until(done, kLimit); }

// The theme's colours as the window shows them.
using test::Rgb;
constexpr Rgb kFieldColour{29, 47, 73};    // a text field at rest
constexpr Rgb kButtonColour{36, 70, 110};  // an enabled button at rest
constexpr Rgb kBannerColour{25, 70, 40};   // the notice and "up to date" frame
constexpr Rgb kHeaderColour{31, 57, 88};   // a collapsing section's header at rest
constexpr Rgb kDisabledButtonColour{34, 54, 77};

}  // namespace

TEST(GuiPackWindow, AFriendTypesAnInviteJoinsAndUpdates) {
    TempHome home;  // VORDA_HOME, HOME and the Gale folder of the child too
    auto fake = fakes::make_fake_forgejo();
    ASSERT_TRUE(fake->start());
    fake->add_user("owner", "Owner O");
    fake->add_token("tok-owner", "owner");
    fake->add_repo("owner", "crew-pack");
    fake->add_user("pelmark");
    fake->add_repo("pelmark", "vorda");
    fake->add_release("pelmark", "vorda", fakes::FakeRelease{"v1.3.0", "Spring release"});

    // The owner's modpack, published through the library.
    RemoteConfig remote = new_remote_config(fake->url(), "owner", "crew-pack");
    Profile owner;
    owner.id = "0000000a";
    owner.name = "Owner";
    owner.kind = ProfileKind::folder();
    owner.path = home.root() / "owner-profile";
    owner.link = Link{};
    owner.link->remote = remote;
    owner.link->role = Role::Owner;
    owner.link->pack = "Crew Pack";
    write_text(owner.path / "winhttp.dll", "doorstop dll");
    write_text(owner.path / "doorstop_config.ini", "[General]\nenabled=true\n");
    write_text(owner.path / "BepInEx/core/BepInEx.dll", std::string(150000, 'B'));
    write_text(owner.path / "BepInEx/plugins/Team-One/manifest.json", R"({"name":"One","version_number":"1.0.0"})");
    write_text(owner.path / "BepInEx/plugins/Team-One/one.dll", std::string(80000, '1'));
    write_text(owner.path / "BepInEx/config/one.cfg", "speed = 1\n");
    std::string published_version;
    {
        UploadBase base = UploadBase::unchecked();
        auto out = publish_pack(forge_client_with_token(remote, std::string_view("tok-owner")), owner, "Crew Pack",
                                "First version", base, nullptr, no_progress(), make_cancel_flag());
        ASSERT_TRUE(out.ok()) << out.error().full();
        published_version = out->manifest.version;
    }
    const std::string invite = make_invite_code(remote, "");

    // The friend starts with no profile at all: the window opens on the Join page.
    AppConfig config;
    config.settings.mcp_autostart = false;
    config.settings.update_repo = fake->url() + "/pelmark/vorda";
    ASSERT_TRUE(save_config(config).ok());

    // The screenshots stay here after the test.
    const fs::path out = test::output_dir("gui_pack_window");
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda = test::start_vorda(x.display());
    auto w = client.wait_for_window("vorda", kLimit);
    ASSERT_TRUE(w) << "no window of class vorda";
    test::ProgramWindow win(x.display(), w->id, out);
    const fs::path log = home.cache() / "vorda.log";
    ASSERT_TRUE(eventually([&] { return text_of(log).find("0 profile(s)") != std::string::npos; })) << text_of(log);

    // The invite field, then the enabled "Join" button once the preview is in.
    ASSERT_TRUE(win.wait_for_colour(500, 200, kFieldColour)) << "the Join page is not drawn";
    ASSERT_TRUE(win.click(500, 200));
    ASSERT_TRUE(win.type(invite));
    ASSERT_TRUE(win.wait_for_colour(300, 571, kButtonColour)) << "no preview and Join button";
    win.shot("1-join-preview");
    ASSERT_TRUE(win.click(385, 571));
    const fs::path config_file = home.config() / "config.json";
    ASSERT_TRUE(eventually([&] { return text_of(config_file).find("\"subscriber\"") != std::string::npos; }))
        << text_of(config_file);
    // The Update page: the notice of the newer release on top, then the check's
    // answer with "⬇ Update now" (both answers must be in: each moves the layout).
    ASSERT_TRUE(win.wait_for_colour(900, 105, kBannerColour)) << "no new-version notice";
    ASSERT_TRUE(win.wait_for_colour(300, 415, kButtonColour)) << "no \"⬇ Update now\"";
    win.shot("2-update-available");
    ASSERT_TRUE(win.click(385, 415));
    ASSERT_TRUE(eventually([&] { return text_of(log).find("Done: Crew Pack") != std::string::npos; })) << text_of(log);
    // After the update the page checks again and shows the "up to date" banner.
    ASSERT_TRUE(win.wait_for_colour(1000, 380, kBannerColour)) << "no \"Everything is up to date\" banner";
    win.shot("3-update");

    AppConfig after = load_or_recover_config();
    ASSERT_EQ(after.profiles.size(), 1u);
    const Profile& joined = after.profiles[0];
    ASSERT_TRUE(joined.link);
    EXPECT_EQ(joined.name, "Crew Pack");
    EXPECT_EQ(joined.link->role, Role::Subscriber);
    EXPECT_EQ(joined.link->installed_version, published_version);
    EXPECT_EQ(tree_difference(synced_tree(owner.path), synced_tree(joined.path)), "");

    // The History page (its tab sits at the same place with or without the
    // update badge) lists the version; its section opens with the details.
    ASSERT_TRUE(win.click(165, 61));
    ASSERT_TRUE(win.wait_for_colour(1000, 196, kHeaderColour)) << "no version in the history";
    ASSERT_TRUE(win.click(700, 196));
    // Loaded details push the pager down to here (a spinner line would not).
    ASSERT_TRUE(win.wait_for_colour(275, 361, kDisabledButtonColour)) << "the version's details did not show";
    win.shot("4-history");

    std::error_code ec;
    fs::remove(out / "poll.ppm", ec);

    auto status = test::close_and_wait(client, w->id, vorda, kLimit);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->success());
}

namespace {

// The owner of "Crew Pack" on the fake forge, logged in with a token, with
// a profile of a few files and a scheduled publish long due ("Friday").
void write_owner_with_a_scheduled_publish(const TempHome& home, fakes::FakeForge& fake) {
    ASSERT_TRUE(fake.start());
    fake.add_user("owner", "Owner O");
    fake.add_token("tok-owner", "owner");
    fake.add_repo("owner", "crew-pack");

    Profile owner;
    owner.id = "0000000a";
    owner.name = "Owner";
    owner.kind = ProfileKind::folder();
    owner.path = home.root() / "owner-profile";
    owner.link = Link{};
    owner.link->remote = new_remote_config(fake.url(), "owner", "crew-pack");
    owner.link->role = Role::Owner;
    owner.link->pack = "Crew Pack";
    write_text(owner.path / "winhttp.dll", "doorstop dll");
    write_text(owner.path / "doorstop_config.ini", "[General]\nenabled=true\n");
    write_text(owner.path / "BepInEx/core/BepInEx.dll", std::string(150000, 'B'));
    write_text(owner.path / "BepInEx/plugins/Team-One/one.dll", std::string(80000, '1'));
    {
        TokenStore store = TokenStore::in_config_dir();
        auto lock = lock_credentials_store(store);
        ASSERT_TRUE(lock.ok());
        Credentials c;
        c.server = fake.url();
        c.kind = AuthKind::Token;
        c.access = "tok-owner";
        c.login = "owner";
        c.server_kind = ServerKind::Forgejo;
        ASSERT_TRUE(save_credentials(store, c).ok());
    }
    AppConfig config;
    config.settings.mcp_autostart = false;
    config.settings.check_on_start = false;
    config.settings.update_repo = fake.url() + "/pelmark/vorda";
    config.profiles = {owner};
    config.active_profile = owner.id;
    ASSERT_TRUE(save_config(config).ok());
    write_text(home.config() / "schedule.json",
               R"({"0000000a": {"at": "2001-01-01T18:00:00+00:00", "message": "Friday"}})");
}

}  // namespace

// A scheduled publish due when the window opens runs at once. The window
// closed while the server has the commit but not yet answered it stays open
// in the closing dialog, which names the publish; once the answer comes and
// the version is recorded, the window closes by itself with status 0.
TEST(GuiPackWindow, AWindowClosedWhileItsCommitIsAwaitedRecordsTheVersionFirst) {
    TempHome home;
    auto fake = fakes::make_fake_forgejo();
    write_owner_with_a_scheduled_publish(home, *fake);
    if (HasFatalFailure()) return;
    // The server commits at once and answers 20 s later.
    fake->answer_late_next("POST", "/contents/manifest.json", 20000);

    const fs::path out = test::output_dir("gui_pack_window_close");
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda = test::start_vorda(x.display());
    auto w = client.wait_for_window("vorda", kLimit);
    ASSERT_TRUE(w) << "no window of class vorda";
    test::ProgramWindow win(x.display(), w->id, out);
    ASSERT_TRUE(eventually([&] { return !fake->commit_messages("owner", "crew-pack", "main").empty(); }))
        << text_of(home.cache() / "vorda.log");

    client.request_close(w->id);
    EXPECT_FALSE(test::wait_exit(vorda, 6s)) << "the window closed with the commit's answer still awaited";
    win.shot("closing-waits-for-the-commit");
    auto status = test::wait_exit(vorda, kLimit);
    ASSERT_TRUE(status) << "the window did not close once the commit was answered";
    EXPECT_TRUE(status->success());
    const std::string log = text_of(home.cache() / "vorda.log");
    EXPECT_NE(log.find("Scheduled publish done: Crew Pack"), std::string::npos) << log;
    auto manifest = fake->file_content("owner", "crew-pack", "main", "manifest.json");
    ASSERT_TRUE(manifest);
    auto version_at = manifest->find("\"version\"");
    ASSERT_NE(version_at, std::string::npos);
    std::string version = manifest->substr(version_at, manifest->find(',', version_at) - version_at);
    version = version.substr(version.find(':') + 1);
    version.erase(std::remove_if(version.begin(), version.end(), [](char ch) { return ch == '"' || ch == ' '; }),
                  version.end());
    EXPECT_NE(text_of(home.config() / "config.json").find("\"installed_version\": \"" + version + "\""),
              std::string::npos)
        << "the version is recorded: " << text_of(home.config() / "config.json");
    EXPECT_EQ(text_of(home.config() / "schedule.json").find("0000000a"), std::string::npos) << "the request is spent";
}

// A scheduled publish due when the window opens runs at once. The window
// closed before its commit goes out stays open in the closing dialog; "Quit
// anyway" asks once more, and "Quit" ends the program with status 0, with
// nothing committed and the request back in schedule.json for the next start.
TEST(GuiPackWindow, AWindowQuitDuringAScheduledPublishPutsItsRequestBack) {
    TempHome home;
    auto fake = fakes::make_fake_forgejo();
    write_owner_with_a_scheduled_publish(home, *fake);
    if (HasFatalFailure()) return;
    // The publish's first file upload, well before its commit, waits until
    // the program has quit (or a minute, so the server never hangs).
    auto uploading = std::make_shared<std::atomic<bool>>(false);
    auto quit = std::make_shared<std::atomic<bool>>(false);
    fake->before_next("PUT", "/api/packages/", [uploading, quit] {
        uploading->store(true);
        test::wait_until([&] { return quit->load(); }, 60s);
    });
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { flag->store(true); }
    } release_at_end{quit};

    const fs::path out = test::output_dir("gui_pack_window_quit_scheduled");
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda = test::start_vorda(x.display());
    auto w = client.wait_for_window("vorda", kLimit);
    ASSERT_TRUE(w) << "no window of class vorda";
    test::ProgramWindow win(x.display(), w->id, out);
    const fs::path log = home.cache() / "vorda.log";
    ASSERT_TRUE(eventually([&] { return uploading->load(); })) << text_of(log);
    ASSERT_TRUE(eventually([&] { return text_of(home.config() / "schedule.json").find("0000000a") == std::string::npos; }))
        << "the request is claimed while it runs";

    // The dialog's two buttons, the page dimmed behind it: "Quit anyway" and
    // "Keep the window open". The pointer is kept off them, so neither is
    // drawn hovered.
    ASSERT_TRUE(win.move(1, 700));
    client.request_close(w->id);
    auto waiting = win.wait_for_boxes(kButtonColour, 2, 40, 14);
    ASSERT_TRUE(waiting) << "no closing dialog with two buttons";
    win.shot("1-waiting-for-the-scheduled-publish");
    EXPECT_FALSE(test::wait_exit(vorda, 1s)) << "the window closed while its scheduled publish ran";
    const test::Box quit_anyway = (*waiting)[0], keep_open = (*waiting)[1];
    EXPECT_EQ(quit_anyway.y, keep_open.y) << "the buttons stand side by side";
    EXPECT_LT(quit_anyway.x, keep_open.x);

    // "Quit anyway" asks again, with "Quit" (narrower) and "Keep waiting".
    ASSERT_TRUE(win.click(quit_anyway.centre_x(), quit_anyway.centre_y()));
    ASSERT_TRUE(win.move(1, 700));
    auto confirm = test::wait_until(
        [&] {
            auto img = test::window_image(x.display(), w->id, out / "poll.ppm");
            if (!img) return false;
            auto boxes = test::boxes_of_colour(*img, kButtonColour, 30, 14);
            return boxes.size() == 2 && boxes[0].width < quit_anyway.width - 10;
        },
        kLimit);
    win.shot("2-quit-anyway-asked");
    ASSERT_TRUE(confirm) << "\"Quit anyway\" did not ask again";
    EXPECT_FALSE(test::wait_exit(vorda, 1s)) << "\"Quit anyway\" quit without asking";
    auto asked = win.wait_for_boxes(kButtonColour, 2, 30, 14);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(win.click((*asked)[0].centre_x(), (*asked)[0].centre_y()));

    auto status = test::wait_exit(vorda, kLimit);
    ASSERT_TRUE(status) << "\"Quit\" did not end the program";
    EXPECT_TRUE(status->success());
    quit->store(true);
    EXPECT_TRUE(fake->commit_messages("owner", "crew-pack", "main").empty()) << "nothing is committed";
    const std::string kept = text_of(home.config() / "schedule.json");
    EXPECT_NE(kept.find("\"0000000a\""), std::string::npos) << "the request is back: " << kept;
    EXPECT_NE(kept.find("2001-01-01T18:00:00+00:00"), std::string::npos) << kept;
    EXPECT_NE(kept.find("Friday"), std::string::npos) << kept;
    EXPECT_EQ(text_of(home.config() / "schedule-claims.json").find("0000000a"), std::string::npos)
        << "its claim is given up: " << text_of(home.config() / "schedule-claims.json");
    const std::string said = text_of(log);
    EXPECT_NE(said.find("Quit while Publishing “Crew Pack” ran, before its commit: it was cancelled"), std::string::npos)
        << said;
    EXPECT_NE(said.find("ended before its commit: back on the schedule"), std::string::npos) << said;
}
