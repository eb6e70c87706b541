// The built `vorda` in a real window, driven with the keyboard alone (no
// pointer event at all): a new player creates a profile, opens the Mod
// browser, searches, installs a mod from the fake Thunderstore, and switches
// the language in Settings. Each step is checked in the files it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/fake_thunderstore.hpp"
#include "lib/fsutil.hpp"
#include "support/loader_package.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

using namespace vorda;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) {
    auto r = read_file(p);
    return r ? std::move(r).value() : std::string();
}

// Keys as a hand presses them: down, held a moment, up, then a pause for the
// window to draw what they did (a press and release in one frame would be
// one the toolkit never sees down).
struct Keyboard {
    std::string display;
    void press(const std::string& key, int times = 1) const {
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(test::run_on_display(display, "xdotool", {"keydown", key}));
            std::this_thread::sleep_for(120ms);
            ASSERT_TRUE(test::run_on_display(display, "xdotool", {"keyup", key}));
            std::this_thread::sleep_for(500ms);
        }
    }
    void type(const std::string& text) const {
        ASSERT_TRUE(test::run_on_display(display, "xdotool", {"type", "--delay", "120", text}));
        std::this_thread::sleep_for(500ms);
    }
};

bool has_dir_entry(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    for (const auto& profile : fs::directory_iterator(dir, ec))
        if (fs::exists(profile.path() / name, ec)) return true;
    return false;
}

}  // namespace

TEST(GuiKeysWindow, CreateSearchInstallAndChangeTheLanguageWithoutAClick) {
    vorda::testing::FakeThunderstore ts;
    ts.load_json(std::string(R"({"packages":[)") + vorda::test::loader_package_json() +
                 R"(,{"namespace":"MyNs","name":"Cool","description":"A cool mod","versions":[{"version_number":"1.0.0"}]}]})");
    ts.start();
    vorda::testing::TempDir home;
    std::ofstream(home.path() / "config.json")
        << R"({"version":2,"profiles":[],"settings":{"mcp_autostart":false,"check_on_start":false,)"
           R"("update_repo":"http://127.0.0.1:1/pelmark/vorda"}})";
    const fs::path config = home.path() / "config.json";
    const fs::path profiles = home.path() / "data" / "profiles";
    const fs::path out = test::output_dir("gui_keys_window");

    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda =
        test::start_vorda(x.display(), {{"VORDA_HOME", home.path().string()}, {"VORDA_TS_BASE", ts.base_url()}});
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of class vorda";
    test::ProgramWindow win(x.display(), w->id, out);
    const fs::path log = home.path() / "cache" / "vorda.log";
    ASSERT_TRUE(test::wait_until([&] { return text_of(log).find("0 profile(s)") != std::string::npos; }, 120s));
    std::this_thread::sleep_for(2s);  // the first frames are drawn
    ASSERT_TRUE(test::run_on_display(x.display(), "xdotool", {"windowfocus", std::to_string(w->id)}));
    const Keyboard keys{x.display()};

    // Down onto the invite field, the Profiles button, "+ New profile"; Enter
    // presses it and puts the cursor in the new profile's name.
    keys.press("Down", 3);
    win.shot("1-new-profile-focused");
    keys.press("Return");
    keys.type("Crew");
    keys.press("Return");  // leaves the field
    keys.press("Right");   // Create
    win.shot("2-create-focused");
    keys.press("Return");
    ASSERT_TRUE(test::wait_until([&] { return text_of(config).find("\"Crew\"") != std::string::npos; }, 60s))
        << "no profile was created\n" << text_of(log);
    ASSERT_TRUE(test::wait_until([&] { return has_dir_entry(profiles, "winhttp.dll"); }, 120s))
        << "BepInExPack was not installed\n" << text_of(log);
    win.shot("3-profile-created");

    // Up to the tabs (on Publish), left to the Mod browser, into its search.
    keys.press("Up", 2);
    keys.press("Left");
    keys.press("Return");
    ASSERT_TRUE(test::wait_until([&] { return ts.count_requests("/api/cyberstorm/listing/") > 0; }, 60s));
    std::this_thread::sleep_for(1s);
    keys.press("Down");
    keys.press("Return");
    keys.type("Cool");
    keys.press("Return");
    std::this_thread::sleep_for(2s);
    win.shot("4-searched");
    // Down the filters to the found row, which Enter selects.
    keys.press("Down", 3);
    keys.press("Up");
    keys.press("Right");
    keys.press("Left");
    keys.press("Return");
    std::this_thread::sleep_for(2s);
    win.shot("5-details");
    // Over to the details: the version, then Install, and Enter on the dialog's Install.
    keys.press("Right");
    keys.press("Down");
    keys.press("Return");
    std::this_thread::sleep_for(2s);
    win.shot("6-install-dialog");
    keys.press("Return");
    ASSERT_TRUE(test::wait_until([&] { return has_dir_entry(profiles, "BepInEx/plugins/MyNs-Cool"); }, 120s))
        << "the mod was not installed\n" << text_of(log);
    win.shot("7-installed");

    // Up to the tabs, right to Settings, down to the language and Magyar.
    keys.press("Up", 6);
    keys.press("Right", 5);
    keys.press("Return");
    std::this_thread::sleep_for(1s);
    keys.press("Down");
    keys.press("Right");
    keys.press("Down", 6);
    keys.press("Return");
    keys.press("Down");
    keys.press("Return");
    EXPECT_TRUE(test::wait_until([&] { return text_of(config).find("\"language\": \"hu\"") != std::string::npos; }, 60s))
        << "the language did not change\n" << text_of(config);
    std::this_thread::sleep_for(1s);
    win.shot("8-hungarian");

    auto status = test::close_and_wait(client, w->id, vorda, 120s);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->success());
}
