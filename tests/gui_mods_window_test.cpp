// The mod screens of the built `vorda` in a real window on a private Xvfb
// server, against the fake Thunderstore: the Mods page lists a profile's
// mods, and the Mod browser searches, opens a package and installs it with
// its dependency into the profile; on the Mods page the new mod is disabled,
// its README read in the details panel, and it is removed. The config
// editor stays in sight after each click, key and answer with no pointer
// movement after it. Input goes in through xdotool at the places where the
// pages draw their controls at zoom 1; screenshots are kept in the test's
// output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/fake_thunderstore.hpp"
#include "lib/fsutil.hpp"
#include "lib/state_file.hpp"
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

// The whole screen: input where the pointer is, and screenshots of it.
struct Screen {
    std::string display;
    test::XInput input{display};
    // Press and release a little apart, as a hand would.
    void click(int x, int y) const { input.click(x, y, 100ms); }
    void type(const std::string& text) const { input.type(text, 40ms); }
    void key(const std::string& name) const { input.key(name); }
    // Its size, 0 when none was written.
    uintmax_t shot(const fs::path& png) const { return test::screenshot(display, png); }
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit, const std::function<void()>& between = {}) {
    return test::wait_until(done, limit, between, 200ms);
}

// The selected profile "Mine", a folder under `home` with the mod Acme-Big_Tool
// and an empty config folder, and the settings of a quiet start; its path.
fs::path write_big_tool_profile(const fs::path& home) {
    fs::path profile = home / "profile";
    fs::path plugin = profile / "BepInEx" / "plugins" / "Acme-Big_Tool";
    fs::create_directories(plugin);
    fs::create_directories(profile / "BepInEx" / "config");
    std::ofstream(plugin / "manifest.json")
        << R"({"name":"Big_Tool","version_number":"1.0.0","description":"A big tool","dependencies":[]})";
    std::ofstream(plugin / "Big_Tool.dll") << "x";
    std::ofstream(home / "config.json") << R"({"version":2,"profiles":[{"id":"0000abcd","name":"Mine",
        "kind":{"type":"folder"},"path":")" << profile.string() << R"(","allow_write":true,
        "created":"2024-01-01T00:00:00Z"}],"active_profile":"0000abcd",
        "settings":{"mcp_autostart":false,"check_on_start":false,"zoom":1.0}})";
    return profile;
}

// Big_Tool's two config files: a .cfg with one Boolean setting "Loud"
// (false), whose text is returned, and a small JSON file. With two files the
// editor shows its file tabs, where the tests below click.
std::string write_big_tool_configs(const fs::path& profile) {
    const std::string cfg_text =
        "[General]\n\n## Makes it loud.\n# Setting type: Boolean\n# Default value: false\nLoud = false\n";
    std::ofstream(profile / "BepInEx" / "config" / "Acme.Big_Tool.cfg") << cfg_text;
    std::ofstream(profile / "BepInEx" / "config" / "Big_Tool.json") << R"({"volume": 3})";
    return cfg_text;
}

// Screenshots stay beside the test binary for a person to look at.
fs::path shot_dir() {
    fs::path d = fs::path(test::build_dir()) / "gui_mods_window_test-shots";
    fs::create_directories(d);
    return d;
}

}  // namespace

