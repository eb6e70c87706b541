// Real-window tests: a private Xvfb server for the test, and the few X
// questions the tests ask of a program's window (found by its class).
#pragma once

#include <chrono>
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

// Waits for the child to end; none when it did not within the limit.
std::optional<ExitStatus> wait_exit(ChildProcess& child, std::chrono::seconds limit);

}  // namespace vorda::test
