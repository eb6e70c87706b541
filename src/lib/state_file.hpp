// Small JSON state files of the configuration folder that are read leniently
// (a bad file counts as empty) but must never be silently overwritten, and
// the lock under which each of them is read, changed and written back.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

// Renames `file` to `first_name` in its folder, or, when that name is taken,
// to "{first_name}-2", "-3", … : an earlier set-aside or backup is never
// replaced, even by another program choosing the same name at the same
// moment. Returns the name used; fails ("Cannot rename: {}") when the file
// cannot be moved, which leaves it in place.
// With BeforeExtension the number goes before the name's extension
// ("{stem}-2.zip"), for a name the user opens by its extension.
enum class FreeNumber { AtEnd, BeforeExtension };
Result<std::filesystem::path> rename_to_free_name(const std::filesystem::path& file,
                                                  const std::filesystem::path& first_name,
                                                  FreeNumber where = FreeNumber::AtEnd);

// Before a state file is rewritten: when it exists but cannot be read, or its
// text is not accepted by `is_valid`, it is renamed aside to
// "{name}.broken-{%Y%m%d-%H%M%S}" (or the next free "-2", "-3", … name), the
// move is logged and a notice is queued for the user (take_set_aside_notices).
// A file that is a symbolic link: the file it leads to is renamed, in its own
// folder, and the link stays (write_atomic_through_link then writes there).
// Fails when the file cannot be moved aside; then it must not be written.
Status set_aside_if_broken(const std::filesystem::path& file, const std::function<bool(std::string_view)>& is_valid);
// The same for a caller that tells the user itself: the new name of a file
// set aside (none when it was left), logged but with no notice queued.
Result<std::optional<std::filesystem::path>> set_aside_if_broken_untold(
    const std::filesystem::path& file, const std::function<bool(std::string_view)>& is_valid);

// The notices of set-asides made by this process since the last call, oldest
// first ("{file} could not be read; kept it as {aside}", in the UI language
// of the moment the file was moved; the log has it in English); each program shows
// them where its user looks (the terminal, the status line, the answer).
std::vector<std::string> take_set_aside_notices();
// Queues a notice for a set-aside made without set_aside_if_broken.
void queue_set_aside_notice(std::string notice);

// An exclusive advisory lock on a lock file of the configuration folder, held
// for as long as the object lives; every program that changes the state file
// the lock guards takes it first, so a read–modify–write is never interleaved.
class StateFileLock {
public:
    StateFileLock() = default;
    explicit StateFileLock(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;
};

// The lock file that guards a state file: "{stem}.lock" beside it
// ("holds.json" → "holds.lock").
std::filesystem::path state_lock_path(const std::filesystem::path& state_file);

// Waits for the lock file (created when missing, with its folder) for as long
// as another holder keeps it. `guarded` names the state file in the wait
// notice (below); empty: "{stem}.json" beside the lock file.
Result<StateFileLock> lock_state_file(const std::filesystem::path& lock_file,
                                      const std::filesystem::path& guarded = {});

// Who is told when lock_state_file has waited about a second
// (kStateLockWaitNoticeAfter) for another holder: once per wait, with the
// guarded state file's name ("config.json"), on the waiting thread, before
// the wait goes on. None by default, so the library itself says nothing;
// vorda-cli sets one that writes a line on standard error. An empty
// function removes it.
using StateLockWaitListener = std::function<void(const std::string& state_file_name)>;
void set_state_lock_wait_listener(StateLockWaitListener listener);
inline constexpr std::chrono::milliseconds kStateLockWaitNoticeAfter{1000};
// The same, giving up once `limit` has passed with another holder still
// keeping it: then "Cannot lock: {}" over EWOULDBLOCK (is_state_file_busy).
// For a thread that must not wait long (the desktop program's drawing thread).
// A limit longer than kStateLockWaitNoticeAfter tells the listener too, as
// lock_state_file does (`guarded` as there).
Result<StateFileLock> lock_state_file_within(const std::filesystem::path& lock_file, std::chrono::milliseconds limit,
                                             const std::filesystem::path& guarded = {});
// The lock of `state_file` (state_lock_path): with `wait`, given up once it
// has passed (lock_state_file_within); without, waited for as long as it
// takes (lock_state_file). A wait notice names `state_file`.
Result<StateFileLock> lock_state_file_of(const std::filesystem::path& state_file,
                                         std::optional<std::chrono::milliseconds> wait);
// Whether `e` is that give-up.
bool is_state_file_busy(const Error& e);

}  // namespace vorda
