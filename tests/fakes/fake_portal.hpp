// A fake XDG desktop portal on a D-Bus session bus: it owns the name
// org.freedesktop.portal.Desktop and serves the FileChooser interface's
// OpenFile and SaveFile like the real portal: the call answers at once with
// the Request object's path (built from the caller's unique name and its
// handle_token), and the user's answer comes later as the Request's
// Response signal (0 with "uris", 1 cancelled). PrivateBus starts a bus of its
// own (dbus-daemon --session) and points DBUS_SESSION_BUS_ADDRESS at it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace vorda::fakes {

// A dbus-daemon of the test's own, stopped by the destructor (which also
// restores DBUS_SESSION_BUS_ADDRESS).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    bool running() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::string saved_address_;
    bool had_address_ = false;
};

struct PortalCall {
    std::string method;  // "OpenFile" or "SaveFile"
    std::string parent_window;
    std::string title;
    bool directory = false;
    bool modal = false;
    std::string current_name;
    std::vector<std::string> filter_patterns;
    std::string handle;  // the Request path answered
};

class FakePortal {
public:
    enum class Mode { Choose, Cancel, Silent };
    FakePortal();
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // Connects to the session bus, takes the portal's name and serves on a thread.
    bool start();
    void stop();

    // What the next answers say: the chosen path, a cancel, or nothing at all.
    void choose(const std::string& path);
    void cancel();
    void stay_silent();
    std::vector<PortalCall> calls() const;

private:
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IObject> object_;
    mutable std::mutex mutex_;
    Mode mode_ = Mode::Cancel;
    std::string chosen_;
    std::vector<PortalCall> calls_;
    std::vector<std::unique_ptr<sdbus::IObject>> requests_;
};

}  // namespace vorda::fakes
