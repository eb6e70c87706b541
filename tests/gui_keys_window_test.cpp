// The built `vorda` in a real window, driven with the keyboard alone (no
// pointer event at all): a new player creates a profile, opens the Mod
// browser, searches and installs a mod from the fake Thunderstore. Each step
// is checked in the files and requests it leaves.
//
// A loaded machine slows the window's frames, never the path the keys take:
// each key is a quick tap (the toolkit gives every press a frame of its own),
// the next one goes only once the window has drawn what the last one did
// (its picture changed, then held still), and where a step waits for work
// in the background (a profile made, a list fetched) the test waits for its
// files or requests first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/fake_thunderstore.hpp"
#include "lib/fsutil.hpp"
#include "support/loader_package.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

using namespace vorda;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kLimit = 120s;  // a loaded machine, software GL, sanitizers

std::string text_of(const fs::path& p) {
    auto r = read_file(p);
    return r ? std::move(r).value() : std::string();
}

bool same_picture(const std::optional<test::WindowImage>& a, const std::optional<test::WindowImage>& b) {
    if (!a || !b || a->width != b->width || a->height != b->height) return false;
    for (size_t i = 0; i < a->pixels.size(); ++i) {
        const test::Rgb &p = a->pixels[i], &q = b->pixels[i];
        if (p.r != q.r || p.g != q.g || p.b != q.b) return false;
    }
    return true;
}

// The window as the keys reach it: keys through the X server's test
// extension to the focused window, as a keyboard's come.
class KeyWalk {
public:
    KeyWalk(std::string display, unsigned long window, fs::path out)
        : display_(std::move(display)), window_(window), keys_(display_), out_(std::move(out)) {}

    // Waits until the picture holds still (the same twice, a moment apart).
    bool settle() {
        auto shown = picture();
        return test::wait_until(
            [&] {
                auto now = picture();
                bool still = same_picture(shown, now);
                shown = std::move(now);
                return still;
            },
            kLimit, {}, 300ms) &&
               (last_ = std::move(shown), true);
    }

    // Taps the key and waits until the window has drawn what it did: the
    // picture changes, then holds still. Every key of the walk changes what
    // is shown (the focus frame moves, a field takes a letter, a page opens);
    // one that does not is a step gone wrong, and the test stops there.
    bool press(const std::string& key, int times = 1) {
        for (int i = 0; i < times; ++i) {
            if (!last_ && !settle()) return failed("settling before " + key);
            if (!keys_.key(key)) return failed("xdotool " + key);
            if (!test::wait_until([&] { return !same_picture(last_, picture()); }, kLimit, {}, 150ms))
                return failed("nothing changed after " + key);
            if (!settle()) return failed("never still after " + key);
        }
        return true;
    }

    // Taps a key whose effect may already show (a search made as the words
    // were typed): the window is only waited for to hold still.
    bool tap(const std::string& key) {
        if (!keys_.key(key)) return failed("xdotool " + key);
        if (!settle()) return failed("never still after " + key);
        return true;
    }

    bool type(const std::string& text) {
        for (char c : text) {
            std::string key(1, c);
            if (!press(key)) return false;
        }
        return true;
    }

    void shot(const std::string& name) {
        ++shots_;
        test::screenshot(display_, out_ / (std::to_string(shots_) + "-" + name + ".png"), window_);
    }

    const std::string& trouble() const { return trouble_; }

private:
    std::optional<test::WindowImage> picture() const { return test::window_image(display_, window_, out_ / "walk.ppm"); }
    bool failed(const std::string& what) {
        trouble_ = what;
        shot("failed");
        return false;
    }

    std::string display_;
    unsigned long window_;
    test::XInput keys_;
    fs::path out_;
    std::optional<test::WindowImage> last_;
    std::string trouble_;
    int shots_ = 0;
};

bool has_dir_entry(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    for (const auto& profile : fs::directory_iterator(dir, ec))
        if (fs::exists(profile.path() / name, ec)) return true;
    return false;
}

}  // namespace

