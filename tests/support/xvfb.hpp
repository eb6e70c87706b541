// Real-window tests: a private Xvfb server for the test, and the few X
// questions the tests ask of a program's window (found by its class).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/process.hpp"

typedef struct _XDisplay Display;

namespace vorda::test {

// Starts "Xvfb" on a free display and stops it at the end.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }  // ":N"

private:
    ChildProcess server_;
    std::string display_;
};

struct WindowFacts {
    unsigned long id = 0;
    std::string title;
    std::string res_class, res_name;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
};

class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return dpy_ != nullptr; }

    // Waits for a mapped top-level window of that class.
    std::optional<WindowFacts> wait_for_window(const std::string& res_class, std::chrono::seconds limit);
    // What that window shows now (none once it is gone or unmapped): a program
    // may set its title or size limits after its window appears.
    std::optional<WindowFacts> facts(unsigned long window, const std::string& res_class);
    // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
    void request_close(unsigned long window);

private:
    Display* dpy_ = nullptr;
};

// The environment a windowed program under test gets on that display:
// DISPLAY, Mesa's software renderer, and in a sanitizer build what
// LeakSanitizer needs to tell the graphics stack's allocations from ours
// (the suppression list, and the Mesa driver libraries kept loaded until
// exit, so that their frames still carry their names when leaks are
// checked).
std::vector<std::pair<std::string, std::string>> window_program_env(const std::string& display);

// True in a sanitizer build, whose window programs get both Mesa vendor
// libraries preloaded.
bool sanitized_build();

// Waits for the child to end; none when it did not within the limit.
std::optional<ExitStatus> wait_exit(ChildProcess& child, std::chrono::seconds limit);

// The folder of the built programs (support/build_dir.hpp) as text.
std::string build_dir();

// Starts the built `vorda` on the display with window_program_env, the
// running-game check off, and `extra_env` on top (VORDA_HOME, service base
// addresses). Its standard input is /dev/null. Throws when it cannot start.
ChildProcess start_vorda(const std::string& display, const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                         const std::vector<std::string>& args = {});

// Closes the window as a user would and waits for the program to end. When it
// has not ended within the limit it is killed and none is returned.
std::optional<ExitStatus> close_and_wait(XClient& client, unsigned long window, ChildProcess& child,
                                         std::chrono::seconds limit);

// Runs a helper program (xdotool, import) against the display to its end,
// killing it past the limit; true when it ended with status 0.
bool run_on_display(const std::string& display, const std::string& program, std::vector<std::string> args,
                    std::chrono::seconds limit = std::chrono::seconds(120));

// Polls until the condition holds (calling `between` before each pause) or
// the limit passes; true when it held. For conditions on an outside program.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit, const std::function<void()>& between = {},
                std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// A screenshot to PNG of one window, or of the whole screen for window 0; the
// file's size, 0 when none was written.
std::uintmax_t screenshot(const std::string& display, const std::filesystem::path& png, unsigned long window = 0);

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// Within `tolerance` in every channel (software GL rounds a little).
bool near(const Rgb& a, const Rgb& b, int tolerance = 6);

// The pixels of a window now, row by row (from a fresh screenshot written to
// `scratch`).
struct WindowImage {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};
std::optional<WindowImage> window_image(const std::string& display, unsigned long window,
                                        const std::filesystem::path& scratch);

// A pixel of a window now (from a fresh screenshot written to `scratch`);
// none when it cannot be read.
std::optional<Rgb> window_pixel(const std::string& display, unsigned long window, int x, int y,
                                const std::filesystem::path& scratch);

// A rectangle of a window, in its pixels.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

// The places of one colour at least `min_width` × `min_height` across (each
// area of touching pixels of that colour, the text on it inside), top to
// bottom and then left to right: a dialog's buttons, wherever its text puts
// them.
std::vector<Box> boxes_of_colour(const WindowImage& img, Rgb colour, int min_width, int min_height, int tolerance = 6);

// Mouse and keyboard through xdotool. With a window, positions are in that
// window and the events are sent to it; without one (0), positions are on the
// screen and the events go where the pointer is.
class XInput {
public:
    explicit XInput(std::string display, unsigned long window = 0);
    // Moves the pointer there and clicks the left button; a `hold` above 0
    // presses and releases that far apart, as a hand would.
    bool click(int x, int y, std::chrono::milliseconds hold = std::chrono::milliseconds(0)) const;
    // Moves the pointer there, no button pressed.
    bool move(int x, int y) const;
    // Types the text, `delay` between keys.
    bool type(const std::string& text, std::chrono::milliseconds delay = std::chrono::milliseconds(15)) const;
    // Presses one named key ("Return", "ctrl+a").
    bool key(const std::string& name) const;

private:
    std::vector<std::string> with_window(std::vector<std::string> args) const;
    std::string display_, window_;
};

// A program's window as a test drives it: input at window positions (a click
// held 100 ms, keys 40 ms apart, as a hand would), its pixels, and
// screenshots into `out`. A wait that fails leaves a screenshot there.
class ProgramWindow {
public:
    static constexpr std::chrono::seconds kLimit{120};  // a loaded machine, software GL, sanitizers

    ProgramWindow(std::string display, unsigned long id, std::filesystem::path out);

    bool click(int x, int y) const;
    bool move(int x, int y) const;
    bool type(const std::string& text) const;
    bool key(const std::string& name) const;
    std::optional<Rgb> pixel(int x, int y) const;
    bool shows_colour(int x, int y, Rgb want) const;
    bool wait_for_colour(int x, int y, Rgb want, std::chrono::seconds limit = kLimit) const;
    // Clicks a page's tab until a place of that page shows its colour (a
    // click in the window's first frames can be lost).
    bool open_page(int tab_x, int tab_y, int x, int y, Rgb want) const;
    // Waits until the window shows exactly `count` boxes of the colour (see
    // boxes_of_colour) and holds them still a moment; none past the limit.
    std::optional<std::vector<Box>> wait_for_boxes(Rgb colour, size_t count, int min_width, int min_height,
                                                   std::chrono::seconds limit = kLimit) const;
    std::filesystem::path shot(const std::string& name) const;

private:
    std::string display_;
    unsigned long id_;
    XInput input_;
    std::filesystem::path out_;
};

// The folder for a test's screenshots: <build>/test-output/<name>.
std::filesystem::path output_dir(const std::string& name);

}  // namespace vorda::test
