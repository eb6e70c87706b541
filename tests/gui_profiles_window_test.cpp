// The profile, launch, Settings and Debug screens of the built `vorda` in a
// real window on a private Xvfb server: a profile is created (its loader from
// the fake Thunderstore), snapshotted and restored, the language switched to
// Magyar; a profile is launched through a Steam stand-in that starts a fake
// game, which the launch buttons follow; and the diagnostics archive is
// written without the stored login token in it.
//
// Input goes in through xdotool at the places where the pages draw their
// controls at zoom 1; what the window shows is read from its pixels, what
// the program did from the files it leaves. Screenshots of each step stay in
// the test's output folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "auth/credentials.hpp"
#include "config/config.hpp"
#include "fakes/fake_thunderstore.hpp"
#include "lib/fsutil.hpp"
#include "profiles/snapshots.hpp"
#include "support/loader_package.hpp"
#include "support/steam_fixture.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

using namespace vorda;
using namespace vorda::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = 120s;  // generous: a loaded machine, software GL, sanitizers

// The theme's colours as the window shows them.
constexpr test::Rgb kBackground{16, 16, 16};
constexpr test::Rgb kButton{36, 70, 110};          // an enabled button at rest
constexpr test::Rgb kField{29, 47, 73};            // a text field at rest
constexpr test::Rgb kHeader{31, 57, 88};           // a collapsing section's header at rest
constexpr test::Rgb kDisabledButton{28, 48, 72};   // a disabled one
constexpr test::Rgb kDimmedBackground{10, 10, 10};  // the page behind the launch popup's black backdrop

std::string text_of(const fs::path& p) {
    auto r = read_file(p);
    return r ? std::move(r).value() : std::string();
}

using Window = test::ProgramWindow;
using test::output_dir;

// `vorda` on the display with the home of the test process (TempHome), no
// session bus (the folder chooser falls back to a typed path at once) and,
// unless `watch_game`, the running-game check off.
ChildProcess start_program(const std::string& display, std::vector<std::pair<std::string, std::string>> extra,
                           bool watch_game) {
    SpawnOptions o;
    o.program = test::build_dir() + "/vorda";
    o.env = test::window_program_env(display);
    if (!watch_game) o.env.push_back({"VORDA_IGNORE_RUNNING_GAME", "1"});
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    o.env_remove = {"DBUS_SESSION_BUS_ADDRESS"};
    if (watch_game) o.env_remove.push_back("VORDA_IGNORE_RUNNING_GAME");
    o.stdin_mode = StdioMode::Null;
    auto child = spawn(o);
    if (!child) throw std::runtime_error("cannot start vorda: " + child.error().full());
    return std::move(child).value();
}

// A mod file replaced as an install replaces it: a new file renamed into place.
void replace_file(const fs::path& p, const std::string& text) {
    fs::path tmp = p.string() + ".new";
    write_text(tmp, text);
    fs::rename(tmp, p);
}

struct ZipEntry {
    std::string name, data;
};

std::vector<ZipEntry> read_zip(const fs::path& p) {
    std::vector<ZipEntry> out;
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
    if (!za) return out;
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        ZipEntry e;
        e.name = st.name;
        e.data.resize(st.size);
        if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
            if (st.size) zip_fread(f, e.data.data(), st.size);
            zip_fclose(f);
        }
        out.push_back(std::move(e));
    }
    zip_close(za);
    return out;
}

}  // namespace

