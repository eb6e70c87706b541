/*
 * Puts a program under test on a private X display and drives it from outside, partly through Xlib
 * and partly by running the xdotool and import programs. The display name read when the server
 * starts is handed to both routes, and the window id found through XClient then addresses input,
 * screenshots and the close request. Colours are read by having import write a PPM file, parsing
 * it and searching its pixels, so a look at one pixel costs a helper process and a whole capture.
 * Waits with a limit poll against a steady-clock deadline, and failure mostly comes back as an
 * empty optional, false or 0.
 */
#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/fsutil.hpp"
#include "support/build_dir.hpp"

namespace vorda::test {

using namespace std::chrono_literals;

// A failed start leaves display_ empty, which is what ok() reports, so a test has to ask ok()
// before using the display. A server that started but never gave its number is still held in
// server_ for the destructor to stop.
XvfbServer::XvfbServer() {
    SpawnOptions o;
    o.program = "Xvfb";
    // -displayfd: the server picks a free display and writes its number.
    o.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    o.stdin_mode = StdioMode::Null;
    o.stdout_mode = StdioMode::Pipe;
    o.stderr_mode = StdioMode::Null;
    auto child = spawn(o);
    if (!child) return;
    server_ = std::move(child).value();
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{server_.stdout_fd(), POLLIN, 0};
        // The 500 ms limit brings the loop back to its deadline check even when the server stays
        // silent; a timeout and an interrupted poll both just try again.
        if (::poll(&p, 1, 500) <= 0) continue;
        char c = 0;
        // End of file means the server closed its output before finishing the number, so more
        // waiting is pointless.
        if (::read(server_.stdout_fd(), &c, 1) != 1) break;
        // Only the newline completes the number, so a partly read one is never used: the bytes
        // "9", "9", newline give ":99".
        if (c == '\n') {
            display_ = ":" + number;
            break;
        }
        number += c;
    }
}

XvfbServer::~XvfbServer() {
    if (server_.pid() > 0) {
        // The kill has to come first: the server runs until it is told to stop, and a wait alone
        // would block.
        server_.kill();
        (void)server_.wait();
    }
}

// XOpenDisplay gives null when it cannot connect. The other methods pass dpy_ straight to Xlib, so
// check ok() before calling them.
XClient::XClient(const std::string& display) { dpy_ = XOpenDisplay(display.c_str()); }

XClient::~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
}

namespace {

// Reads one window's properties, or returns none when it has no class, has another class or is not
// on view. The class is compared first, so windows of other programs are dropped before the
// remaining queries.
std::optional<WindowFacts> facts_of(Display* d, Window w, const std::string& res_class) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return std::nullopt;
    WindowFacts f;
    f.id = w;
    f.res_class = hint.res_class ? hint.res_class : "";
    f.res_name = hint.res_name ? hint.res_name : "";
    // Xlib allocated both strings. They are copied and freed before the class comparison, whose
    // early return would otherwise leak them.
    if (hint.res_class) XFree(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (f.res_class != res_class) return std::nullopt;
    XWindowAttributes attr{};
    // IsViewable also requires every ancestor to be mapped, so a window that is created but not
    // yet shown does not count.
    if (!XGetWindowAttributes(d, w, &attr) || attr.map_state != IsViewable) return std::nullopt;
    f.width = attr.width;
    f.height = attr.height;
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False), net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is given in 32-bit units, so 1024 reads at most 4096 bytes of title. A missing
    // property also returns Success but leaves data null, and the title then stays empty.
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
        f.title.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    XSizeHints hints{};
    long supplied = 0;
    // The minimum size stays 0 × 0 unless the program has set the PMinSize flag; without it the
    // two fields carry no meaning.
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
        f.min_width = hints.min_width;
        f.min_height = hints.min_height;
    }
    return f;
}

}  // namespace

std::optional<WindowFacts> XClient::wait_for_window(const std::string& res_class, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
        unsigned int count = 0;
        std::optional<WindowFacts> found;
        if (XQueryTree(dpy_, root, &root, &parent, &children, &count)) {
            // Stops at the first match. XQueryTree lists children from the bottom of the stack up,
            // so of two matching windows the lower one is returned.
            for (unsigned int i = 0; i < count && !found; ++i) found = facts_of(dpy_, children[i], res_class);
            if (children) XFree(children);
        }
        if (found) return found;
        std::this_thread::sleep_for(50ms);  // polling an outside program, not synchronising threads
    }
    return std::nullopt;
}

std::optional<WindowFacts> XClient::facts(unsigned long window, const std::string& res_class) {
    return facts_of(dpy_, window, res_class);
}

