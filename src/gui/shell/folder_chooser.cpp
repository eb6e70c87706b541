/*
 * Asks the desktop portal for a file or folder and turns its answer into a local path. A question
 * opens its own session bus connection, subscribes to the Response signal, sends the call and then
 * handles bus messages in the calling thread until the signal arrives or the portal is gone.
 * Failures along the way become an Unavailable answer with the reason, not an exception. The
 * chooser in use sits in one slot behind a mutex, created on first use.
 */
#include "gui/shell/folder_chooser.hpp"

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "gui/shell/sdbus_calls.hpp"

namespace vorda {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooserInterface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// Covers a portal that is started on demand by the bus.
constexpr auto kCallTimeout = std::chrono::seconds(30);
// How often the wait for the user's answer checks that the portal is still there.
constexpr auto kOwnerCheckEvery = std::chrono::seconds(1);

// Gives -1 for anything that is not a hex digit, which path_from_file_uri takes as a reason to
// refuse the whole URI.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string random_token() {
    std::random_device rd;
    return fmt::format("vorda{:08x}", static_cast<uint32_t>(rd()));
}

// The Request object the portal creates for our call: its path is built from
// our unique bus name and the handle token we pass.
std::string request_path(const std::string& unique_name, const std::string& token) {
    // Example: ":1.42" with the token vorda0000002a gives
    // /org/freedesktop/portal/desktop/request/1_42/vorda0000002a. Neither ':' nor '.' may stand in
    // a D-Bus object path.
    std::string sender = unique_name;
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

class PortalFileChooser final : public FileChooser {
public:
    ChooserAnswer ask(const ChooserRequest& request) override {
        // Catches what the steps below do not handle themselves, such as a failing owner check
        // during the wait.
        try {
            return ask_portal(request);
        } catch (const std::exception& e) {
            return unavailable(e.what());
        }
    }

private:
    static ChooserAnswer unavailable(std::string why) {
        ChooserAnswer a;
        a.kind = ChooserAnswer::Kind::Unavailable;
        a.problem = std::move(why);
        return a;
    }

    ChooserAnswer ask_portal(const ChooserRequest& request) {
        std::unique_ptr<sdbus::IConnection> bus;
        try {
            bus = sdbus::createSessionBusConnection();
        } catch (const std::exception& e) {
            return unavailable(fmt::format("No session bus: {}", e.what()));
        }

        // The signal handler writes here through a reference, so this must outlive the proxies
        // that hold the handler. Being declared before them, it is destroyed after them; the same
        // order keeps the connection alive for its proxies.
        struct Reply {
            bool done = false;
            uint32_t code = 2;
            std::vector<std::string> uris;
        } reply;
        auto on_response = [&reply](uint32_t code, std::map<std::string, sdbus::Variant> results) {
            reply.done = true;
            reply.code = code;
            auto it = results.find("uris");
            if (it != results.end()) {
                // A value of another type leaves the list empty, so a successful answer then ends
                // as "no local file" instead of throwing out of the handler.
                try {
                    reply.uris = it->second.get<std::vector<std::string>>();
                } catch (const std::exception&) {
                    reply.uris.clear();
                }
            }
        };

        // Subscribe before calling, so that an answer given at once is not missed.
        std::string token = random_token();
        std::string expected = request_path(bus->getUniqueName(), token);
        auto request_proxy = dbus::make_proxy(*bus, kPortalName, expected);
        dbus::on_signal(*request_proxy, kRequestInterface, "Response", on_response);

        std::map<std::string, sdbus::Variant> options;
        options["handle_token"] = sdbus::Variant(token);
        options["modal"] = sdbus::Variant(true);
        // The two dialogs take different options: a proposed name is only for saving, while the
        // single choice and the folder mode are only for opening.
        if (request.save) {
            if (!request.current_name.empty()) options["current_name"] = sdbus::Variant(request.current_name);
        } else {
            options["multiple"] = sdbus::Variant(false);
            if (request.directory) options["directory"] = sdbus::Variant(true);
        }
        if (!request.filters.empty()) {
            std::vector<sdbus::Struct<std::string, std::vector<sdbus::Struct<uint32_t, std::string>>>> filters;
            for (const auto& f : request.filters) {
                std::vector<sdbus::Struct<uint32_t, std::string>> patterns;
                // In the portal's filter format 0 marks a glob pattern, where 1 would mark a MIME
                // type.
                for (const auto& p : f.patterns) patterns.emplace_back(uint32_t{0}, p);
                filters.emplace_back(f.name, std::move(patterns));
            }
            options["filters"] = sdbus::Variant(filters);
        }

        auto portal = dbus::make_proxy(*bus, kPortalName, kPortalPath);
        sdbus::ObjectPath handle;
        try {
            // The call returns the request's handle, not the user's choice, so the timeout limits
            // only the portal's reply and not the time the dialog may stay open.
            portal->callMethod(request.save ? "SaveFile" : "OpenFile")
                .onInterface(kFileChooserInterface)
                .withTimeout(kCallTimeout)
                .withArguments(std::string(), request.title, options)
                .storeResultsTo(handle);
        } catch (const std::exception& e) {
            return unavailable(fmt::format("The desktop portal does not answer: {}", e.what()));
        }
        // Older portals choose the request path themselves.
        std::unique_ptr<sdbus::IProxy> other_request;
        // Both subscriptions fill the same reply. The second is skipped when the answer has
        // already been read.
        if (std::string(handle) != expected && !reply.done) {
            other_request = dbus::make_proxy(*bus, kPortalName, handle);
            dbus::on_signal(*other_request, kRequestInterface, "Response", on_response);
        }

        auto bus_proxy = dbus::make_proxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        auto next_check = std::chrono::steady_clock::now() + kOwnerCheckEvery;
        while (!reply.done) {
            // The body is empty because process_pending does the work in the condition; the loop
            // stops as soon as the answer is in.
            while (!reply.done && dbus::process_pending(*bus)) {
            }
            if (reply.done) break;
            auto now = std::chrono::steady_clock::now();
            // Without this check a portal that crashed with its dialog open would never send
            // Response, and the loop would not end.
            if (now >= next_check) {
                bool owned = false;
                bus_proxy->callMethod("NameHasOwner")
                    .onInterface("org.freedesktop.DBus")
                    .withTimeout(kCallTimeout)
                    .withArguments(std::string(kPortalName))
                    .storeResultsTo(owned);
                // The check itself may have read the answer off the bus.
                while (!reply.done && dbus::process_pending(*bus)) {
                }
                if (reply.done) break;
                if (!owned) return unavailable("The desktop portal went away before it answered.");
                next_check = std::chrono::steady_clock::now() + kOwnerCheckEvery;
            }
            auto poll_data = bus->getEventLoopPollData();
            int wait_ms = 250;
            // The wait is at most 250 ms, so the owner check stays close to its time. A bus
            // timeout of 40 shortens the wait to 40; a negative one means the bus has no deadline
            // and leaves 250.
            if (int bus_ms = poll_data.getPollTimeout(); bus_ms >= 0) wait_ms = std::min(wait_ms, bus_ms);
            // The result of poll is not needed: after a message, a timeout or an interrupting
            // signal the loop looks at the bus again anyway.
            pollfd pfd{poll_data.fd, poll_data.events, 0};
            (void)::poll(&pfd, 1, wait_ms < 0 ? 0 : wait_ms);
        }

        ChooserAnswer answer;
        // A fresh ChooserAnswer already has the kind Cancelled.
        if (reply.code == 1) return answer;  // the user cancelled
        if (reply.code != 0) return unavailable("The chooser ended without an answer.");
        for (const auto& uri : reply.uris) {
            auto p = path_from_file_uri(uri);
            if (!p.empty()) {
                answer.kind = ChooserAnswer::Kind::Chosen;
                answer.path = std::move(p);
                return answer;
            }
        }
        return unavailable("The chooser gave no local file.");
    }
};

// Guards the slot below. Both are function statics, so they are built on first use whatever the
// order of static initialization.
std::mutex& chooser_mutex() {
    static std::mutex m;
    return m;
}
std::unique_ptr<FileChooser>& chooser_slot() {
    static std::unique_ptr<FileChooser> slot;
    return slot;
}

}  // namespace