TEST(GuiProfilesWindow, CreateSnapshotRestoreAndSwitchToMagyar) {
    TempHome home;
    FakeThunderstore ts;
    ts.load_json(R"({"packages": [)" + test::loader_package_json() + "]}");
    ts.start();
    AppConfig config;
    config.settings.mcp_autostart = false;
    config.settings.check_on_start = false;
    config.settings.zoom = 1.0f;
    ASSERT_TRUE(save_config(config).ok());

    const fs::path out = output_dir("gui_profiles_window");
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda = start_program(x.display(), {{"VORDA_TS_BASE", ts.base_url()}}, false);
    auto w = client.wait_for_window("vorda", kLimit);
    ASSERT_TRUE(w) << "no window of class vorda";
    Window win(x.display(), w->id, out);
    const fs::path log = home.cache() / "vorda.log";
    ASSERT_TRUE(test::wait_until([&] { return text_of(log).find("0 profile(s)") != std::string::npos; }, kLimit))
        << text_of(log);

    // Profiles page: the "New profile" section is open while there are no
    // profiles. A name and "Create" make the profile and install its loader.
    ASSERT_TRUE(win.open_page(35, 57, 700, 129, kHeader)) << "no Profiles page";
    win.click(335, 176);
    win.type("Crew");
    win.click(469, 176);
    std::string id;
    ASSERT_TRUE(test::wait_until(
        [&] {
            AppConfig c = load_or_recover_config();
            if (c.profiles.size() != 1) return false;
            id = c.profiles[0].id;
            return c.profiles[0].name == "Crew" && c.active_profile == id &&
                   fs::exists(c.profiles[0].path / "BepInEx/core/BepInEx.Preloader.dll");
        },
        kLimit))
        << text_of(log);
    const fs::path profile = load_or_recover_config().profiles[0].path;
    win.shot("1-created");

    // A mod, then a snapshot with a label (the section folded away first).
    write_text(profile / "BepInEx/plugins/Team-One/one.dll", "one");
    win.click(300, 129);
    ASSERT_TRUE(win.wait_for_colour(546, 424, kButton)) << "no \"Take snapshot\" button";
    win.click(385, 417);
    win.type("first");
    win.click(604, 417);
    const fs::path snapshots = snapshots_dir(id);
    std::vector<Snapshot> taken;
    ASSERT_TRUE(test::wait_until(
        [&] {
            taken = list_snapshots(snapshots);
            return taken.size() == 1;
        },
        kLimit))
        << text_of(log);
    EXPECT_EQ(taken[0].label, "first");
    EXPECT_FALSE(taken[0].auto_);

    // The mod changes and another arrives; "Restore" and the dialog's own
    // "Restore" put the snapshot's state back, saving the current one first.
    replace_file(profile / "BepInEx/plugins/Team-One/one.dll", "two");
    write_text(profile / "BepInEx/plugins/Team-Two/two.dll", "x");
    ASSERT_TRUE(win.wait_for_colour(414, 449, kButton)) << "the snapshot is not listed";
    win.click(440, 442);
    ASSERT_TRUE(win.wait_for_colour(330, 410, kButton)) << "no restore dialog";
    win.shot("2-restore-dialog");
    win.click(364, 403);
    const std::string undo_label = "before restoring " + taken[0].id;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto list = list_snapshots(snapshots);
            return list.size() == 2 && list[0].label == undo_label;
        },
        kLimit))
        << text_of(log);
    ASSERT_TRUE(test::wait_until([&] { return text_of(profile / "BepInEx/plugins/Team-One/one.dll") == "one"; }, kLimit))
        << text_of(log);
    EXPECT_FALSE(fs::exists(profile / "BepInEx/plugins/Team-Two/two.dll"));
    // The list is read again: the undo snapshot's row comes first, its
    // "Restore" button further right after the longer label.
    EXPECT_TRUE(test::wait_until(
        [&] {
            for (int x = 620; x <= 800; x += 5)
                if (win.shows_colour(x, 449, kButton)) return true;
            return false;
        },
        kLimit))
        << "the undo snapshot is not listed";
    win.shot("3-restored");

    // Settings: the language box, then "Magyar". The tabs are relabelled, so
    // the selected "Beállítások" tab now reaches where the English row ended.
    ASSERT_TRUE(win.open_page(505, 57, 310, 446, kField)) << "no language box";
    EXPECT_TRUE(win.shows_colour(700, 50, kBackground));
    win.click(385, 439);
    // The list opens with "English" marked.
    ASSERT_TRUE(win.wait_for_colour(400, 465, {34, 60, 91}, 30s)) << "the language list did not open";
    win.click(335, 485);
    ASSERT_TRUE(test::wait_until([&] { return load_or_recover_config().settings.language == "hu"; }, kLimit));
    EXPECT_TRUE(test::wait_until([&] { return !win.shows_colour(700, 50, kBackground); }, kLimit))
        << "the tabs did not change to Hungarian";
    win.shot("4-magyar");

    std::error_code ec;
    fs::remove(out / "poll.ppm", ec);
    auto status = test::close_and_wait(client, w->id, vorda, kLimit);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->success());
}

