// Managed-area patterns, the manifest path rule and the per-profile lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/unique_fd.hpp"
#include "lib/error.hpp"

namespace vorda {

// A compiled glob pattern (case-insensitive, "/" literal, linear-time matching).
class GlobPattern {
public:
    static Result<GlobPattern> compile(std::string_view prepared_text);
    // Runs the whole automaton over the path.
    bool matches(std::string_view path) const;
    const std::string& text() const { return text_; }
    struct Token;  // implementation detail

private:
    friend class GlobSet;
    std::string text_;
    std::shared_ptr<const std::vector<Token>> tokens_;
    // The characters every match begins and ends with (case-folded): the
    // literal text before the first and after the last wildcard. A path
    // without them cannot match, whatever the automaton would say.
    std::u32string prefix_, suffix_;
    bool literal_only_ = false;  // no wildcard at all: prefix_ is the whole pattern
};

class GlobSet {
public:
    // Equal to "one of the patterns matches()", but a path that lacks a
    // pattern's fixed beginning or end never reaches its automaton.
    bool is_match(std::string_view relative_path) const;
    bool empty() const { return patterns_.empty(); }
    size_t size() const { return patterns_.size(); }
    void push(GlobPattern p) { patterns_.push_back(std::move(p)); }

private:
    std::vector<GlobPattern> patterns_;
};

extern const char* const MANAGED_AREA_EXCLUDES[5];

// The backups the mod configuration editor writes beside a file it saves
// ("{file}.bak-{%Y%m%d-%H%M%S}", with "-{n}" after more saves in one second).
// They are the user's own: never published, and an update, a verification or
// a repair neither compares nor deletes them. Snapshots and profile copies do
// not take them either, and a restore leaves them where they are.
inline constexpr const char* kConfigBackupPattern =
    "BepInEx/config/**/*.bak-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9]*";

// MANAGED_AREA_EXCLUDES, kConfigBackupPattern and the caller's own patterns.
Result<GlobSet> managed_area_glob_set(const std::vector<std::string>& extra);
Result<GlobSet> pattern_list_glob_set(const std::vector<std::string>& patterns);
// What snapshots and copies leave out: MANAGED_AREA_EXCLUDES but "**/*.old"
// (disabled mods are taken), and kConfigBackupPattern.
Result<GlobSet> copy_scope_glob_set();
// A pattern line as the sets compile it: trimmed, backslashes as slashes;
// none for a blank line or a comment ("#...").
std::optional<std::string> prepared_pattern(std::string_view line);
Error glob_pattern_error(std::string_view prepared, std::string_view matcher_error);

// Success when a path from outside may be used inside a profile. The path
// must also be one the profile's readers can open: no component over
// NAME_MAX bytes, and the whole of it (after profile_dir and a "/" when the
// folder is given) within PATH_MAX with its terminating NUL.
Status check_manifest_path(std::string_view path, const std::filesystem::path& profile_dir = {});
// The length part of that check alone.
bool manifest_path_fits(std::string_view path, const std::filesystem::path& profile_dir = {});

// Guard of the per-profile operation lock; dropping it releases the lock.
class ProfileLock {
public:
    ProfileLock() = default;
    explicit ProfileLock(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;
};

inline constexpr const char* kProfileBusy = "Another VORDA operation is running on this profile. Wait for it to finish!";

Result<ProfileLock> profile_lock(const std::filesystem::path& profile_dir);

}  // namespace vorda
