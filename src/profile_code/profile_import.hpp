// A shared profile (profile code or file) made into a new managed profile,
// and a profile of vorda's written out as one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/modref.hpp"
#include "lib/error.hpp"
#include "lib/progress.hpp"
#include "profile_code/profile_code.hpp"
#include "ts/client.hpp"

namespace vorda {

// Why a mod of the list was not installed (English keys of the translation table).
inline constexpr const char* kModGoneFromThunderstore = "not on Thunderstore any more";
inline constexpr const char* kModIsModManager = "a mod manager, never installed";
inline constexpr const char* kDependencyUnavailable = "a dependency Thunderstore does not have";

struct NotInstalledMod {
    std::string mod;     // full name, or the key
    const char* reason;  // one of the three above
};

struct ReplacedVersion {
    std::string key;
    std::string listed;     // the version the list names, which Thunderstore no longer has
    std::string installed;  // the newest version, installed instead
};

struct ProfileImportOutcome {
    Profile profile;  // the record of the new profile, its folder complete; not yet listed
    std::vector<ModRef> installed;  // every package placed, dependencies included, with its state
    std::vector<ReplacedVersion> replaced;
    std::vector<NotInstalledMod> not_installed;
    size_t config_files = 0;
};

// The name the new profile gets: `name` when given, else the file's, under
// the rules of every new profile's name.
Result<std::string> imported_profile_name(const SharedProfile& shared, const std::optional<std::string>& name);

// Makes a new managed profile folder in `profiles_dir` (named by an id that
// none of `existing` has) and fills it: every listed mod at its version (the
// newest one when Thunderstore no longer has it), the dependencies the list
// lacks, the loader, the disabled ones disabled, then the configuration
// files. The caller lists the returned record. Nothing of the profile stays
// behind a failure or a cancel; the packages downloaded so far stay in the
// download cache, where the next install finds them.
Result<ProfileImportOutcome> import_shared_profile(const TsClient& client, const SharedProfile& shared,
                                                   const std::optional<std::string>& name,
                                                   const std::vector<Profile>& existing,
                                                   const std::filesystem::path& profiles_dir,
                                                   const ProgressCallback& progress, const CancelFlag& cancel);

// What an export says of each local mod it left out (English key of the
// translation table, the mod's full name in place of {mod}). The list names
// only Thunderstore packages, which an importer installs from Thunderstore;
// the files of a profile file and a code are only those of BepInEx/config
// (an importer places nothing else), so a local mod's files stay out too.
inline constexpr const char* kLocalModLeftOut =
    "Left out: {mod}, a local mod installed from a file. Thunderstore does not have it, and a profile file or code "
    "carries no mod's files: send its zip along.";

// What a profile of vorda's shares: its Thunderstore mods as vorda lists
// them, with their states (its local mods in local_mods), and the files of
// its BepInEx/config (links, editor backups and vorda's own temporary files
// left out).
Result<SharedProfile> shared_profile_of(const Profile& profile);
// Whether a file of BepInEx/config travels with the profile, by its name.
bool is_shared_config_file_name(std::string_view name);

// The profile as a profile file at `target` (replaced whole, or left as it
// was): what it holds.
Result<SharedProfile> export_profile_file(const Profile& profile, const std::filesystem::path& target);
// The same for a profile already read (shared_profile_of).
Status write_profile_file(const SharedProfile& shared, const std::filesystem::path& target);

struct SharedCode {
    std::string key;
    SharedProfile shared;  // what was stored under it
};
// The profile stored on Thunderstore: its code.
Result<SharedCode> export_profile_code(const TsClient& client, const Profile& profile, const CancelFlag& cancel = {});

}  // namespace vorda
