// Crash detection: the error lines of a profile's BepInEx log LogOutput.log,
// the enabled mods they name, and the per-profile memory of dismissed logs
// (crash_seen.json in the configuration folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "config/modref.hpp"

namespace vorda {

// One "[Level: Source] message" line of a BepInEx log.
struct LogProblem {
    std::string level;
    std::string source;
    std::string message;
    // The lines after it up to the next line that begins with "[" (a stack
    // trace), trimmed, blank ones left out; at most 200.
    std::vector<std::string> trace;
    bool operator==(const LogProblem&) const = default;
};

// A plugin BepInEx did not load because a dependency is missing, as its
// "Could not load [Name Version] because it has missing dependencies: guid"
// line names both.
struct MissingDependency {
    std::string plugin;      // "LethalLevelLoader 1.3.10"; empty when the line names none
    std::string dependency;  // "MaxWasUnavailable.LethalModDataLib"
    bool operator==(const MissingDependency&) const = default;
};

struct CrashReport {
    // Mods named by error lines with how many lines name each; most first.
    std::vector<std::pair<ModRef, uint64_t>> suspects;
    // Dependencies the error lines say are missing and no enabled mod provides.
    std::vector<MissingDependency> missing_dependencies;
    // The first five error lines, "[level: source] message".
    std::vector<std::string> error_lines;
    uint64_t log_mtime_ns = 0;
    uint64_t error_count = 0;
};

// Follows logs from one scan to the next, so that a pending report does not
// read a large log whole again at every scan: a log that only grew since the
// last scan is read from where that scan stopped (its first bytes and the
// bytes before that point read again to see it is still the same file); any
// other change, or other mods, reads it from the start. The reports are the
// ones a whole reading gives. Safe to share between threads.
class CrashLogReader {
public:
    CrashLogReader();
    ~CrashLogReader();
    CrashLogReader(const CrashLogReader&) = delete;
    CrashLogReader& operator=(const CrashLogReader&) = delete;

    // As analyse_crash_log.
    std::optional<CrashReport> analyse(const std::filesystem::path& log, const std::vector<ModRef>& mods);
    // Bytes read from logs so far.
    uint64_t bytes_read() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The report of the profile's latest log, unless the user dismissed that log
// already or its errors name no enabled mod. Never fails. Follows the log
// through one reader shared by the process.
std::optional<CrashReport> scan_crash_log(const Profile& profile, const std::vector<ModRef>& mods);
// The same without the dismissed-log test, from a whole reading of the log.
std::optional<CrashReport> analyse_crash_log(const std::filesystem::path& log, const std::vector<ModRef>& mods);

// The desktop's crash scan asks about the selected profile every few
// seconds, and listing a profile's mods reads every mod's manifest and walks
// its folders. A scan asks for the mod list (and reads the log) only when the
// log or the mod folders changed since the scan before of that profile;
// otherwise the answer before stands. The answers are scan_crash_log's.
// Safe to share between threads.
class CrashScanner {
public:
    // The profile's installed mods, disabled ones too; none when they cannot be read.
    using ModLister = std::function<std::optional<std::vector<ModRef>>()>;

    CrashScanner();
    ~CrashScanner();
    CrashScanner(const CrashScanner&) = delete;
    CrashScanner& operator=(const CrashScanner&) = delete;

    std::optional<CrashReport> scan(const Profile& profile, const ModLister& list_mods);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Remembers the log time whose report the user dismissed for a profile. With
// `lock_wait`, crash_seen.lock is waited for that long only (then a failure
// that is_state_file_busy tells).
Status mark_crash_seen(std::string_view profile_id, uint64_t log_mtime_ns,
                       std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
// crash_seen.json's map; empty when missing, unreadable or malformed.
std::map<std::string, uint64_t> read_crash_seen(const std::filesystem::path& file);
// Profile id to nanoseconds from one JSON object.
Result<std::map<std::string, uint64_t>> parse_crash_seen_json(std::string_view bytes);

std::vector<LogProblem> parse_log_problems(std::string_view text);
bool is_error_level_word(const LogProblem& p);
std::vector<LogProblem> keep_crash_candidates(const std::vector<LogProblem>& problems);
// The enabled mods the problems name, with how many name each. A problem
// names a mod by "Ns-Name[-version]", "Name.dll" or "ns.name" in its source or message,
// or by the mod's name (letter case, blanks, "_" and "-" aside) as its source,
// as the plugin of "Could not load [Name Version]" or "Plugin: Name", or as
// the first segment of the .NET type of an "Error while running" line or of a
// frame of its stack trace.
std::vector<std::pair<ModRef, uint64_t>> match_mods_in_log_errors(const std::vector<ModRef>& mods,
                                                                   const std::vector<LogProblem>& errors);
// The missing dependencies the problems name, once each in their order, save
// those an enabled mod provides (when no version is asked for); at most 10.
std::vector<MissingDependency> missing_dependencies_in_log_errors(const std::vector<ModRef>& mods,
                                                                  const std::vector<LogProblem>& errors);
std::vector<std::string> collect_error_lines(const std::vector<LogProblem>& problems, size_t n);

// Modification time in nanoseconds since the epoch (links followed); none
// when it cannot be read or lies before the epoch.
std::optional<uint64_t> file_mtime_ns(const std::filesystem::path& p);

}  // namespace vorda
