// The built `vorda` in a real window on a private Xvfb server (Mesa's
// software renderer): what a user sees at an empty start, and that closing
// the window ends the program with status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <iostream>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "config/config.hpp"
#include "fakes/fake_forge.hpp"
#include "lib/fsutil.hpp"
#include "lib/unique_fd.hpp"
#include "lib/localtime.hpp"
#include "lib/state_file.hpp"
#include "remote/remote.hpp"
#include "schedule/schedule.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

using namespace vorda;
using namespace std::chrono_literals;

namespace {

std::string text_of(const std::filesystem::path& p) {
    auto r = read_file(p);
    return r ? std::move(r).value() : std::string();
}

// How the window's GL context is made: through EGL where the system has it,
// else through GLX (here EGL is taken away by giving its dispatch no driver
// to load). The Mesa library of the way taken is the one mapped.
struct ContextWay {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* mapped;
    const char* not_mapped;
};

void PrintTo(const ContextWay& way, std::ostream* os) { *os << way.name; }

class GuiWindowStart : public ::testing::TestWithParam<ContextWay> {};

INSTANTIATE_TEST_SUITE_P(ContextWays, GuiWindowStart,
                         ::testing::Values(ContextWay{"Egl", {}, "/libEGL_mesa.so", "/libGLX_mesa.so"},
                                           ContextWay{"GlxWithoutEgl",
                                                      {{"__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/none.json"}},
                                                      "/libGLX_mesa.so", "/libEGL_mesa.so"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_P(GuiWindowStart, EmptyStartAndCloseWithStatusZero) {
    vorda::testing::TempDir home;
    std::ofstream(home / "config.json") << R"({"version":2,"profiles":[],"settings":{"mcp_autostart":false}})";
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());

    std::vector<std::pair<std::string, std::string>> env = GetParam().env;
    env.push_back({"VORDA_HOME", home.path().string()});
    ChildProcess vorda = test::start_vorda(x.display(), env);
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of class vorda";
    // The size limits are set once the window is there: a loaded machine
    // shows the window before them.
    test::wait_until([&] {
        if (auto now = client.facts(w->id, "vorda")) w = now;
        return w->title == "VORDA – Vorda" && w->width == 1100 && w->height == 720 && w->min_width == 720 &&
               w->min_height == 480;
    }, 60s);
    EXPECT_EQ(w->title, "VORDA – Vorda");
    EXPECT_EQ(w->res_name, "vorda");
    EXPECT_EQ(w->width, 1100);
    EXPECT_EQ(w->height, 720);
    EXPECT_EQ(w->min_width, 720);
    EXPECT_EQ(w->min_height, 480);

    // The start-up line is logged before the first frame.
    std::filesystem::path log = home / "cache" / "vorda.log";
    test::wait_until([&] { return text_of(log).find("VORDA 1.2.0 – 0 profile(s)") != std::string::npos; }, 60s);
    EXPECT_NE(text_of(log).find("VORDA 1.2.0 – 0 profile(s)"), std::string::npos) << text_of(log);

    // A screenshot of what the user sees: an empty screen compresses to a few
    // hundred bytes, the drawn frame (texts, bars) to several kilobytes.
    std::filesystem::path png = home / "shot.png";
    uintmax_t size = 0;
    test::wait_until([&] { return (size = test::screenshot(x.display(), png)) >= 4000; }, 60s);
    EXPECT_GE(size, 4000u) << "the window shows nothing";
    if (const char* keep = std::getenv("VORDA_KEEP_SCREENSHOT"))
        std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);

    // Texts come from the font texture as light strokes on the dark panel:
    // in the box of "No profiles yet." some pixels are light and most are the
    // background (a texture read without its coverage would fill each glyph's
    // box; a missing one would draw nothing).
    auto img = test::window_image(x.display(), w->id, home / "shot.ppm");
    ASSERT_TRUE(img);
    ASSERT_GE(img->width, 140);
    ASSERT_GE(img->height, 150);
    int light = 0, dark = 0, all = 0;
    for (int y = 131; y < 148; ++y)
        for (int px = 8; px < 130; ++px, ++all) {
            test::Rgb c = img->at(px, y);
            if (c.r >= 200 && c.g >= 200 && c.b >= 200) ++light;
            if (c.r < 40 && c.g < 40 && c.b < 40) ++dark;
        }
    EXPECT_GE(light, 20) << "no text drawn where \"No profiles yet.\" stands";
    EXPECT_GE(dark, all / 2) << "the text's glyph boxes are filled";

    // A sanitizer build preloads both Mesa libraries (window_program_env).
    if (!test::sanitized_build()) {
        std::string maps = text_of("/proc/" + std::to_string(vorda.pid()) + "/maps");
        EXPECT_NE(maps.find(GetParam().mapped), std::string::npos) << maps;
        EXPECT_EQ(maps.find(GetParam().not_mapped), std::string::npos) << maps;
    }

    auto status = test::close_and_wait(client, w->id, vorda, 120s);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(std::filesystem::exists(home / "imgui.ini"));
    EXPECT_FALSE(std::filesystem::exists("imgui.ini"));
}

// When the window system cannot start, the program ends at once with status 1
// and the reason, having started none of its start-up work.
TEST(GuiWindow, WithoutAWindowSystemItEndsWithStatusOneAndSaysWhy) {
    vorda::testing::TempDir home;
    std::ofstream(home / "config.json") << R"({"version":2,"profiles":[],"settings":{"mcp_autostart":false}})";
    SpawnOptions o;
    o.program = test::build_dir() + "/vorda";
    o.env = test::window_program_env(":0");
    o.env.push_back({"DISPLAY", ""});  // replaces the one above: no display to open
    o.env.push_back({"VORDA_HOME", home.path().string()});
    o.env.push_back({"VORDA_IGNORE_RUNNING_GAME", "1"});
    o.stdin_mode = o.stdout_mode = StdioMode::Null;
    o.stderr_mode = StdioMode::Pipe;
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().full();
    std::string err;
    char buf[512];
    for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    auto status = test::wait_exit(*child, 60s);
    ASSERT_TRUE(status) << "vorda did not end";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(err.find("Error: Cannot start the window system"), std::string::npos) << err;
}

// ---- Time without input ---------------------------------------------------------

namespace {

// Whether some pixel of the window has that colour.
bool image_shows(const test::WindowImage& img, test::Rgb colour) {
    for (const test::Rgb& p : img.pixels)
        if (test::near(p, colour, 3)) return true;
    return false;
}

constexpr test::Rgb kCrashBannerColour{110, 75, 20};

}  // namespace

// Nobody touches the window: the crash scan still finds the log a game
// session wrote after the start, and a publish scheduled for a few seconds
// after the start still reaches the forge.
TEST(GuiWindowIdle, TimedWorkRunsWithNoInputAtAll) {
    vorda::testing::TempHome home;
    auto fake = fakes::make_fake_forgejo();
    ASSERT_TRUE(fake->start());
    fake->add_user("owner", "Owner O");
    fake->add_token("tok-owner", "owner");
    fake->add_repo("owner", "crew-pack");
    fake->add_user("pelmark");
    fake->add_repo("pelmark", "vorda");
    {
        TokenStore store = TokenStore::in_config_dir();
        auto lock = lock_credentials_store(store);
        ASSERT_TRUE(lock.ok());
        Credentials c;
        c.server = fake->url();
        c.kind = AuthKind::Token;
        c.access = "tok-owner";
        c.login = "owner";
        c.server_kind = ServerKind::Forgejo;
        ASSERT_TRUE(save_credentials(store, c).ok());
    }

    Profile owner;
    owner.id = "0000000a";
    owner.name = "Owner";
    owner.kind = ProfileKind::folder();
    owner.path = home.root() / "owner-profile";
    owner.link = Link{};
    owner.link->remote = new_remote_config(fake->url(), "owner", "crew-pack");
    owner.link->remote.kind = ServerKind::Forgejo;
    owner.link->role = Role::Owner;
    owner.link->pack = "Crew Pack";
    vorda::testing::write_text(owner.path / "winhttp.dll", "doorstop dll");
    vorda::testing::write_text(owner.path / "doorstop_config.ini", "[General]\nenabled=true\n");
    vorda::testing::write_text(owner.path / "BepInEx/core/BepInEx.dll", std::string(150000, 'B'));
    vorda::testing::write_text(owner.path / "BepInEx/plugins/Team-One/manifest.json",
                               R"({"name":"One","version_number":"1.0.0"})");
    vorda::testing::write_text(owner.path / "BepInEx/plugins/Team-One/one.dll", std::string(80000, '1'));
    AppConfig config;
    config.settings.mcp_autostart = false;
    config.settings.check_on_start = false;
    config.settings.update_repo = fake->url() + "/pelmark/vorda";
    config.profiles = {owner};
    config.active_profile = owner.id;
    ASSERT_TRUE(save_config(config).ok());
    // Due a few seconds after the start, well after the window's first schedule check.
    auto due = std::chrono::system_clock::now() + 8s;
    ASSERT_TRUE(set_scheduled_publish(owner.id, Scheduled{format_rfc3339(to_local(due)), "Timed"}).ok());

    const std::filesystem::path out = test::output_dir("gui_window_idle");
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda = test::start_vorda(x.display());
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of class vorda";
    test::ProgramWindow win(x.display(), w->id, out);
    const std::filesystem::path log = home.cache() / "vorda.log";
    ASSERT_TRUE(test::wait_until([&] { return text_of(log).find("1 profile(s)") != std::string::npos; }, 60s));
    // The first frames have scanned for a crash log (there was none) and checked the schedule.
    std::this_thread::sleep_for(3s);
    vorda::testing::write_text(owner.path / "BepInEx/LogOutput.log",
                               "[Info   :   BepInEx] Loading [One 1.0.0]\n[Error  :   BepInEx] Team-One threw in Awake\n");

    EXPECT_TRUE(test::wait_until([&] { return text_of(log).find("Last session of \"Owner\"") != std::string::npos; }, 60s))
        << "no crash scan without input\n" << text_of(log);
    bool banner = test::wait_until([&] {
        auto img = test::window_image(x.display(), w->id, out / "poll.ppm");
        return img && image_shows(*img, kCrashBannerColour);
    }, 30s);
    win.shot("1-crash-banner");
    EXPECT_TRUE(banner) << "the crash banner is not drawn";

    EXPECT_TRUE(test::wait_until([&] {
        for (const auto& m : fake->commit_messages("owner", "crew-pack", "main"))
            if (m.rfind("Timed (", 0) == 0) return true;
        return false;
    }, 90s)) << "the scheduled publish did not run\n" << text_of(log);
    EXPECT_FALSE(scheduled_publish_for(owner.id)) << "a run publish leaves the schedule";
    win.shot("2-after-scheduled-publish");

    std::error_code ec;
    std::filesystem::remove(out / "poll.ppm", ec);
    auto status = test::close_and_wait(client, w->id, vorda, 120s);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->success());
}

// A frame that changes what it shows is followed by another: after one quick
// click on "+ New profile" and no further input, the nav shows the Profiles
// tab, not the Join tab it had while the click's frame was drawn.
TEST(GuiWindowIdle, OneClickOnNewProfileAndTheTabFollows) {
    vorda::testing::TempDir home;
    std::ofstream(home / "config.json") << R"({"version":2,"profiles":[],"settings":{"mcp_autostart":false}})";
    const std::filesystem::path out = test::output_dir("gui_window_new_profile");
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda = test::start_vorda(x.display(), {{"VORDA_HOME", home.path().string()}});
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of class vorda";
    test::ProgramWindow win(x.display(), w->id, out);
    // Where the tabs and the button stand at the default size and zoom.
    constexpr test::Rgb kSelectedTab{31, 57, 88};
    const int tab_y = 55, profiles_x = 20, join_x = 80;
    ASSERT_TRUE(win.wait_for_colour(join_x, tab_y, kSelectedTab)) << "the Join tab is not the selected one at start";
    // Press and release at once, as xdotool's click does: the toolkit sees
    // the click in the second of the two frames the events wake.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(test::XInput(x.display(), w->id).click(60, 636));
    std::this_thread::sleep_for(2s);
    auto img = test::window_image(x.display(), w->id, out / "shot.ppm");
    win.shot("new-profile-click");
    ASSERT_TRUE(img);
    EXPECT_FALSE(test::near(img->at(join_x, tab_y), kSelectedTab)) << "Join still looks selected";
    test::Rgb profiles = img->at(profiles_x, tab_y);
    EXPECT_TRUE(test::near(profiles, kSelectedTab))
        << "the Profiles tab is not highlighted: " << profiles.r << "," << profiles.g << "," << profiles.b;

    std::error_code ec;
    std::filesystem::remove(out / "shot.ppm", ec);
    auto status = test::close_and_wait(client, w->id, vorda, 120s);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->success());
}

