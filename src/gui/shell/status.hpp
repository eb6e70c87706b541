// The small operations through which pages and job results report to the user
// and keep config.json on disk. GUI thread only. None of them translates:
// callers pass texts already translated and filled.
// Invariants: after set_status* the error is none, after set_error* the status
// is none; after push_log* the in-memory log holds at most 500 lines, and each
// line was written to the application log first. The first success line set
// after a failed save by the same handler (a job's result, a deferred action,
// the frame's draw) is shown as an error that says the change was not saved:
// a failure never reads as success, and another handler's line is its own.
// Every later line of that handler, error or success, is joined to it; when
// a later save carries the change, the line becomes what was joined.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/modref.hpp"
#include "gale/gale.hpp"
#include "lib/clock.hpp"
#include "lib/error.hpp"

namespace vorda {

struct AppState;

void push_log(AppState& s, std::string text);
void push_log_str(AppState& s, std::string_view text);
// Appends to the log window a line that the application log has already.
void push_logged_line(AppState& s, std::string text);
void set_status_string(AppState& s, std::string text);
void set_status(AppState& s, std::string_view text);
// Logged as "Hiba: {}" in every language.
void set_error_string(AppState& s, std::string text);
void set_error(AppState& s, std::string_view text);
// Adds a text after the error line, or makes it the line; not logged (the
// caller's text is in the log already) and the status line stays.
void join_error_line(AppState& s, std::string text);

// How long a save on the drawing thread waits for config.lock.
inline constexpr std::chrono::milliseconds kDrawingThreadLockWait{1000};
// While a change waits behind another program's config.lock, the window
// tries its save again this often, each time asking for the lock once
// without waiting: the retry comes again a second later, so a lock another
// program keeps for long never holds up the drawing.
inline constexpr std::chrono::milliseconds kHeldBackRetryPeriod{1000};
inline constexpr std::chrono::milliseconds kHeldBackRetryWait{0};
// The lead of the error line of a save that failed; the reason follows.
inline constexpr const char* kFailedSavePrefix = "Failed to save settings: ";
// The failure of a save that did not get config.lock in that time.
inline constexpr const char* kConfigBusyMessage =
    "config.json is busy: another vorda program is changing it; the change will be saved with the next one";
// The same for a step that is taken back when it cannot be saved (a new
// profile, a deletion): no change waits for the next save.
inline constexpr const char* kConfigBusyNothingChangedMessage =
    "config.json is busy: another vorda program is changing it; nothing was changed, try again in a moment";

// The failure of a change of another state file of the configuration folder
// (holds.json, crash_seen.json, schedule.json, webhooks.json) whose lock was
// not had within kDrawingThreadLockWait; "{file}" is the file's name.
inline constexpr const char* kStateFileBusyMessage =
    "{file} is busy: another vorda program is changing it; nothing was changed, try again in a moment";
// The text for such a change's failure: that busy text naming `file_name`
// when the lock was not had in time, else the error's full text.
std::string state_file_failure_text(const Error& e, std::string_view file_name);

// Saves what changed in s.config since the file was last read or written into
// config.json as it is now (an outside change made meanwhile stays), then
// brings those outside changes into s.config. A config.json missing or broken
// at that moment gets the whole of s.config (a broken one set aside first,
// its notice queued). A failure becomes the error message and is kept for the
// handler's success line (see above); what failed to be saved stays in
// s.config, so the next save carries it.
void save_settings(AppState& s);
// The same, telling whether the file was written (a handler that must not
// report success over a failed save stops on false).
bool try_save_settings(AppState& s);
// The save of a change held back by a busy config.lock, made again once its
// time (AppState's held_back_retry_at) has come: quiet while the lock is
// still busy; once saved, the busy text leaves the error line.
void retry_held_back_save(AppState& s, std::chrono::steady_clock::time_point now);
// For a change that must not wait for a later save (what it made is removed
// again, or what it removes stays): try_save_settings, and when that fails the
// window's copy goes back to `before` and the error says nothing was changed.
bool save_or_take_back(AppState& s, AppConfig before);
// Selects the profile; false when no profile has the id or an operation runs.
bool switch_profile(AppState& s, std::string_view profile_id);
// Drops the profile's cached modpack data and notes the time of the change.
void forget_profile_caches(AppState& s, std::string_view profile_id,
                           std::chrono::steady_clock::time_point now = monotonic_now());

// s.config and the copy it is saved against, after config.json was (re)read;
// a change of s.config not saved yet is kept on top of it.
void adopt_loaded_config(AppState& s, AppConfig loaded);
// Forgets the failed save of the frame before (called as a frame starts).
void begin_frame_saves(AppState& s);
// Forgets the failed save of the handler before (called before each job
// result and deferred action is applied).
void begin_handler_saves(AppState& s);

// config.json's modification time, none when it cannot be read.
std::optional<std::filesystem::file_time_type> config_mtime();

// Folder profiles whose folder is a Gale profile (read from Gale's database)
// become Gale profiles; one message per change.
std::vector<std::string> adopt_gale_folders(std::vector<Profile>& profiles, const std::vector<GaleProfile>& gale);

const char* role_debug_name(Role role);
std::string mod_ref_full_name(const ModRef& m);

}  // namespace vorda
