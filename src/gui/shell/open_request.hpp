// What `vorda <argument>` asks the window to open (a Thunderstore install
// link, a profile file), and the hand-over of such a request to a window
// that already runs for this user. The programs share state through files:
// the running window holds an flock on window.lock; a second start that
// finds it held writes its request as a file of its own into the requests
// folder, which the window watches and empties; the second start then waits
// for its file to be taken, and takes it back when no window did.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/modref.hpp"
#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

// The package version an install link names, or the profile file to import.
using OpenRequest = std::variant<ModRef, std::filesystem::path>;

// A command-line argument as the request to hand over: a link as it is, a
// file:// address or a path as an absolute path (a relative one against
// `cwd`). Refused (with the reason) when it is neither.
Result<std::string> normalize_open_argument(std::string_view argument, const std::filesystem::path& cwd);
// A normalized request read back (from the command line or a request file):
// only a good install link or an absolute path of valid text is taken.
Result<OpenRequest> read_open_request(std::string_view text);

struct HandoffPaths {
    std::filesystem::path lock;    // held by the running window
    std::filesystem::path folder;  // the requests it takes
};
// window.lock and open-requests/ in the configuration folder.
HandoffPaths handoff_paths();

// The window's lock when no other window holds it (made when missing); none
// when another holds it; an error when it cannot be opened.
Result<std::optional<UniqueFd>> try_hold_window_lock(const std::filesystem::path& lock);

// Writes one request as a file of its own (owner-only, written whole before it
// appears under its name) into the folder, made owner-only when missing; the
// request file's path.
Result<std::filesystem::path> write_open_request(const std::filesystem::path& folder, std::string_view request);

// Waits until the request file is taken; at the limit it is taken back (true
// when a window took it before).
bool wait_for_request_taken(const std::filesystem::path& file, std::chrono::milliseconds limit);

// One request file the window took: its text, or why it was refused.
struct TakenRequest {
    std::string name;  // the file's name
    Result<std::string> text;
};
// Takes (removes) every request file in the folder, oldest first, and reads
// each; a file that is not a plain file of this user's, readable by nobody
// else, of at most a few KiB of valid text, is removed and refused. Files
// older than `stale` (left by a start that was killed while it waited) are
// removed unread. None when the folder is missing.
std::vector<TakenRequest> take_open_requests(const std::filesystem::path& folder,
                                             std::chrono::seconds stale = std::chrono::seconds(10));

// Watches the requests folder from a thread of its own and calls `changed`
// (from that thread) when a file arrives in it; stops when dropped.
class OpenRequestWatcher {
public:
    OpenRequestWatcher() = default;
    OpenRequestWatcher(const OpenRequestWatcher&) = delete;
    OpenRequestWatcher& operator=(const OpenRequestWatcher&) = delete;
    ~OpenRequestWatcher();
    // Makes the folder when missing; an error when it cannot watch it.
    Status start(const std::filesystem::path& folder, std::function<void()> changed);
    void stop();

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

}  // namespace vorda
