// Desktop program benchmark under a private Xvfb server with Mesa's software
// renderer: time from start to the first drawn frame (a pixel of the window
// is no longer the server's black), beside a minimal GLFW + Dear ImGui window
// built the same way; and the CPU time the program uses over 10 s of idle.
//   gui_bench [runs]   (run from the build folder, or set VORDA_BUILD_DIR)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

// Xlib's macros (None, Status, ...) come after our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace vorda;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string build_dir() {
    const char* d = std::getenv("VORDA_BUILD_DIR");
    return d ? d : ".";
}

// Finds the window of `cls` and waits until its centre pixel is drawn.
double ms_to_first_frame(Display* d, const std::string& program, const std::string& cls, const std::string& display,
                         const std::filesystem::path& home, ChildProcess& child) {
    SpawnOptions o;
    o.program = program;
    o.env = {{"VORDA_HOME", home.string()}, {"DISPLAY", display}, {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = StdioMode::Null;
    auto start = Clock::now();
    auto c = spawn(o);
    if (!c) return -1;
    child = std::move(c).value();
    while (Clock::now() - start < 60s) {
        Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                XClassHint h{};
                if (!XGetClassHint(d, kids[i], &h)) continue;
                bool match = h.res_class && cls == h.res_class;
                if (h.res_class) XFree(h.res_class);
                if (h.res_name) XFree(h.res_name);
                XWindowAttributes a{};
                if (!match || !XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
                XImage* img = XGetImage(d, kids[i], a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
                unsigned long px = img ? XGetPixel(img, 0, 0) : 0;
                if (img) XDestroyImage(img);
                if (px != 0) {
                    XFree(kids);
                    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                }
            }
            if (kids) XFree(kids);
        }
        std::this_thread::sleep_for(1ms);
    }
    return -1;
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    std::vector<std::string> v;
    while (rest >> field) v.push_back(field);
    if (v.size() < 13) return 0;
    return (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Share of one core the process used over 10 s of idle, after its start-up settled.
double idle_percent(pid_t pid) {
    std::this_thread::sleep_for(2s);
    double before = cpu_seconds(pid);
    std::this_thread::sleep_for(10s);
    return (cpu_seconds(pid) - before) / 10.0 * 100.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    test::XvfbServer x;
    if (!x.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    Display* d = XOpenDisplay(x.display().c_str());
    vorda::testing::TempDir home;
    std::ofstream(home / "config.json") << R"({"version":2,"profiles":[],"settings":{"mcp_autostart":false}})";

    std::vector<double> ours, anchor;
    double idle_cpu = -1, anchor_idle_cpu = -1;
    for (int i = 0; i < runs; ++i) {
        ChildProcess a;
        anchor.push_back(ms_to_first_frame(d, build_dir() + "/gui_anchor", "anchor", x.display(), home.path(), a));
        if (i == 0) anchor_idle_cpu = idle_percent(a.pid());
        a.kill();
        (void)a.wait();
        ChildProcess v;
        ours.push_back(ms_to_first_frame(d, build_dir() + "/vorda", "vorda", x.display(), home.path(), v));
        if (i == 0) idle_cpu = idle_percent(v.pid());
        v.kill();
        (void)v.wait();
    }
    double m_ours = median(ours), m_anchor = median(anchor);
    std::printf("start to first frame (median of %d): vorda %.0f ms | anchor (GLFW + ImGui window) %.0f ms | ratio %.2f "
                "(target < 300 ms and < 2x)\n",
                runs, m_ours, m_anchor, m_anchor > 0 ? m_ours / m_anchor : 0.0);
    std::printf("idle CPU over 10 s: vorda %.2f %% of one core | anchor (GLFW + ImGui window) %.2f %% (target < 1 %%)\n",
                idle_cpu, anchor_idle_cpu);
    XCloseDisplay(d);
    return 0;
}