void XClient::request_close(unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, window, False, NoEventMask, &e);
    // Xlib buffers requests and nothing here waits for a reply, so without the flush the message
    // could stay in this process while the caller waits for the program to end.
    XFlush(dpy_);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The compiler sets this macro for the test's own build, so the flag describes the test binary and
// not the program it starts.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Keeps options already set in the environment and puts ours last, where a repeated sanitizer
// option takes effect: "a=1" in the environment and "b=2" here give "a=1:b=2".
std::string joined(const char* name, const std::string& more) {
    const char* v = std::getenv(name);
    std::string s = v ? v : "";
    return s.empty() ? more : s + ":" + more;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> window_program_env(const std::string& display) {
    std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display}, {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    if (!kSanitized) return env;
    env.push_back({"LSAN_OPTIONS", joined("LSAN_OPTIONS", "suppressions=" VORDA_SOURCE_DIR "/tests/lsan_gui.supp")});
    // The GL dispatch unloads the vendor driver at exit; preloaded, it stays
    // (EGL's where the context is made through EGL, GLX's otherwise).
    std::string preload;
    for (const char* lib : {"libEGL_mesa.so.0", "libGLX_mesa.so.0", "dri/swrast_dri.so"}) {
        // The first folder with a readable copy wins, so each library is preloaded at most once;
        // one found nowhere is left out.
        for (const char* dir : {"/usr/lib/x86_64-linux-gnu/", "/usr/lib64/", "/usr/lib/"}) {
            std::string path = std::string(dir) + lib;
            if (::access(path.c_str(), R_OK) == 0) {
                preload += (preload.empty() ? "" : " ") + path;
                break;
            }
        }
    }
    if (!preload.empty()) {
        env.push_back({"LD_PRELOAD", preload});
        // The sanitizer runtime then no longer comes first in the load order.
        env.push_back({"ASAN_OPTIONS", joined("ASAN_OPTIONS", "verify_asan_link_order=0")});
    }
    return env;
}

bool sanitized_build() { return kSanitized; }

// An error from try_wait and a passed limit both return none. The child is not killed here; that
// is left to the caller, as close_and_wait and run_on_display do.
std::optional<ExitStatus> wait_exit(ChildProcess& child, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = child.try_wait();
        if (!r) return std::nullopt;
        if (*r) return **r;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::string build_dir() { return vorda::testing::build_dir().string(); }

ChildProcess start_vorda(const std::string& display, const std::vector<std::pair<std::string, std::string>>& extra_env,
                         const std::vector<std::string>& args) {
    SpawnOptions o;
    o.program = build_dir() + "/vorda";
    o.args = args;
    o.env = window_program_env(display);
    o.env.push_back({"VORDA_IGNORE_RUNNING_GAME", "1"});
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.stdin_mode = StdioMode::Null;
    auto child = spawn(o);
    if (!child) throw std::runtime_error("cannot start vorda: " + child.error().full());
    return std::move(child).value();
}

std::optional<ExitStatus> close_and_wait(XClient& client, unsigned long window, ChildProcess& child,
                                         std::chrono::seconds limit) {
    client.request_close(window);
    auto status = wait_exit(child, limit);
    if (!status) {
        // The status after the kill is dropped on purpose: returning it would make a killed
        // program look like one that closed in time.
        child.kill();
        (void)child.wait();
    }
    return status;
}

// A program that cannot start, runs past the limit or ends with another status gives false in each
// case, so the caller cannot tell them apart.
bool run_on_display(const std::string& display, const std::string& program, std::vector<std::string> args,
                    std::chrono::seconds limit) {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = {{"DISPLAY", display}};
    o.stdin_mode = o.stdout_mode = StdioMode::Null;
    auto child = spawn(o);
    if (!child) return false;
    auto status = wait_exit(*child, limit);
    if (!status) {
        child->kill();
        (void)child->wait();
    }
    return status && status->success();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit, const std::function<void()>& between,
                std::chrono::milliseconds pause) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it gets at least one try even with a limit
    // of 0, and one that comes true during the last pause still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (between) between();
        std::this_thread::sleep_for(pause);  // polling an outside program, not synchronising threads
    }
    return true;
}

std::uintmax_t screenshot(const std::string& display, const std::filesystem::path& png, unsigned long window) {
    std::error_code ec;
    // Removes an earlier picture first, so that the size returned at the end cannot belong to an
    // old file.
    std::filesystem::remove(png, ec);
    std::string which = window ? std::to_string(window) : std::string("root");
    if (!run_on_display(display, "import", {"-display", display, "-window", which, png.string()})) return 0;
    auto size = std::filesystem::file_size(png, ec);
    return ec ? 0 : size;
}

