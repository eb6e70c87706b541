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
#include "mods/plugin_index.hpp"

namespace vorda {

struct TsClient;

// One "[Level: Source] message" line of a BepInEx log, perhaps with the time a
// logging mod writes before it: "[02:06:10.1817735] [Error  :   BepInEx] ...".
struct LogProblem {
    std::string level;
    std::string source;
    std::string message;
    // The lines after it up to the next line that begins with "[" (a stack
    // trace), trimmed, blank ones left out; at most 200.
    std::vector<std::string> trace;
    // The leading time without its brackets ("02:06:10.1817735"); empty when none.
    std::string time;
    bool operator==(const LogProblem&) const = default;
};

// A plugin BepInEx did not load because a dependency is missing, as its
// "Could not load [Name Version] because it has missing dependencies: guid"
// line names both.
struct MissingDependency {
    std::string plugin;      // "LethalLevelLoader 1.3.10"; empty when the line names none
    std::string dependency;  // "MaxWasUnavailable.LethalModDataLib"
    // The installed mod whose plugin has that GUID (disabled, or too old for
    // the version asked); none when no installed mod's does.
    std::optional<ModRef> provider;
    // Else the package, not installed, that an installed mod's manifest
    // depends on and that provides it, "Ns-Name-version" as the manifest
    // writes it; empty when none is known (PluginIndex::package_for).
    std::string package;
    // The package's downloaded archive declares the GUID; else its name
    // alone matches, and the package is only probably the provider.
    bool package_confirmed = false;
    // The package was found by a Thunderstore search of the GUID's name
    // (name_packages_by_search), not through the profile: a guess too.
    bool package_from_search = false;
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

    // As analyse_crash_log; a log is read again from its start when the
    // index differs from the one of the last scan.
    std::optional<CrashReport> analyse(const std::filesystem::path& log, const std::vector<ModRef>& mods,
                                       std::shared_ptr<const PluginIndex> index = nullptr);
    // Bytes read from logs so far.
    uint64_t bytes_read() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The report of the profile's latest log, unless the user dismissed that log
// already or its errors name no enabled mod. Never fails. Follows the log
// through one reader shared by the process; the mods' plugins are looked up
// in index_profile_plugins.
std::optional<CrashReport> scan_crash_log(const Profile& profile, const std::vector<ModRef>& mods);
// The same without the dismissed-log test, from a whole reading of the log.
std::optional<CrashReport> analyse_crash_log(const std::filesystem::path& log, const std::vector<ModRef>& mods,
                                             const PluginIndex* index = nullptr);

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

// Every reader of a log's problem lines reads them through this: an error or
// warning header line, with or without a leading time; none for any other line.
std::optional<LogProblem> parse_log_problem_line(std::string_view line);
// "[level: source] message", after "[time] " when the line had one; the
// message cut to its first max_message_chars characters.
std::string format_log_problem(const LogProblem& p, size_t max_message_chars);
std::vector<LogProblem> parse_log_problems(std::string_view text);
bool is_error_level_word(const LogProblem& p);
std::vector<LogProblem> keep_crash_candidates(const std::vector<LogProblem>& problems);
// The enabled mods the problems name, with how many name each. A problem
// names a mod by "Ns-Name[-version]", "Name.dll" or "ns.name" in its source
// or message; by a GUID or plugin name of the index as its source, as the
// plugin of "Could not load [Name Version]" or "Plugin: Name", or in the list
// of an "is incompatible with:" line; and by the top-most frame of its stack
// trace (or of an "Error while running" line) whose type lies in a namespace
// of the mod's assemblies, that mod alone of the trace. Where the index knows
// none of these, the mod's name (letter case, blanks, "_" and "-" aside)
// stands for them, and the first segment of each frame's type for the frame.
std::vector<std::pair<ModRef, uint64_t>> match_mods_in_log_errors(const std::vector<ModRef>& mods,
                                                                   const std::vector<LogProblem>& errors,
                                                                   const PluginIndex* index = nullptr);
// The missing dependencies the problems name, once each in their order, save
// those an enabled mod provides (when no version is asked for); at most 10.
// With an index, each names the mod or package that provides it where known.
std::vector<MissingDependency> missing_dependencies_in_log_errors(const std::vector<ModRef>& mods,
                                                                  const std::vector<LogProblem>& errors,
                                                                  const PluginIndex* index = nullptr);
std::vector<std::string> collect_error_lines(const std::vector<LogProblem>& problems, size_t n);
// For each missing dependency that no installed mod provides and whose
// package the profile does not name, a Thunderstore search of the GUID's
// last segment: the one package whose name is that segment, or whose
// "Ns.Name" is the whole GUID (as fold_plugin_name folds; deprecated ones
// are not asked for), becomes its package, a guess. A failed search or
// several such packages leave it as it was.
void name_packages_by_search(const TsClient& client, std::vector<MissingDependency>& missing);

// Modification time in nanoseconds since the epoch (links followed); none
// when it cannot be read or lies before the epoch.
std::optional<uint64_t> file_mtime_ns(const std::filesystem::path& p);

}  // namespace vorda