TEST(GuiKeysWindow, CreateSearchAndInstallWithoutAClick) {
    vorda::testing::FakeThunderstore ts;
    ts.load_json(std::string(R"({"packages":[)") + vorda::test::loader_package_json() +
                 R"(,{"namespace":"MyNs","name":"Cool","description":"A cool mod","versions":[{"version_number":"1.0.0"}]}]})");
    ts.start();
    vorda::testing::TempDir home;
    std::ofstream(home.path() / "config.json")
        << R"({"version":2,"profiles":[],"settings":{"mcp_autostart":false,"check_on_start":false,"zoom":1.0,)"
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
    auto w = client.wait_for_window("vorda", kLimit);
    ASSERT_TRUE(w) << "no window of class vorda";
    const fs::path log = home.path() / "cache" / "vorda.log";
    ASSERT_TRUE(test::wait_until([&] { return text_of(log).find("0 profile(s)") != std::string::npos; }, kLimit));
    ASSERT_TRUE(test::run_on_display(x.display(), "xdotool", {"windowfocus", "--sync", std::to_string(w->id)}));
    KeyWalk walk(x.display(), w->id, out);
    ASSERT_TRUE(walk.settle()) << "the window never held still";

    // Down onto the invite field, the Profiles button, "+ New profile"; Enter
    // presses it and puts the cursor in the new profile's name.
    ASSERT_TRUE(walk.press("Down", 3)) << walk.trouble();
    walk.shot("new-profile-focused");
    ASSERT_TRUE(walk.press("Return")) << walk.trouble();
    ASSERT_TRUE(walk.type("crew")) << walk.trouble();
    walk.shot("named");
    ASSERT_TRUE(walk.press("Tab")) << walk.trouble();  // leaves the field for Create
    walk.shot("create-focused");
    ASSERT_TRUE(walk.press("Return")) << walk.trouble();
    ASSERT_TRUE(test::wait_until([&] { return text_of(config).find("\"crew\"") != std::string::npos; }, kLimit))
        << "no profile was created\n" << text_of(log);
    ASSERT_TRUE(test::wait_until([&] { return has_dir_entry(profiles, "winhttp.dll"); }, kLimit))
        << "BepInExPack was not installed\n" << text_of(log);
    ASSERT_TRUE(walk.settle());
    walk.shot("profile-created");

    // Up to the tabs (on Profiles), left to the Mod browser, Enter opens it.
    ASSERT_TRUE(walk.press("Up", 2)) << walk.trouble();  // the section's header, the Publish tab above it
    ASSERT_TRUE(walk.press("Left")) << walk.trouble();
    ASSERT_TRUE(walk.press("Return")) << walk.trouble();
    ASSERT_TRUE(test::wait_until([&] { return ts.count_requests("/api/cyberstorm/listing/") > 0; }, kLimit))
        << "the Mod browser fetched no list";
    ASSERT_TRUE(walk.settle());
    walk.shot("browser");
    // Down into the search field, Enter enters it; the words and Enter search.
    ASSERT_TRUE(walk.press("Down")) << walk.trouble();
    ASSERT_TRUE(walk.press("Return")) << walk.trouble();
    ASSERT_TRUE(walk.type("cool")) << walk.trouble();
    ASSERT_TRUE(walk.tap("Return")) << walk.trouble();
    auto searched = [&] {
        for (const auto& r : ts.requests())
            if (r.path.rfind("/api/cyberstorm/listing/", 0) == 0 && r.target.find("cool") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(test::wait_until(searched, kLimit)) << "no search was asked of Thunderstore";
    ASSERT_TRUE(walk.settle());
    walk.shot("searched");
    // Down past the categories to the one row found; Enter shows its details.
    ASSERT_TRUE(walk.press("Down", 2)) << walk.trouble();
    ASSERT_TRUE(walk.press("Return")) << walk.trouble();
    walk.shot("details");
    // Tab on to the details' version and Install; Enter, and Enter again on
    // the dialog's Install, which has the focus.
    ASSERT_TRUE(walk.press("Tab", 2)) << walk.trouble();
    walk.shot("install-focused");
    ASSERT_TRUE(walk.press("Return")) << walk.trouble();
    walk.shot("install-dialog");
    ASSERT_TRUE(walk.press("Return")) << walk.trouble();
    ASSERT_TRUE(test::wait_until([&] { return has_dir_entry(profiles, "BepInEx/plugins/MyNs-Cool"); }, kLimit))
        << "the mod was not installed\n" << text_of(log);
    ASSERT_TRUE(walk.settle());
    walk.shot("installed");

    auto status = test::close_and_wait(client, w->id, vorda, kLimit);
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->success());
}