std::optional<WindowImage> window_image(const std::string& display, unsigned long window,
                                        const std::filesystem::path& scratch) {
    // Depth 8 gives one byte per channel, which the parser below relies on, and the "ppm:" prefix
    // fixes the format whatever the scratch file is called.
    if (!run_on_display(display, "import",
                        {"-display", display, "-window", std::to_string(window), "-depth", "8", "ppm:" + scratch.string()}))
        return std::nullopt;
    auto read = read_file(scratch);
    if (!read) return std::nullopt;
    const std::string& data = *read;
    // P6 <w> <h> <max>, one blank, then w*h RGB triplets.
    size_t pos = 0;
    // Skips blanks, then reads digits and leaves pos just behind them; -1 means no digits stood
    // there, which the range check after the three reads rejects.
    auto field = [&]() -> long {
        while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
        size_t start = pos;
        while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos]))) ++pos;
        return start == pos ? -1 : std::stol(data.substr(start, pos - start));
    };
    if (data.rfind("P6", 0) != 0) return std::nullopt;
    pos = 2;
    long w = field(), h = field(), max = field();
    if (w <= 0 || h <= 0 || max != 255) return std::nullopt;
    // With "P6", newline, "2 1", newline, "255", newline, pos is 10 after the last field, so
    // pixels start at 11 and two of them need 17 bytes in all.
    size_t start = pos + 1, count = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (start + count * 3 > data.size()) return std::nullopt;
    WindowImage img;
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.pixels.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const char* px = data.data() + start + i * 3;
        // Plain char may be signed, in which case a channel of 200 would come out as -56 without
        // the cast.
        img.pixels.push_back(Rgb{static_cast<unsigned char>(px[0]), static_cast<unsigned char>(px[1]),
                                 static_cast<unsigned char>(px[2])});
    }
    return img;
}

std::optional<Rgb> window_pixel(const std::string& display, unsigned long window, int x, int y,
                                const std::filesystem::path& scratch) {
    auto img = window_image(display, window, scratch);
    // WindowImage::at does no range check of its own, so positions outside the capture have to
    // stop here.
    if (!img || x < 0 || y < 0 || x >= img->width || y >= img->height) return std::nullopt;
    return img->at(x, y);
}

// Flood-fills each area of matching pixels from the first one met in the scan and keeps the area's
// bounding box.
std::vector<Box> boxes_of_colour(const WindowImage& img, Rgb colour, int min_width, int min_height, int tolerance) {
    std::vector<Box> out;
    std::vector<char> seen(img.pixels.size(), 0);
    std::vector<std::pair<int, int>> todo;
    for (int y0 = 0; y0 < img.height; ++y0)
        for (int x0 = 0; x0 < img.width; ++x0) {
            size_t at = static_cast<size_t>(y0) * img.width + x0;
            if (seen[at] || !near(img.pixels[at], colour, tolerance)) continue;
            int left = x0, right = x0, top = y0, bottom = y0;
            seen[at] = 1;
            todo.assign(1, {x0, y0});
            while (!todo.empty()) {
                auto [x, y] = todo.back();
                todo.pop_back();
                left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
                // Only the four direct neighbours count, so areas that touch just at a corner stay
                // separate boxes.
                const std::pair<int, int> next[] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
                for (auto [nx, ny] : next) {
                    if (nx < 0 || ny < 0 || nx >= img.width || ny >= img.height) continue;
                    size_t n = static_cast<size_t>(ny) * img.width + nx;
                    if (seen[n] || !near(img.pixels[n], colour, tolerance)) continue;
                    seen[n] = 1;
                    todo.push_back({nx, ny});
                }
            }
            // Both edges are inside the area, hence the + 1: columns 10 to 49 make a width of 40.
            Box b{left, top, right - left + 1, bottom - top + 1};
            if (b.width >= min_width && b.height >= min_height) out.push_back(b);
        }
    // The scan meets areas by their topmost pixels, and an area may reach further left lower down,
    // so boxes with the same top can be found out of order.
    std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return out;
}

XInput::XInput(std::string display, unsigned long window)
    : display_(std::move(display)), window_(window ? std::to_string(window) : std::string()) {}

std::vector<std::string> XInput::with_window(std::vector<std::string> args) const {
    // The option belongs to the xdotool command and so goes right behind its name: {"click", "1"}
    // becomes {"click", "--window", "123", "1"}. args must therefore hold at least the command.
    if (!window_.empty()) args.insert(args.begin() + 1, {"--window", window_});
    return args;
}

