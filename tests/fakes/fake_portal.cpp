/*
 * Runs a private D-Bus daemon for a test and plays the file chooser side of the desktop portal on
 * the session bus. A PrivateBus has to exist before start(), because the connection goes to
 * whatever bus the environment names at that moment. Calls arrive on the event loop thread, where
 * the handler built in start() records them, replies with a request path and then emits the
 * Response that the current mode asks for. The test thread steers the mode and reads the recorded
 * calls; mutex_ guards what the two threads share. stop() ends the loop before it destroys the
 * objects.
 */
#include "fakes/fake_portal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <sdbus-c++/sdbus-c++.h>

#include "gui/shell/sdbus_calls.hpp"

extern char** environ;

namespace vorda::fakes {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

std::string file_uri(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

PrivateBus::PrivateBus() {
    // The old address is saved before anything can change it. had_address_ keeps "unset" apart
    // from "set but empty", so the destructor knows whether to restore or to unset.
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        had_address_ = true;
        saved_address_ = a;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy that dup2 makes on descriptor 1 is not, so
    // the daemon keeps the pipe only as its standard output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
    int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is already closed here. Were it still open, the read loop below would
    // never see end of file if the daemon died without printing an address.
    if (rc != 0) {
        pid_ = -1;
        ::close(fds[0]);
        return;
    }
    // The daemon prints its address once it listens.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    // The daemon ended or closed its output without an address. running() then stays false and the
    // environment is untouched, while pid_ is still set so that the destructor reaps the child.
    if (line.empty()) return;
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (had_address_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

FakePortal::FakePortal() = default;

FakePortal::~FakePortal() { stop(); }

bool FakePortal::start() {
    try {
        bus_ = sdbus::createSessionBusConnection();
        dbus::request_name(*bus_, kPortalName);
        object_ = dbus::make_object(*bus_, kPortalPath);
        // Makes one handler per method name. The name is captured by value, since the handler
        // outlives this call of start().
        auto chooser = [this](std::string name) {
            return [this, name](sdbus::Result<sdbus::ObjectPath>&& result, std::string parent, std::string title,
                                std::map<std::string, sdbus::Variant> options) {
                PortalCall call;
                call.method = name;
                call.parent_window = parent;
                call.title = title;
                std::string token = "t";
                auto get_bool = [&](const char* key) {
                    auto it = options.find(key);
                    return it != options.end() && it->second.get<bool>();
                };
                call.directory = get_bool("directory");
                call.modal = get_bool("modal");
                if (auto it = options.find("handle_token"); it != options.end()) token = it->second.get<std::string>();
                if (auto it = options.find("current_name"); it != options.end())
                    call.current_name = it->second.get<std::string>();
                if (auto it = options.find("filters"); it != options.end()) {
                    using Filters =
                        std::vector<sdbus::Struct<std::string, std::vector<sdbus::Struct<uint32_t, std::string>>>>;
                    // Each filter is a label with a list of (kind, pattern) pairs. Only the
                    // pattern strings are kept, flattened over all filters in the order sent.
                    for (const auto& f : it->second.get<Filters>())
                        for (const auto& p : std::get<1>(f)) call.filter_patterns.push_back(std::get<1>(p));
                }
                std::string sender = dbus::current_sender(*object_);
                // A caller ":1.42" with the token "abc" gets the path ending in
                // "/request/1_42/abc": the colon goes, and dots become underscores because an
                // object path may not contain them.
                if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
                for (char& ch : sender)
                    if (ch == '.') ch = '_';
                call.handle = std::string(kPortalPath) + "/request/" + sender + "/" + token;

                Mode mode;
                std::string chosen;
                {
                    // Records the call and copies the mode in one locked step, so a later choose()
                    // or cancel() cannot change an answer already being made. The lock is dropped
                    // before the bus calls.
                    std::lock_guard lk(mutex_);
                    calls_.push_back(call);
                    mode = mode_;
                    chosen = chosen_;
                }
                // The request object and its signal are registered before the reply, so the path
                // exists when the caller learns it. The reply goes out before the Response.
                auto request = dbus::make_object(*bus_, call.handle);
                dbus::add_signal<uint32_t, std::map<std::string, sdbus::Variant>>(*request, kRequest, "Response");
                result.returnResults(sdbus::ObjectPath(call.handle));
                std::map<std::string, sdbus::Variant> results;
                if (mode == Mode::Choose) {
                    results["uris"] = sdbus::Variant(std::vector<std::string>{file_uri(chosen)});
                    request->emitSignal("Response").onInterface(kRequest).withArguments(uint32_t{0}, results);
                } else if (mode == Mode::Cancel) {
                    request->emitSignal("Response").onInterface(kRequest).withArguments(uint32_t{1}, results);
                }
                // The request object has to outlive this handler, or its path would vanish from
                // the bus; it is kept until stop().
                std::lock_guard lk(mutex_);
                requests_.push_back(std::move(request));
            };
        };
        dbus::add_methods(*object_, kFileChooser, std::pair{"OpenFile", chooser("OpenFile")},
                          std::pair{"SaveFile", chooser("SaveFile")});
        bus_->enterEventLoopAsync();
        return true;
    } catch (const std::exception&) {
        // The object goes before the connection it was made on. After a failure bus_ is null, so
        // stop() does nothing.
        object_.reset();
        bus_.reset();
        return false;
    }
}

void FakePortal::stop() {
    if (!bus_) return;
    // Leaving the loop first means no handler can run while the objects it uses are destroyed. The
    // recorded calls are kept and can still be read afterwards.
    bus_->leaveEventLoop();
    {
        std::lock_guard lk(mutex_);
        requests_.clear();
    }
    object_.reset();
    try {
        dbus::release_name(*bus_, kPortalName);
    } catch (const std::exception&) {
    }
    bus_.reset();
}

// The mode holds for every later call until choose(), cancel() or stay_silent() changes it.
void FakePortal::choose(const std::string& path) {
    std::lock_guard lk(mutex_);
    mode_ = Mode::Choose;
    chosen_ = path;
}

void FakePortal::cancel() {
    std::lock_guard lk(mutex_);
    mode_ = Mode::Cancel;
}

void FakePortal::stay_silent() {
    std::lock_guard lk(mutex_);
    mode_ = Mode::Silent;
}

std::vector<PortalCall> FakePortal::calls() const {
    std::lock_guard lk(mutex_);
    return calls_;
}

}  // namespace vorda::fakes