TEST(GuiModsWindow, ModsListAndBrowserInstallWithADependency) {
    vorda::testing::FakeThunderstore ts;
    ts.load_json(R"({"packages":[
      {"namespace":"Beta","name":"Core","description":"Core library",
       "versions":[{"version_number":"2.0.0","download_count":1500}]},
      {"namespace":"Beta","name":"Thing","description":"Adds a thing","website_url":"https://example.com/thing",
       "versions":[{"version_number":"1.1.0","dependencies":["Beta-Core-2.0.0"],"download_count":1234567,
         "readme":"# Thing\n\nThis **thing** adds a lantern to the ship."}]},
      {"namespace":"Acme","name":"Big_Tool","description":"A big tool","versions":[{"version_number":"1.0.0"}]}],
      "categories":[{"id":"1","name":"Mods","slug":"mods"}],"sections":[]})");
    ts.start();

    vorda::testing::TempDir home;
    fs::path profile = write_big_tool_profile(home.path());

    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    Screen screen{x.display()};

    ChildProcess vorda =
        test::start_vorda(x.display(), {{"VORDA_HOME", home.path().string()}, {"VORDA_TS_BASE", ts.base_url()}});
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of class vorda";
    fs::path log = home / "cache" / "vorda.log";
    ASSERT_TRUE(wait_until([&] { return text_of(log).find("1 profile(s)") != std::string::npos; }, 120s)) << text_of(log);

    // The Mods page: the scan of the profile's folder fills the list.
    fs::path mods_png = shot_dir() / "mods-page.png";
    screen.click(92, 57);
    EXPECT_TRUE(wait_until([&] { return screen.shot(mods_png) > 8000; }, 60s)) << "the Mods page shows nothing";

    // The Mod browser lists the fake's packages; a search asks it again.
    screen.click(158, 57);
    ASSERT_TRUE(wait_until([&] { return ts.count_requests("/api/cyberstorm/listing/") > 0; }, 120s))
        << "the Mod browser did not ask for the listing";
    auto searched = [&] {
        for (const auto& r : ts.requests())
            if (r.target.find("q=thing") != std::string::npos) return true;
        return false;
    };
    screen.click(340, 93);
    screen.type("thing");
    screen.key("Return");
    ASSERT_TRUE(wait_until(searched, 120s)) << "the search did not reach Thunderstore";

    // The one result opens in the details column, whose Install button asks
    // for the dependencies' plan; the confirmation's Install installs both.
    auto opened = [&] { return ts.count_requests("/api/cyberstorm/package/Beta/Thing/versions/") > 0; };
    ASSERT_TRUE(wait_until(opened, 120s, [&] { screen.click(400, 209); })) << "the package did not open";
    fs::path thing = profile / "BepInEx" / "plugins" / "Beta-Thing" / "manifest.json";
    fs::path core = profile / "BepInEx" / "plugins" / "Beta-Core" / "manifest.json";
    auto resolved = [&] { return ts.count_requests("/api/experimental/package/Beta/Core/") > 0; };
    ASSERT_TRUE(wait_until(resolved, 120s, [&] { screen.click(770, 357); })) << "no plan was made";
    fs::path confirm_png = shot_dir() / "install-confirmation.png";
    std::this_thread::sleep_for(2s);  // not a synchronisation: lets the window draw the plan for the picture
    EXPECT_GT(screen.shot(confirm_png), 8000u);
    ASSERT_TRUE(wait_until([&] { return fs::exists(thing) && fs::exists(core); }, 120s,
                           [&] { screen.click(349, 442); }))
        << "the package and its dependency did not land in the profile\n" << text_of(log);
    EXPECT_NE(text_of(thing).find("\"Thing\""), std::string::npos);
    EXPECT_TRUE(fs::exists(profile / "BepInEx" / "plugins" / "Beta-Core" / "Core.dll"));
    // The mod that was there stays.
    EXPECT_TRUE(fs::exists(profile / "BepInEx" / "plugins" / "Acme-Big_Tool" / "Big_Tool.dll"));
    fs::path browse_png = shot_dir() / "mod-browser.png";
    EXPECT_GT(screen.shot(browse_png), 8000u);

    // Back on the Mods page, the new mods are listed (at zoom 1 the third
    // row is Thing). Disabling it renames its files to *.old.
    fs::path thing_dir = profile / "BepInEx" / "plugins" / "Beta-Thing";
    screen.click(92, 57);
    auto disabled = [&] {
        return fs::exists(thing_dir / "manifest.json.old") && fs::exists(thing_dir / "Thing.dll.old");
    };
    ASSERT_TRUE(wait_until(disabled, 120s, [&] { screen.click(946, 299); }))
        << "Thing was not disabled\n" << text_of(log);
    EXPECT_FALSE(fs::exists(thing_dir / "manifest.json"));
    EXPECT_FALSE(fs::exists(thing_dir / "Thing.dll"));
    EXPECT_TRUE(fs::exists(profile / "BepInEx" / "plugins" / "Beta-Core" / "Core.dll"));

    // Its name opens the details panel (alone at this width), whose README
    // section fetches and shows the README of the installed version.
    // (Once the panel is open, the name's place holds plain text.)
    auto readme = [&] { return ts.count_requests("/api/experimental/package/Beta/Thing/1.1.0/readme/") > 0; };
    ASSERT_TRUE(wait_until(readme, 120s, [&] {
        screen.click(304, 289);
        screen.click(344, 459);
    })) << "the README was not asked for";
    fs::path details_png = shot_dir() / "mod-details.png";
    EXPECT_TRUE(wait_until([&] { return screen.shot(details_png) > 8000; }, 60s));

    // Closed again, the list is back; Remove asks first and then deletes the
    // mod's folder, and only that one.
    screen.click(1062, 187);
    auto removed = [&] { return !fs::exists(thing_dir); };
    ASSERT_TRUE(wait_until(removed, 120s, [&] {
        screen.click(1052, 299);
        screen.click(370, 399);
    })) << "Thing was not removed\n" << text_of(log);
    EXPECT_TRUE(fs::exists(profile / "BepInEx" / "plugins" / "Beta-Core" / "Core.dll"));
    EXPECT_TRUE(fs::exists(profile / "BepInEx" / "plugins" / "Acme-Big_Tool" / "Big_Tool.dll"));
    fs::path removed_png = shot_dir() / "mods-after-removal.png";
    EXPECT_GT(screen.shot(removed_png), 8000u);

    auto status = test::close_and_wait(client, w->id, vorda, 120s);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
}