// A close asked while a change waits behind another program's config.lock
// leaves the window open (it says that it saves first) until the lock is
// free: then the change is saved, and the program ends by itself with
// status 0.
TEST(GuiWindowClose, AHeldBackChangeIsSavedBeforeTheWindowCloses) {
    vorda::testing::TempDir home;
    std::filesystem::create_directories(home / "pa");
    std::filesystem::create_directories(home / "pb");
    auto profile_json = [&](const char* id, const char* name, const char* dir) {
        return fmt::format(R"({{"id":"{}","name":"{}","kind":{{"type":"managed"}},"path":"{}","allow_write":true,)"
                           R"("keep_local":[],"bepinex_pack":null,"custom_args":"","created":"","link":null}})",
                           id, name, (home / dir).string());
    };
    std::ofstream(home / "config.json")
        << fmt::format(R"({{"version":2,"profiles":[{},{}],"active_profile":"bbbbbbbb",)"
                       R"("settings":{{"mcp_autostart":false,"check_on_start":false}}}})",
                       profile_json("aaaaaaaa", "Alpha", "pa"), profile_json("bbbbbbbb", "Bravo", "pb"));
    const std::filesystem::path out = test::output_dir("gui_window_close_saves_first");
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda = test::start_vorda(x.display(), {{"VORDA_HOME", home.path().string()}});
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of class vorda";
    test::ProgramWindow win(x.display(), w->id, out);
    std::filesystem::path log = home / "cache" / "vorda.log";
    ASSERT_TRUE(test::wait_until([&] { return text_of(log).find("2 profile(s)") != std::string::npos; }, 60s))
        << text_of(log);

    // Another program holds config.lock; a click on the other profile's row
    // selects it, and its save is held back.
    std::optional<Result<StateFileLock>> held(lock_state_file(state_lock_path(home / "config.json")));
    ASSERT_TRUE(held->ok());
    const std::string busy = "Failed to save settings: config.json is busy";
    ASSERT_TRUE(test::wait_until([&] { return text_of(log).find(busy) != std::string::npos; }, 60s,
                                 [&] { win.click(30, 139); }, 1500ms))
        << text_of(log);

    client.request_close(w->id);
    EXPECT_FALSE(test::wait_exit(vorda, 3s)) << "the window closed with the change unsaved";
    win.shot("saving-before-closing");
    EXPECT_NE(text_of(home / "config.json").find(R"("active_profile":"bbbbbbbb")"), std::string::npos)
        << "config.json is as it was";

    held.reset();
    auto status = test::wait_exit(vorda, 60s);
    ASSERT_TRUE(status) << "the window did not close once the change could be saved";
    EXPECT_TRUE(status->success());
    EXPECT_NE(text_of(home / "config.json").find(R"("active_profile": "aaaaaaaa")"), std::string::npos)
        << text_of(home / "config.json");
}

