// Mods of a profile: installing, changing versions, enabling, disabling and
// removing; the installed-mod list; the update check with its version cache;
// holds; and the comparison of two mod lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "gale/gale.hpp"
#include "manifest/manifest.hpp"
#include "config/modref.hpp"
#include "lib/progress.hpp"
#include "ts/client.hpp"
#include "ts/install.hpp"

namespace vorda {

// ---- Mod operations ----

inline constexpr const char* kGameRunningMessage = "Lethal Company is running – close the game before changing mods!";
inline constexpr const char* kInstallRefusedMessage =
    "You can't install mods into this profile (subscribed modpack or Gale profile). Make your own copy!";

enum class VersionChange { Update, Rollback, Reinstall };
VersionChange choose_version_change(std::string_view installed, std::string_view new_version);
const char* version_change_word(VersionChange c);  // "update", "rollback", "reinstall"

struct BatchInstallResult {
    std::vector<InstallOutcome> outcomes;
    std::optional<Error> error;
};

// Whether the profile takes installs and version changes.
bool profile_takes_installs(const Profile& profile);

// Archives of Thunderstore packages downloaded at a time: as many as the
// forge's transfers run.
inline constexpr size_t kPackageDownloads = 8;
// The packages' archives in the download cache, in the packages' order,
// downloaded now where they are missing: several at once, told on one line
// (a step, then the count of archives done; one archive tells its bytes).
// The first failure ends it.
Result<std::vector<std::filesystem::path>> download_packages(const TsClient& client, const std::vector<ModRef>& packages,
                                                             const ProgressCallback& progress, const CancelFlag& cancel);
BatchInstallResult install_with_dependencies(const TsClient& client, const Profile& profile,
                                             const std::vector<ModRef>& packages, const ProgressCallback& progress,
                                             const CancelFlag& cancel);
Result<std::vector<InstallOutcome>> install_packages(const TsClient& client, const Profile& profile,
                                                     const std::vector<ModRef>& packages,
                                                     const ProgressCallback& progress, const CancelFlag& cancel);
Status change_mod_version(const TsClient& client, const Profile& profile, const ModRef& installed,
                          std::string_view new_version, const ProgressCallback& progress, const CancelFlag& cancel);
Status set_mod_enabled(const std::filesystem::path& profile, std::string_view key, bool enable);
Status uninstall_mod(const std::filesystem::path& profile, std::string_view key);
Result<std::string> install_latest_bepinex_pack(const TsClient& client, const Profile& profile,
                                                const ProgressCallback& progress, const CancelFlag& cancel);

// ---- Installed mod list ----

struct InstalledMod {
    ModRef mod;
    std::string folder;  // "BepInEx/plugins/{}" or "BepInEx/core"
    std::string description;
    std::string website_url;
    std::vector<std::string> dependencies;
    uint64_t size = 0;
    bool local = false;  // installed from a zip file, not from Thunderstore
};

// Whether a mod is a Thunderstore package: the one question asked before
// Thunderstore is asked about an installed mod (update checks and their
// counts, "Update all", version changes and lists, changelogs, a shared mod
// list). A local mod, installed from a zip, is not one, nor is a name
// Thunderstore cannot have.
bool is_thunderstore_package(const ModRef& mod, bool local);
bool is_thunderstore_package(const InstalledMod& mod);

struct ProfileMods {
    std::vector<ModRef> mods;
    std::optional<std::string> bepinex_pack;
    std::set<std::string> local;  // lower-cased keys of the mods installed from a zip file
    bool is_thunderstore_package(const ModRef& m) const;
};

struct DependencyStatus {
    std::vector<std::string> missing;
    std::vector<std::string> disabled;
};

// The mods found in a profile folder; "Cannot read: {}" when the folder (or
// its BepInEx/plugins, when present) cannot be listed. A profile without
// BepInEx/plugins has no mods.
Result<std::vector<InstalledMod>> scan_installed_mods(const std::filesystem::path& profile);
// The dependency strings of an installed mod's manifest (disabled or not); none when unreadable.
std::vector<std::string> installed_mod_dependencies(const std::filesystem::path& profile, const ModRef& mod);
// Gale's record for a Gale profile, else the folder scan; fails as the scan does.
Result<ProfileMods> list_profile_mods(const Profile& profile);
Result<ProfileMods> profile_mod_refs(const Profile& profile, const std::optional<std::vector<GaleProfile>>& gale);
std::optional<GaleProfile> find_gale_profile(const Profile& profile, const std::vector<GaleProfile>& gale);
ModRef fill_bepinex_version(const ModRef& m, const Profile& profile);
DependencyStatus classify_dependencies(const std::vector<std::string>& dependencies,
                                       const std::vector<ModRef>& installed);
// The installed mods as the classification looks them up, built once for
// many classifications against the same mods.
struct DependencyIndex {
    std::unordered_map<std::string, bool> enabled;  // lower-cased key -> the last such mod's state
    std::optional<bool> pack_enabled;               // any loader pack entry enabled; none without one
    void add(const ModRef& m);
};
DependencyStatus classify_dependencies(const std::vector<std::string>& dependencies, const DependencyIndex& installed);
std::optional<std::string> strip_version_suffix(std::string_view text);
uint64_t total_unique_size(const std::vector<FileEntry>& files);
// namespace "BepInEx" and name "BepInExPack", exactly.
bool is_bepinex_pack_entry(const ModRef& m);
bool is_usable_pack_version(std::string_view v);

// ---- Update check ----

struct ModUpdate {
    ModRef mod;
    std::string latest;
};

struct UpdateCheckResult {
    std::vector<ModUpdate> updates;
    std::vector<std::string> errors;
};

// namespace, name -> newest version text (none when Thunderstore has none).
using LatestFetch = std::function<Result<std::optional<std::string>>(const std::string& ns, const std::string& name)>;

inline constexpr int64_t kVersionCacheFresh = 899;
inline constexpr int64_t kVersionCacheKeep = 3599;

std::filesystem::path version_cache_path();
Result<UpdateCheckResult> check_updates(const TsClient& client, const std::vector<ModRef>& mods,
                                        const ProgressCallback& progress, const CancelFlag& cancel);
std::vector<ModUpdate> check_updates_quiet(const std::vector<ModRef>& mods);
Result<UpdateCheckResult> run_update_check(const std::vector<ModRef>& mods,
                                           const std::optional<std::filesystem::path>& cache_path,
                                           const std::string& base_url, int64_t now, const LatestFetch* fetch,
                                           const ProgressCallback& progress, const CancelFlag& cancel);

// ---- Holds ----

using HoldsMap = std::map<std::string, std::set<std::string>>;

std::set<std::string> held_mods(std::string_view profile_id);
bool is_mod_held(const std::set<std::string>& held, const ModRef& m);
// Holds or releases a mod in holds.json; true when the file changed. With
// `lock_wait`, holds.lock is waited for that long only (then a failure that
// is_state_file_busy tells), else for as long as another holder keeps it.
Result<bool> set_mod_hold(std::string_view profile_id, std::string_view profile_name, std::string_view key, bool hold,
                          std::string_view reason, std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
Result<bool> update_holds_file(const std::filesystem::path& path, std::string_view profile_id,
                               std::string_view profile_name, std::string_view key, bool hold,
                               std::string_view reason, std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
HoldsMap read_holds_file(const std::filesystem::path& path);
Result<HoldsMap> parse_holds_json(std::string_view text);
Status hold_after_version_change(std::string_view profile_id, std::string_view profile_name, const ModRef& new_ref,
                                 const std::optional<std::string>& latest);

// ---- Mod-list diff ----

struct ModListDiff {
    std::vector<ModRef> added;
    std::vector<ModRef> removed;
    std::vector<std::pair<ModRef, ModRef>> updated;
    std::vector<ModRef> toggled;
};

ModListDiff diff_mod_lists(const std::vector<ModRef>& old_list, const std::vector<ModRef>& new_list);
std::string mod_changes_summary(const ModListDiff& diff);

}  // namespace vorda
