// The mod screens of the built `vorda` in a real window on a private Xvfb
// server, against the fake Thunderstore: the Mods page lists a profile's
// mods, and the Mod browser searches, opens a package and installs it with
// its dependency into the profile; on the Mods page the new mod is disabled,
// its README read in the details panel, and it is removed. Input goes in through xdotool at the
// places where the pages draw their controls at zoom 1; one screenshot of
// each page is kept in the test's output folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/fake_thunderstore.hpp"
#include "lib/fsutil.hpp"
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
    fs::path profile = home / "profile";
    fs::create_directories(profile / "BepInEx" / "plugins" / "Acme-Big_Tool");
    fs::create_directories(profile / "BepInEx" / "config");
    std::ofstream(profile / "BepInEx" / "plugins" / "Acme-Big_Tool" / "manifest.json")
        << R"({"name":"Big_Tool","version_number":"1.0.0","description":"A big tool","dependencies":[]})";
    std::ofstream(profile / "BepInEx" / "plugins" / "Acme-Big_Tool" / "Big_Tool.dll") << "x";
    std::ofstream(home / "config.json") << R"({"version":2,"profiles":[{"id":"0000abcd","name":"Mine",
        "kind":{"type":"folder"},"path":")" << profile.string() << R"(","allow_write":true,
        "created":"2024-01-01T00:00:00Z"}],"active_profile":"0000abcd",
        "settings":{"mcp_autostart":false,"check_on_start":false,"zoom":1.0}})";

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