TEST(GuiProfilesWindow, LaunchFollowsTheGameAndDiagnosticsHoldNoToken) {
    TempHome home;
    const std::string kToken = "tok-6f1c0e2a9b7d4e55";
    const std::string server = "https://git.example";

    // A folder profile with its loader, linked as the owner of a modpack
    // whose login token is in the credentials store.
    Profile p;
    p.id = "0000c0de";
    p.name = "Crew";
    p.kind = ProfileKind::folder();
    p.path = home.root() / "profile";
    p.allow_write = true;
    p.link = Link{};
    p.link->remote = new_remote_config(server, "owner", "crew-pack");
    p.link->role = Role::Owner;
    write_text(p.path / "winhttp.dll", "doorstop");
    write_text(p.path / "doorstop_config.ini", "[General]\nenabled = true\n");
    write_text(p.path / "BepInEx/core/BepInEx.Preloader.dll", "preloader");
    const fs::path game = home.root() / "games" / "Lethal Company";
    write_text(game / "Lethal Company.exe", "MZ");
    write_text(game / "UnityPlayer.dll", "MZ");
    AppConfig config;
    config.settings.mcp_autostart = false;
    config.settings.check_on_start = false;
    config.settings.zoom = 1.0f;
    config.settings.game_dir_override = game;
    config.profiles.push_back(p);
    config.active_profile = p.id;
    ASSERT_TRUE(save_config(config).ok());
    Credentials creds;
    creds.server = server;
    creds.access = kToken;
    creds.login = "owner";
    ASSERT_TRUE(save_credentials(TokenStore{home.config() / "credentials.json"}, creds).ok());

    // The Steam stand-in notes its arguments and starts the fake game: a
    // process whose program name ends in "Lethal Company.exe".
    const fs::path args_file = home.root() / "steam-args";
    const fs::path pid_file = home.root() / "game.pid";
    const fs::path steam = home.root() / "bin" / "steam";
    make_executable(steam, "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + args_file.string() +
                               ".tmp' && mv '" + args_file.string() + ".tmp' '" + args_file.string() +
                               "'\n( exec -a '" + (game / "Lethal Company.exe").string() +
                               "' sleep 300 ) >/dev/null 2>&1 &\necho $! > '" + pid_file.string() + "'\n");
    struct EndGame {
        fs::path pid_file;
        void operator()() const {
            std::string pid = text_of(pid_file);
            if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
        }
        ~EndGame() { (*this)(); }
    } end_game{pid_file};

    const fs::path out = output_dir("gui_profiles_launch_window");
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda = start_program(x.display(), {{"VORDA_STEAM", steam.string()}}, true);
    auto w = client.wait_for_window("vorda", kLimit);
    ASSERT_TRUE(w) << "no window of class vorda";
    Window win(x.display(), w->id, out);
    const fs::path log = home.cache() / "vorda.log";

    // Both buttons are enabled once the game folder is known; they end at the
    // top bar's right edge.
    ASSERT_TRUE(win.wait_for_colour(940, 35, kButton)) << "\"Launch vanilla\" is not enabled\n" << text_of(log);
    ASSERT_TRUE(win.wait_for_colour(1040, 35, kButton)) << "\"▶ Launch\" is not enabled";
    win.click(1050, 28);
    // The check warns (no Proton environment for this game folder): the
    // popup shows over its black backdrop without any further input.
    ASSERT_TRUE(win.wait_for_colour(322, 410, kButton)) << "no popup with \"Launch anyway\"\n" << text_of(log);
    EXPECT_TRUE(win.shows_colour(900, 600, kDimmedBackground)) << "no black backdrop";
    win.shot("1-launch-popup");
    win.click(389, 402);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(args_file); }, kLimit)) << text_of(log);
    const std::string args = text_of(args_file);
    EXPECT_EQ(args.rfind("-applaunch\n1966720\n", 0), 0u) << args;
    EXPECT_NE(args.find("BepInEx.Preloader.dll"), std::string::npos) << args;
    EXPECT_TRUE(fs::exists(game / "winhttp.dll")) << "the loader files were not copied into the game folder";

    // While the fake game runs both buttons are disabled; after it ends they
    // come back by themselves (the watcher looks every 2 seconds).
    ASSERT_TRUE(test::wait_until([&] { return !text_of(pid_file).empty(); }, kLimit));
    EXPECT_TRUE(win.wait_for_colour(940, 35, kDisabledButton)) << "the buttons do not follow the running game";
    EXPECT_TRUE(win.shows_colour(1040, 35, kDisabledButton));
    win.shot("2-game-running");
    end_game();
    auto ended = Clock::now();
    EXPECT_TRUE(win.wait_for_colour(940, 35, kButton, 60s)) << "the buttons stay disabled after the game ended";
    auto back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended);
    RecordProperty("buttons_back_after_ms", static_cast<int>(back.count()));

    // Debug page: "Export diagnostics (.zip)" with no file chooser on this
    // desktop asks for the path in a field.
    ASSERT_TRUE(win.open_page(350, 57, 678, 545, kButton)) << "no export button";
    win.click(765, 538);
    ASSERT_TRUE(win.wait_for_colour(515, 582, kField)) << "no path field";
    // The field proposes the export's own file name; OK takes it as it stands,
    // beside the program (its working folder).
    win.shot("3-proposed-path");
    win.click(817, 582);
    fs::path archive;
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::string text = text_of(log);
            const std::string mark = "Saved: ";
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
                std::string path = text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
                auto zip = path.find(".zip");
                if (path.find("vorda-diagnostics-") == std::string::npos || zip == std::string::npos) continue;
                archive = path.substr(0, zip + 4);
                return true;
            }
            return false;
        },
        kLimit))
        << text_of(log);
    struct RemoveArchive {
        const fs::path& p;
        ~RemoveArchive() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } remove_archive{archive};
    EXPECT_EQ(archive.filename().string().rfind("vorda-diagnostics-", 0), 0u) << archive;
    EXPECT_EQ(archive.extension(), ".zip");
    EXPECT_TRUE(archive.is_absolute()) << archive;
    win.shot("3-diagnostics");
    auto entries = read_zip(archive);
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.data.find(kToken), std::string::npos) << "the token is in " << e.name;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "config.json"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "logs/vorda.log"), names.end());

    std::error_code ec;
    fs::remove(out / "poll.ppm", ec);
    auto status = test::close_and_wait(client, w->id, vorda, kLimit);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->success());
}