// ---- The config editor with nobody moving the mouse -----------------------------

namespace {

// Input as xdotool gives it: the pointer is moved there first and left to
// settle, then one click whose press and release arrive together.
struct QuickInput {
    std::string display;
    void move(int x, int y) const {
        test::run_on_display(display, "xdotool", {"mousemove", std::to_string(x), std::to_string(y)});
    }
    void click(int x, int y) const {
        move(x, y);
        std::this_thread::sleep_for(500ms);
        test::run_on_display(display, "xdotool", {"click", "1"});
    }
    void key(const std::string& name) const { test::run_on_display(display, "xdotool", {"key", name}); }
};

bool region_shows(const test::WindowImage& img, int x0, int y0, int x1, int y1, test::Rgb colour, int tolerance) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (test::near(img.at(x, y), colour, tolerance)) return true;
    return false;
}

int differing_pixels(const test::WindowImage& a, const test::WindowImage& b, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += !test::near(a.at(x, y), b.at(x, y), 8);
    return n;
}

// Colours at zoom 1: a modal's own background, and the page dimmed behind it.
constexpr test::Rgb kModalBackground{24, 24, 24};
constexpr test::Rgb kDimmedPage{81, 81, 81};
constexpr test::Rgb kSelectedRadio{66, 150, 250};
constexpr test::Rgb kAmber{230, 170, 60};
constexpr test::Rgb kButtonColour{36, 70, 110};  // an enabled button at rest
constexpr test::Rgb kGreen{90, 200, 120};

}  // namespace