std::filesystem::path path_from_file_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.substr(0, scheme.size()) != scheme) return {};
    std::string_view rest = uri.substr(scheme.size());
    if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
    if (rest.empty() || rest[0] != '/') return {};
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        // Both digits must lie within the text; a cut-off escape such as "%4" at the end falls to
        // the next branch and is refused.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
            if (hi < 0 || lo < 0) return {};
            // Example: %C3 gives 12 * 16 + 3 = 195, the first byte of a UTF-8 "é". Bytes are
            // joined one by one, so the name need not be valid UTF-8.
            char c = static_cast<char>(hi * 16 + lo);
            // A zero byte would end the path early in system calls, which take C strings.
            if (c == '\0') return {};
            out.push_back(c);
            i += 2;
        } else if (rest[i] == '%') {
            return {};
        } else if (rest[i] == '?' || rest[i] == '#') {
            // Only a bare '?' or '#' ends the path; an escaped one belongs to the name, so
            // /a%3Fb?x gives "/a?b".
            break;
        } else {
            out.push_back(rest[i]);
        }
    }
    return std::filesystem::path(out);
}

std::unique_ptr<FileChooser> make_portal_file_chooser() { return std::make_unique<PortalFileChooser>(); }

FileChooser& file_chooser() {
    // The lock covers finding or creating the chooser, not the use of the returned reference. That
    // reference holds until set_file_chooser_for_testing swaps the slot, so no swap may happen
    // while a question is open.
    std::lock_guard lk(chooser_mutex());
    auto& slot = chooser_slot();
    if (!slot) slot = make_portal_file_chooser();
    return *slot;
}

void set_file_chooser_for_testing(std::unique_ptr<FileChooser> chooser) {
    std::lock_guard lk(chooser_mutex());
    // The old chooser is destroyed here; after an empty pointer the next file_chooser() call finds
    // the slot empty and builds the portal client anew.
    chooser_slot() = std::move(chooser);
}

}  // namespace vorda