bool XInput::click(int x, int y, std::chrono::milliseconds hold) const {
    if (!run_on_display(display_, "xdotool", with_window({"mousemove", std::to_string(x), std::to_string(y)})))
        return false;
    if (hold.count() <= 0) return run_on_display(display_, "xdotool", with_window({"click", "1"}));
    bool down = run_on_display(display_, "xdotool", with_window({"mousedown", "1"}));
    std::this_thread::sleep_for(hold);
    // Released even when the press reported failure, so that the button is not left down for later
    // input.
    bool up = run_on_display(display_, "xdotool", with_window({"mouseup", "1"}));
    return down && up;
}

bool XInput::move(int x, int y) const {
    return run_on_display(display_, "xdotool", with_window({"mousemove", std::to_string(x), std::to_string(y)}));
}

bool XInput::type(const std::string& text, std::chrono::milliseconds delay) const {
    return run_on_display(display_, "xdotool", with_window({"type", "--delay", std::to_string(delay.count()), text}));
}

bool XInput::key(const std::string& name) const { return run_on_display(display_, "xdotool", with_window({"key", name})); }

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// input_ is built from the member display_, since the parameter has already been moved from. This
// relies on display_ being declared before input_.
ProgramWindow::ProgramWindow(std::string display, unsigned long id, std::filesystem::path out)
    : display_(std::move(display)), id_(id), input_(display_, id), out_(std::move(out)) {}

bool ProgramWindow::click(int x, int y) const { return input_.click(x, y, std::chrono::milliseconds(100)); }

bool ProgramWindow::move(int x, int y) const { return input_.move(x, y); }

bool ProgramWindow::type(const std::string& text) const { return input_.type(text, std::chrono::milliseconds(40)); }

bool ProgramWindow::key(const std::string& name) const { return input_.key(name); }

std::optional<Rgb> ProgramWindow::pixel(int x, int y) const {
    // Each look overwrites the same poll.ppm, as wait_for_boxes does too, so windows polled at the
    // same time need different out folders.
    return window_pixel(display_, id_, x, y, out_ / "poll.ppm");
}

bool ProgramWindow::shows_colour(int x, int y, Rgb want) const {
    auto p = pixel(x, y);
    return p && near(*p, want);
}

bool ProgramWindow::wait_for_colour(int x, int y, Rgb want, std::chrono::seconds limit) const {
    if (wait_until([&] { return shows_colour(x, y, want); }, limit)) return true;
    shot("failed-waiting-at-" + std::to_string(x) + "-" + std::to_string(y));
    return false;
}

bool ProgramWindow::open_page(int tab_x, int tab_y, int x, int y, Rgb want) const {
    // The colour is checked before the first click, so a page already open is not clicked. The
    // one-second pause gives a page time to draw before its tab is clicked again.
    if (wait_until([&] { return shows_colour(x, y, want); }, kLimit, [&] { click(tab_x, tab_y); },
                   std::chrono::milliseconds(1000)))
        return true;
    shot("failed-opening-page-at-" + std::to_string(tab_x));
    return false;
}

std::optional<std::vector<Box>> ProgramWindow::wait_for_boxes(Rgb colour, size_t count, int min_width,
                                                             int min_height, std::chrono::seconds limit) const {
    // Comparing by index is enough because boxes_of_colour returns its boxes sorted.
    auto same = [](const std::vector<Box>& a, const std::vector<Box>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width || a[i].height != b[i].height)
                return false;
        return true;
    };
    std::vector<Box> last;
    std::optional<std::vector<Box>> found;
    bool held = wait_until(
        [&] {
            auto img = window_image(display_, id_, out_ / "poll.ppm");
            if (!img) return false;
            std::vector<Box> now = boxes_of_colour(*img, colour, min_width, min_height);
            // The same boxes twice in a row: a dialog that has settled, not one still moving in.
            bool done = now.size() == count && same(now, last);
            // Replaced after a mismatch too, so the next capture is compared with the newest one;
            // on success this is the list returned. For a count above 0 at least two captures are
            // needed, as last starts empty.
            last = std::move(now);
            return done;
        },
        limit, {}, std::chrono::milliseconds(300));
    if (held) return last;
    shot("failed-waiting-for-" + std::to_string(count) + "-boxes");
    return std::nullopt;
}

// The path is returned whether or not a picture was written.
std::filesystem::path ProgramWindow::shot(const std::string& name) const {
    std::filesystem::path png = out_ / (name + ".png");
    screenshot(display_, png, id_);
    return png;
}

std::filesystem::path output_dir(const std::string& name) {
    std::filesystem::path d = std::filesystem::absolute(build_dir()) / "test-output" / name;
    std::filesystem::create_directories(d);
    return d;
}

}  // namespace vorda::test