// After each step, and no input after it, a screenshot half a second later
// shows the editor (or its question) as it is: the editor is in sight, it
// shows the file it has loaded, and a pointer wiggle that makes the window
// draw again changes nothing on it. A click's press and release arrive
// together, as from a touchpad tap.
TEST(GuiModsWindow, TheConfigEditorStaysInSightWithNoPointerMovement) {
    vorda::testing::FakeThunderstore ts;
    ts.load_json(R"({"packages":[],"categories":[],"sections":[]})");
    ts.start();
    vorda::testing::TempDir home;
    fs::path profile = write_big_tool_profile(home.path());
    const std::string cfg_text = write_big_tool_configs(profile);

    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda =
        test::start_vorda(x.display(), {{"VORDA_HOME", home.path().string()}, {"VORDA_TS_BASE", ts.base_url()}});
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of class vorda";
    const fs::path out = test::output_dir("gui_config_editor_window");
    test::ProgramWindow win(x.display(), w->id, out);
    fs::path log = home / "cache" / "vorda.log";
    ASSERT_TRUE(wait_until([&] { return text_of(log).find("1 profile(s)") != std::string::npos; }, 120s)) << text_of(log);
    QuickInput input{x.display()};

    // Where the page and the editor draw at the default size and zoom.
    const int gear_x = 416, gear_y = 188;  // the mod row's ⚙
    const int cfg_tab_x = 170, json_tab_x = 388, tab_y = 101;
    const int combo_x = 853, combo_y = 257, true_y = 283;
    const int discard_x = 368, keep_x = 449, answer_y = 391;
    ASSERT_TRUE(win.open_page(92, 57, gear_x - 6, gear_y - 4, test::Rgb{36, 70, 110})) << "the Mods page shows no row";

    // The window half a second after the step (longer in a sanitizer build,
    // whose frames take a few times as long), and again after a wiggle of the
    // pointer has made it draw; the first must already be the second.
    const auto after_step = test::sanitized_build() ? 1500ms : 500ms;
    auto settled = [&](const std::string& name) -> std::optional<test::WindowImage> {
        std::this_thread::sleep_for(after_step);
        auto first = test::window_image(x.display(), w->id, out / "first.ppm");
        win.shot(name);
        test::run_on_display(x.display(), "xdotool", {"mousemove_relative", "1", "0"});
        std::this_thread::sleep_for(300ms);
        test::run_on_display(x.display(), "xdotool", {"mousemove_relative", "--", "-1", "0"});
        std::this_thread::sleep_for(700ms);
        auto second = test::window_image(x.display(), w->id, out / "second.ppm");
        if (!first || !second || first->width != second->width || first->height != second->height) return std::nullopt;
        int changed = differing_pixels(*first, *second, 0, 0, first->width, first->height);
        EXPECT_EQ(changed, 0) << name << ": the window was not drawn as it is until the pointer moved";
        return first;
    };
    enum class Shown { Editor, Question };
    auto expect_shown = [&](const test::WindowImage& img, Shown what, const std::string& name) {
        // Inside the editor, left of where the question stands; and the question's middle.
        test::Rgb editor_spot = img.at(150, 500), question_spot = img.at(550, 340);
        if (what == Shown::Editor) {
            EXPECT_TRUE(test::near(editor_spot, kModalBackground)) << name << ": the editor is not in sight";
        } else {
            EXPECT_TRUE(test::near(editor_spot, kDimmedPage)) << name << ": the page is not dimmed behind the question";
            EXPECT_TRUE(test::near(question_spot, kModalBackground)) << name << ": the question is not in sight";
        }
        EXPECT_TRUE(test::near(img.at(1070, 400), kDimmedPage)) << name << ": the page is not dimmed";
    };
    // The .cfg file is loaded while "Form view", offered for it alone, is the chosen view.
    auto shows_cfg = [](const test::WindowImage& img) { return test::near(img.at(69, 126), kSelectedRadio, 12); };
    auto shows_unsaved = [](const test::WindowImage& img) { return region_shows(img, 58, 150, 180, 166, kAmber, 30); };

    input.click(gear_x, gear_y);
    auto img = settled("1-opened");
    ASSERT_TRUE(img);
    expect_shown(*img, Shown::Editor, "opened");
    EXPECT_TRUE(shows_cfg(*img));
    const test::WindowImage before_pick = *img;

    // One click opens the combo, one click on "true" picks it: the box shows it.
    input.click(combo_x, combo_y);
    img = settled("2-combo-open");
    ASSERT_TRUE(img);
    EXPECT_GT(differing_pixels(before_pick, *img, 795, 270, 912, 315), 100) << "the combo's list is not drawn";
    input.click(combo_x - 20, true_y);
    img = settled("3-picked-true");
    ASSERT_TRUE(img);
    EXPECT_GT(differing_pixels(before_pick, *img, 796, 249, 890, 266), 20) << "the combo still shows \"false\"";
    EXPECT_EQ(differing_pixels(before_pick, *img, 795, 270, 912, 315), 0) << "the combo's list is still drawn";
    EXPECT_TRUE(shows_unsaved(*img)) << "\"Unsaved changes\" is not shown";

    struct Step {
        const char* name;
        std::function<void()> act;
        Shown shown;
        bool cfg_loaded;
    };
    const Step steps[] = {
        {"4-tab-with-edits", [&] { input.click(json_tab_x, tab_y); }, Shown::Question, true},
        {"5-keep-editing", [&] { input.click(keep_x, answer_y); }, Shown::Editor, true},
        {"6-escape-with-edits", [&] { input.key("Escape"); }, Shown::Question, true},
        {"7-keep-editing", [&] { input.click(keep_x, answer_y); }, Shown::Editor, true},
        {"8-tab-then-discard", [&] {
             input.click(json_tab_x, tab_y);
             std::this_thread::sleep_for(500ms);
             input.click(discard_x, answer_y);
         }, Shown::Editor, false},
        {"9-tab-back", [&] { input.click(cfg_tab_x, tab_y); }, Shown::Editor, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        img = settled(step.name);
        ASSERT_TRUE(img);
        expect_shown(*img, step.shown, step.name);
        if (step.shown == Shown::Editor) {
            EXPECT_EQ(shows_cfg(*img), step.cfg_loaded) << "the editor shows the other file's view";
            if (!step.cfg_loaded) EXPECT_TRUE(region_shows(*img, 58, 150, 180, 166, kGreen, 30)) << "no \"Valid JSON\"";
        }
    }
    // The edits were dropped with the discard, and the file was never written.
    EXPECT_FALSE(shows_unsaved(*img));
    EXPECT_EQ(text_of(profile / "BepInEx" / "config" / "Acme.Big_Tool.cfg"), cfg_text);

    std::error_code ec;
    fs::remove(out / "first.ppm", ec);
    fs::remove(out / "second.ppm", ec);
    auto status = test::close_and_wait(client, w->id, vorda, 120s);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->success());
}

