// The built `vorda` in a real window on a private Xvfb server (Mesa's
// software renderer): what a user sees at an empty start, and that closing
// the window ends the program with status 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "lib/fsutil.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

using namespace vorda;
using namespace std::chrono_literals;

namespace {

std::string build_dir() {
    const char* d = std::getenv("VORDA_BUILD_DIR");
    return d ? d : ".";
}

std::string text_of(const std::filesystem::path& p) {
    auto r = read_file(p);
    return r ? std::move(r).value() : std::string();
}

ChildProcess start_vorda(const std::string& display, const std::filesystem::path& home) {
    SpawnOptions o;
    o.program = build_dir() + "/vorda";
    o.env = test::window_program_env(display);
    o.env.push_back({"VORDA_HOME", home.string()});
    o.env.push_back({"VORDA_IGNORE_RUNNING_GAME", "1"});
    o.stdin_mode = StdioMode::Null;
    auto child = spawn(o);
    if (!child) throw std::runtime_error("cannot start vorda: " + child.error().full());
    return std::move(child).value();
}

}  // namespace

TEST(GuiWindow, EmptyStartAndCloseWithStatusZero) {
    vorda::testing::TempDir home;
    std::ofstream(home / "config.json") << R"({"version":2,"profiles":[],"settings":{"mcp_autostart":false}})";
    test::XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    test::XClient client(x.display());
    ASSERT_TRUE(client.ok());

    ChildProcess vorda = start_vorda(x.display(), home.path());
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
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (text_of(log).find("VORDA 1.2.0 – 0 profile(s)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(text_of(log).find("VORDA 1.2.0 – 0 profile(s)"), std::string::npos) << text_of(log);

    // A screenshot of what the user sees: an empty screen compresses to a few
    // hundred bytes, the drawn frame (texts, bars) to several kilobytes.
    std::filesystem::path png = home / "shot.png";
    auto screenshot = [&] {
        SpawnOptions shot;
        shot.program = "import";
        shot.args = {"-display", x.display(), "-window", "root", png.string()};
        shot.stdin_mode = shot.stdout_mode = shot.stderr_mode = StdioMode::Null;
        auto s = spawn(shot);
        if (s) (void)s->wait();
        std::error_code ec;
        auto size = std::filesystem::file_size(png, ec);
        return ec ? uintmax_t(0) : size;
    };
    deadline = std::chrono::steady_clock::now() + 60s;
    uintmax_t size = 0;
    while ((size = screenshot()) < 4000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_GE(size, 4000u) << "the window shows nothing";
    if (const char* keep = std::getenv("VORDA_KEEP_SCREENSHOT"))
        std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);

    client.request_close(w->id);
    auto status = test::wait_exit(vorda, 120s);
    if (!status) vorda.kill();
    ASSERT_TRUE(status) << "vorda did not end after its window was closed";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(std::filesystem::exists(home / "imgui.ini"));
    EXPECT_FALSE(std::filesystem::exists("imgui.ini"));
}