namespace {

// Thunderstore on a loopback port nobody listens on, never the internet.
const std::vector<std::pair<std::string, std::string>> kNoThunderstore = {{"VORDA_TS_BASE", "http://127.0.0.1:1"}};

// A home with one profile of the player's own, selected, and nothing that
// reaches out at start.
void write_own_profile_config(const vorda::testing::TempHome& home) {
    Profile own;
    own.id = "0000000b";
    own.name = "Mine";
    own.path = home.root() / "mine";
    std::filesystem::create_directories(own.path / "BepInEx/plugins");
    AppConfig config;
    config.settings.mcp_autostart = false;
    config.settings.check_on_start = false;
    config.settings.update_repo = "http://127.0.0.1:1/pelmark/vorda";
    config.profiles = {own};
    config.active_profile = own.id;
    ASSERT_TRUE(save_config(config).ok());
}

}  // namespace

// A second start with an install link, while a window runs: it hands the link
// to that window and ends with status 0; the window, asleep, takes it.
TEST(GuiWindowHandoff, ASecondStartHandsItsLinkToTheRunningWindowAndEnds) {
    vorda::testing::TempHome home;
    write_own_profile_config(home);
    const std::filesystem::path out = test::output_dir("gui_window_handoff");
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess first = test::start_vorda(x.display(), kNoThunderstore);
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of class vorda";
    test::ProgramWindow win(x.display(), w->id, out);
    const std::filesystem::path log = home.cache() / "vorda.log";
    ASSERT_TRUE(test::wait_until([&] { return text_of(log).find("1 profile(s)") != std::string::npos; }, 60s));
    std::this_thread::sleep_for(2s);  // idle: the window sleeps

    const std::string link = "ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3/";
    auto started = std::chrono::steady_clock::now();
    ChildProcess second = test::start_vorda(x.display(), kNoThunderstore, {link});
    auto status = test::wait_exit(second, 60s);
    ASSERT_TRUE(status) << "the second start did not end";
    EXPECT_TRUE(status->success());
    auto handed_in = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::string text = text_of(log);
    EXPECT_NE(text.find("The request was handed to the running window"), std::string::npos) << text;
    EXPECT_NE(text.find("Open request taken"), std::string::npos) << text;
    std::cout << "the second start ended after " << handed_in.count() << " ms\n";
    std::this_thread::sleep_for(2s);
    win.shot("1-link-in-the-browser");
    EXPECT_TRUE(std::filesystem::is_empty(home.config() / "open-requests"));

    // A link that is not one: the window says why, and nothing is opened.
    ChildProcess bad = test::start_vorda(x.display(), kNoThunderstore, {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2/"});
    auto bad_status = test::wait_exit(bad, 60s);
    ASSERT_TRUE(bad_status);
    EXPECT_TRUE(bad_status->success()) << "handed over, refused by the window";
    EXPECT_TRUE(test::wait_until([&] {
        return text_of(log).find("Open request refused: Not a Thunderstore install link: the version is not of the form 1.2.3") !=
               std::string::npos;
    }, 30s)) << text_of(log);
    std::this_thread::sleep_for(1s);
    win.shot("2-bad-link-refused");

    auto end = test::close_and_wait(client, w->id, first, 120s);
    ASSERT_TRUE(end) << "vorda did not end after its window was closed";
    EXPECT_TRUE(end->success());
}

// A window that holds the lock but takes nothing (one that hangs): after 5 s
// the second start takes its request back and opens a window of its own
// with it.
TEST(GuiWindowHandoff, ARequestNoWindowTakesOpensAWindowOfItsOwn) {
    vorda::testing::TempHome home;
    write_own_profile_config(home);
    UniqueFd held(::open((home.config() / "window.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda = test::start_vorda(x.display(), kNoThunderstore, {"ror2mm://v1/install/thunderstore.io/Ns/Name/1.2.3/"});
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of its own";
    const std::filesystem::path log = home.cache() / "vorda.log";
    EXPECT_NE(text_of(log).find("The running window did not take the request: this start opens its own"),
              std::string::npos)
        << text_of(log);
    EXPECT_TRUE(std::filesystem::is_empty(home.config() / "open-requests")) << "taken back, never left behind";
    auto status = test::close_and_wait(client, w->id, vorda, 120s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}