// ---- Closing the window over the config editor ----------------------------------

// A close asked while the config editor holds edits and a settings change
// waits behind another program's config.lock: the closing dialog takes the
// editor's place and names both; "Keep the window open" brings the editor
// back with its edits. Once the lock is free the change is saved and the
// dialog asks about the edits alone; after they are saved, a close ends the
// program at once with status 0.
TEST(GuiModsWindow, AWindowClosedOverTheConfigEditorNamesItsEditsAndKeepsThem) {
    vorda::testing::FakeThunderstore ts;
    ts.load_json(R"({"packages":[],"categories":[],"sections":[]})");
    ts.start();
    vorda::testing::TempDir home;
    fs::path profile = write_big_tool_profile(home.path());
    const std::string cfg_text = write_big_tool_configs(profile);
    // A second profile, selected at start; the first is chosen while config.lock is held.
    fs::create_directories(home / "other");
    std::ofstream(home / "config.json") << R"({"version":2,"profiles":[{"id":"0000abcd","name":"Alpha",
        "kind":{"type":"folder"},"path":")" << profile.string() << R"(","allow_write":true,
        "created":"2024-01-01T00:00:00Z"},{"id":"0000bbbb","name":"Bravo","kind":{"type":"folder"},
        "path":")" << (home / "other").string() << R"(","allow_write":true,"created":"2024-01-02T00:00:00Z"}],
        "active_profile":"0000bbbb","settings":{"mcp_autostart":false,"check_on_start":false,"zoom":1.0}})";

    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());
    ChildProcess vorda =
        test::start_vorda(x.display(), {{"VORDA_HOME", home.path().string()}, {"VORDA_TS_BASE", ts.base_url()}});
    auto w = client.wait_for_window("vorda", 120s);
    ASSERT_TRUE(w) << "no window of class vorda";
    const fs::path out = test::output_dir("gui_config_editor_close");
    test::ProgramWindow win(x.display(), w->id, out);
    const fs::path log = home / "cache" / "vorda.log";
    ASSERT_TRUE(wait_until([&] { return text_of(log).find("2 profile(s)") != std::string::npos; }, 120s)) << text_of(log);
    QuickInput input{x.display()};

    // Another program holds config.lock; a click on Alpha's row selects it,
    // and the save of that choice is held back.
    std::optional<Result<StateFileLock>> held(lock_state_file(state_lock_path(home / "config.json")));
    ASSERT_TRUE(held->ok());
    ASSERT_TRUE(test::wait_until([&] { return text_of(log).find("config.json is busy") != std::string::npos; }, 120s,
                                 [&] { win.click(30, 139); }, 1500ms))
        << text_of(log);

    // The editor of Big_Tool's config, "Loud" picked true: unsaved edits.
    const int gear_x = 416, gear_y = 188;
    const int combo_x = 853, combo_y = 257, true_y = 283;
    ASSERT_TRUE(win.open_page(92, 57, gear_x - 6, gear_y - 4, kButtonColour)) << "the Mods page shows no row";
    input.click(gear_x, gear_y);
    ASSERT_TRUE(win.wait_for_colour(150, 500, kModalBackground)) << "the editor did not open";
    input.click(combo_x, combo_y);
    std::this_thread::sleep_for(1s);
    input.click(combo_x - 20, true_y);
    auto shows_unsaved = [](const test::WindowImage& img) { return region_shows(img, 58, 150, 180, 166, kAmber, 30); };
    auto now_shown = [&](const char* name) {
        auto img = test::window_image(x.display(), w->id, out / "now.ppm");
        win.shot(name);
        return img;
    };
    ASSERT_TRUE(wait_until([&] { auto img = now_shown("1-editor-with-edits"); return img && shows_unsaved(*img); }, 60s))
        << "\"Unsaved changes\" is not shown";

    // The close: the closing dialog stands in the editor's place, the page
    // dimmed behind it, with its two buttons ("Quit without saving", "Keep
    // the window open") and nothing else to click.
    ASSERT_TRUE(win.move(1, 700));
    client.request_close(w->id);
    auto first = win.wait_for_boxes(kButtonColour, 2, 40, 14);
    ASSERT_TRUE(first) << "no closing dialog with two buttons";
    EXPECT_FALSE(test::wait_exit(vorda, 1s)) << "the window closed with the change and the edits unsaved";
    auto img = now_shown("2-closing-dialog-over-the-editor");
    ASSERT_TRUE(img);
    EXPECT_TRUE(test::near(img->at(150, 500), kDimmedPage)) << "the editor is drawn beside the closing dialog";
    EXPECT_EQ((*first)[0].y, (*first)[1].y);
    EXPECT_TRUE(test::near(img->at((*first)[0].x - 4, (*first)[0].centre_y()), kModalBackground))
        << "the buttons stand on no dialog";

    // "Keep the window open" brings the editor back, its edits kept.
    ASSERT_TRUE(win.click((*first)[1].centre_x(), (*first)[1].centre_y()));
    ASSERT_TRUE(win.move(1, 700));
    ASSERT_TRUE(wait_until(
        [&] {
            auto img = now_shown("3-editor-back");
            return img && test::near(img->at(150, 500), kModalBackground) && shows_unsaved(*img);
        },
        60s))
        << "the editor did not come back with its edits";

    // The other program lets go: the held-back change is saved by itself.
    held.reset();
    ASSERT_TRUE(wait_until([&] { return text_of(home / "config.json").find(R"("active_profile": "0000abcd")") != std::string::npos; },
                           60s))
        << text_of(home / "config.json");

    // A second close asks about the edits alone: a shorter dialog, its
    // buttons higher up.
    client.request_close(w->id);
    auto second = win.wait_for_boxes(kButtonColour, 2, 40, 14);
    ASSERT_TRUE(second) << "no closing dialog for the edits";
    now_shown("4-closing-dialog-for-the-edits");
    EXPECT_LT((*second)[0].y, (*first)[0].y) << "the dialog still names the saved change";
    EXPECT_FALSE(test::wait_exit(vorda, 1s)) << "the window closed over unsaved edits";
    ASSERT_TRUE(win.click((*second)[1].centre_x(), (*second)[1].centre_y()));
    ASSERT_TRUE(win.move(1, 700));
    ASSERT_TRUE(wait_until([&] { auto img = now_shown("5-editor-back-again"); return img && shows_unsaved(*img); }, 60s));

    // Saved in the editor, nothing is left: the close ends the program at once.
    // "💾 Save" is the first of the buttons on the editor's bottom row.
    {
        auto img = now_shown("5-editor-back-again");
        ASSERT_TRUE(img);
        std::vector<test::Box> boxes = test::boxes_of_colour(*img, kButtonColour, 40, 14);
        ASSERT_FALSE(boxes.empty()) << "the editor shows no button";
        const test::Box save =
            *std::find_if(boxes.begin(), boxes.end(), [&](const test::Box& b) { return b.y == boxes.back().y; });
        ASSERT_TRUE(win.click(save.centre_x(), save.centre_y()));
    }
    ASSERT_TRUE(wait_until([&] { return text_of(profile / "BepInEx" / "config" / "Acme.Big_Tool.cfg").find("Loud = true") != std::string::npos; },
                           60s, [&] { now_shown("6-saved"); }))
        << text_of(profile / "BepInEx" / "config" / "Acme.Big_Tool.cfg");
    std::error_code ec;
    fs::remove(out / "now.ppm", ec);
    auto status = test::close_and_wait(client, w->id, vorda, 30s);
    ASSERT_TRUE(status) << "vorda did not end once everything was saved";
    EXPECT_TRUE(status->success());
}
