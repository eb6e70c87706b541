// The built `vorda` in a real window on a private Xvfb server (Mesa's
// software renderer): what a user sees at an empty start, and that closing
// the window ends the program with status 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "lib/fsutil.hpp"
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
