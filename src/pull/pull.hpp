// Bringing a linked profile to the version published at the head of its
// modpack's branch: the check and its plan, the reinstall plan, the update
// itself (staged in ".vorda-tmp", under the profile lock) and the record of
// the installed version.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "scan/filesets.hpp"
#include "manifest/manifest.hpp"
#include "mods/mods.hpp"
#include "lib/progress.hpp"
#include "profiles/snapshots.hpp"
#include "remote/remote.hpp"
#include "scope/scope.hpp"

namespace vorda {

inline constexpr const char* kNotLinked = "This profile is not linked to a modpack";
inline constexpr const char* kGameRunningUpdate = "Lethal Company is running – close the game before updating!";

struct RemoteState {
    Manifest manifest;
    UpdatePlan plan;
    std::optional<ModListDiff> mod_changes;  // none: the pack lists no mods or ours cannot be read
};

// The latest manifest with the plan for this profile; none when nothing has
// been published yet. Changes nothing in the profile folder.
Result<std::optional<RemoteState>> check_pack_update(const Profile& profile, const ProgressCallback& progress,
                                                     const CancelFlag& cancel);

// As the check, but plans to download every file of the pack again (the
// hash cache is reset first).
Result<std::optional<RemoteState>> fetch_pack_for_update(const Profile& profile, const ProgressCallback& progress,
                                                         const CancelFlag& cancel);

// The snapshot that holds the owner's files an update deleted or replaced.
struct OwnerSnapshot {
    Snapshot snapshot;
    bool taken = false;  // false: the newest kept snapshot already held them as they were
};

// Carries out the state's plan in the profile folder under the profile lock.
// On the owner's profile, the files it is about to delete or replace whose
// content no published version holds (neither the manifest nor the modpack's
// package has it) are kept in a snapshot first (snapshot_owner_profile):
// after the game check, the lock and the downloads, before any file changes;
// when that fails, nothing changes. Content the package holds can be fetched
// again and needs no snapshot. `kept`, when given, gets that snapshot, or none
// when no such file was at risk. Once the files are in place, the profile's
// snapshots share the new copies of files whose content did not change
// (share_replaced_copies), so a reinstall adds no second copy of the mods.
// `before_update`, when given, runs once the game check and the profile
// lock passed, before anything is downloaded (the ordinary "before update"
// snapshot); an error from it stops the update with nothing changed.
using BeforeUpdate = std::function<Status()>;
Status apply_pack_update(const Profile& profile, const RemoteState& state, const ProgressCallback& progress,
                         const CancelFlag& cancel, std::optional<OwnerSnapshot>* kept = nullptr,
                         const BeforeUpdate& before_update = {});

// The owner's profile holds work that lives nowhere else until it is
// published. Before an update, a reinstall or a repair deletes or replaces
// `unpublished` (profile-relative files whose content no published version
// holds), a snapshot that holds them: the newest kept snapshot when
// it already holds them all as they are, else a new automatic "before update
// {v}" snapshot of the profile, marked "keep" so that no later automatic
// snapshot prunes it. Answers name it as the place where the files are. None
// when nothing is at risk.
Result<std::optional<OwnerSnapshot>> snapshot_owner_profile(const Profile& profile, const Manifest& manifest,
                                                            const std::vector<std::string>& unpublished,
                                                            const ProgressCallback& progress, const CancelFlag& cancel);
// "Snapshot taken: {id} ({n} files)" for a new one; for one that already held
// the files, that they are kept in it (translated).
std::string owner_snapshot_text(const OwnerSnapshot& kept);

// After a successful update: the link's installed version and the profile's
// BepInExPack version. The caller saves the configuration.
void record_installed_version(Profile& profile, const Manifest& manifest);
// The same, written into config.json as it is now (nothing else of the
// caller's copy is saved). A profile gone from the file is left alone. When
// config.json is missing or broken by then, `whole_copy` (the configuration
// the caller loaded before the update) is written with the version instead.
Status save_installed_version(const AppConfig& whole_copy, const std::string& profile_id, const Manifest& manifest);

// ---- Steps, open for the callers that need them ------------------------------

// Scan (fresh when asked) with the pack's ignore patterns and compare it with
// the manifest under the keep patterns.
Result<UpdatePlan> build_update_plan(const std::filesystem::path& profile_dir, const Manifest& manifest,
                                     const std::vector<std::string>& keep_local, bool fresh_scan,
                                     const ProgressCallback& progress, const CancelFlag& cancel);

// The mod changes from the profile's mods to the pack's, each list without
// disabled mods that the other list lacks.
std::optional<ModListDiff> compare_pack_mods(const Profile& profile, const std::vector<ModRef>& pack_mods);

// Called by the update under the profile lock once the downloads are staged,
// right before the first file outside the staging folder changes, with the
// files about to be deleted or replaced whose content no published version
// holds (the package's stored files are listed for it). An error stops the
// update with nothing changed.
using BeforeFileChanges = std::function<Status(const std::vector<std::string>& unpublished)>;

// Called by the update under the profile lock once every file is in place,
// with the files it placed anew over copies that already held their content.
using AfterFileChanges = std::function<void(const std::vector<ReplacedCopy>& replaced)>;

// The file work of an update, with the given client.
Status apply_update_plan(const ForgeClient& client, const std::filesystem::path& profile_dir, const RemoteState& state,
                         const ProgressCallback& progress, const CancelFlag& cancel,
                         const BeforeFileChanges& before_changes = {}, const AfterFileChanges& after_changes = {},
                         const BeforeUpdate& before_update = {});

// The reinstall's download list: every manifest file not in kept.
std::vector<PlannedFile> collect_files_to_fetch(const std::filesystem::path& profile_dir, const Manifest& manifest,
                                                const std::vector<std::string>& kept);

}  // namespace vorda
