// Profile names, ids, creation, renaming and deletion. These operations change
// an AppConfig the caller owns and never write config.json; a failed
// operation leaves the AppConfig unchanged. Copies: profile_copy.hpp; adding
// folders and importing Gale profiles: folders.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "scope/scope.hpp"
#include "lib/error.hpp"

namespace vorda {

inline constexpr size_t kMaxProfileNameChars = 80;

// Control characters (bidirectional ones too) removed, Unicode white space
// trimmed; 1 to 80 characters.
Result<std::string> check_profile_name(std::string_view name);
// Leaves out every character below U+0020 and from U+007F to U+009F, and
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069).
std::string remove_control_chars(std::string_view text);

// 8 lowercase hex digits from the OS random source (clock-based fallback).
std::string random_hex_id();
// An id no listed profile has and, with a target folder, that names nothing in it.
std::string new_profile_id(const std::vector<Profile>& profiles,
                           const std::optional<std::filesystem::path>& target_folder);

// data_dir()/"profiles".
std::filesystem::path profiles_folder();

// Removes the folders in the profiles folder that an import or a copy began
// and never finished (they carry the unfinished marker, no process is at work
// on them, and neither `profiles` nor config.json names them); a named one
// only loses its marker. Returns how many went.
size_t remove_unfinished_profile_folders(const std::vector<Profile>& profiles, const std::filesystem::path& profiles_dir);

// Creates a new empty folder named by a fresh id in the profiles folder,
// marked unfinished until config.json names it; leftovers of unfinished
// ones are removed first.
Result<std::pair<std::string, std::filesystem::path>> new_managed_profile_folder(
    const std::vector<Profile>& profiles, const std::filesystem::path& profiles_dir);

// Managed, writable, created now, no link.
Profile new_profile_record(std::string id, std::string name, std::filesystem::path folder);

// Appends; the new record becomes active when no listed profile is active.
void add_profile(AppConfig& config, Profile profile);

// A new managed profile with an empty BepInEx folder; returns its id.
Result<std::string> create_profile(AppConfig& config, std::string_view name);

Status rename_profile(AppConfig& config, std::string_view id, std::string_view new_name);

// Removes the profile from the list; with delete_folder, first deletes the
// folder of a managed profile (under its profile lock, never outside the
// profiles folder).
Status delete_profile_files(AppConfig& config, std::string_view id, bool delete_folder);

// The deletion of a managed profile's folder in two steps, so that its
// record can be removed from config.json in between, and the deletion, which
// takes as long as the folder is large, runs outside config.lock. Order: the
// folder is checked and locked, then the record goes, then the folder: a
// failed save leaves both; a failed deletion leaves the folder, which the
// caller names.
struct ProfileFolderDeletion {
    std::optional<std::filesystem::path> folder;  // canonical; none when it is gone already
    std::vector<std::filesystem::path> cache_keys;  // the spellings the hash caches are named after
    ProfileLock lock;
};
// The checks of delete_profile_files (managed, inside the profiles folder,
// game not running) and the profile lock; deletes nothing.
Result<ProfileFolderDeletion> begin_profile_folder_deletion(const Profile& profile);
// What a caller says over a failed deletion after the record went.
inline constexpr const char* kRemovedButFolderRemains = "The profile was removed from the list, but its folder remains";
// Deletes the folder ("Cannot delete: {}" over the system's error) and then
// the hash caches (a failure there only logged); releases the lock.
Status finish_profile_folder_deletion(ProfileFolderDeletion deletion);

// Removes every record with this id, keeping the order of the others.
void remove_profile_by_id(std::vector<Profile>& profiles, std::string_view id);

}  // namespace vorda
