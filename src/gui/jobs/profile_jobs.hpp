// The background tasks and operations of the Profiles, Settings and Debug
// pages and the launch panel, and the handlers of their results.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "gui/debug/debug_info.hpp"
#include "gui/jobs/browser.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/launch/launch_logic.hpp"
#include "gui/settings/self_update.hpp"
#include "lib/error.hpp"
#include "manifest/manifest.hpp"
#include "profiles/snapshots.hpp"
#include "pull/verify.hpp"

namespace vorda {

struct AppState;
struct PageStates;
struct DebugPageState;
struct ProfilesPageState;
class TsClient;

inline constexpr const char* kAnotherOperationRunning = "Another operation is running – wait for it to finish.";

// ---- Launch ----
void start_task_launch_preflight(Jobs& jobs, Profile profile, std::filesystem::path game_dir, bool vanilla);
bool start_op_launch(Jobs& jobs, std::string title, Profile profile, std::filesystem::path game_dir, bool vanilla);
void apply_launch_check_result(AppState& s, PageStates& pages, LaunchCheckResult result);
void apply_launch_result(AppState& s, PageStates& pages, Status outcome);

// ---- Profiles ----
void start_task_profile_mod_count(Jobs& jobs, std::string profile_id, std::filesystem::path folder);
bool start_op_profile_create(Jobs& jobs, std::string title, Profile profile, std::shared_ptr<TsClient> ts);
bool start_op_profile_import(Jobs& jobs, std::string title, AppConfig config, std::string name,
                             std::filesystem::path source, std::optional<std::string> bepinex_version);
bool start_op_profile_copy(Jobs& jobs, std::string title, AppConfig config, std::string source_id, std::string name);
// Checks and locks the profile's folder, removes its record and saves, then
// deletes the folder in the background; false (the error shown, nothing
// deleted, the record kept) when the check or the save fails.
bool start_op_profile_delete(Jobs& jobs, std::string title, AppState& s, ProfilesPageState& page,
                             const std::string& profile_id);
bool start_op_add_folder(Jobs& jobs, std::string title, std::filesystem::path folder, std::string name);
bool start_op_snapshot_take(Jobs& jobs, std::string title, Profile profile, std::string label);
bool start_op_snapshot_restore(Jobs& jobs, std::string title, Profile profile, Snapshot snapshot);

// Whether config.json can take a new profile's record now (the wait for its
// lock bounded); shows the error when not. Asked before anything is made.
bool config_saveable_for_new_profile(AppState& s);
// The Create button: that check, a new empty managed profile, its record
// (with what `fill` adds to it) saved; a failed save takes the folder and the
// record back. Selects it; false when nothing was made (the error is shown).
bool create_new_profile(AppState& s, std::string_view name, const std::function<void(Profile&)>& fill = {});
// Stores the record of a profile a job has just made (the folder complete) in
// config.json, from the job, with `config` as the whole copy; sets the
// BepInEx version when one is given. A save that fails removes the folder
// again (when it is a managed one under the profiles folder), so no folder is
// left that no record lists. Empty when `config` does not hold `id`.
Result<std::optional<Profile>> store_made_profile(AppConfig& config, Result<std::string> id,
                                                  const std::optional<std::string>& bepinex_version);
// Lists a profile whose record a job saved already, in s.config and in the
// copy saves are made against.
void adopt_saved_profile(AppState& s, Profile profile);
// adopt_saved_profile, then selects it and shows the status.
void add_saved_profile_and_select(AppState& s, Profile profile, std::string_view status);
// Drops a profile from the list without touching its folder.
void remove_profile_from_list(AppState& s, ProfilesPageState& page, const std::string& profile_id);

void apply_mod_count_result(PageStates& pages, const std::string& profile_id, std::optional<uint64_t> count);
void apply_profile_create_result(AppState& s, PageStates& pages, const std::string& profile_id,
                                 Result<std::string> version);
// Import and copy results: the profile, its record saved by the job.
void apply_profile_import_result(AppState& s, Result<std::optional<Profile>> outcome);
void apply_profile_copy_result(AppState& s, Result<std::optional<Profile>> outcome);
// The folder's deletion after the record went.
void apply_profile_delete_result(AppState& s, const std::string& name, Status outcome);
void apply_add_folder_result(AppState& s, PageStates& pages, const std::filesystem::path& folder,
                             const std::string& name, Result<std::vector<GaleProfile>> gale);
void apply_snapshot_taken(AppState& s, PageStates& pages, Result<Snapshot> outcome);
// `restored` is the snapshot the restore was asked for; an outcome without an
// undo snapshot is a profile that already matched it.
void apply_snapshot_restored(AppState& s, PageStates& pages, const std::string& profile_id, const Snapshot& restored,
                             Result<std::optional<Snapshot>> outcome);

// ---- Self-update ----
// Reads the saved update repository and starts the task "selfupdate".
void parse_update_repo(Jobs& jobs, const AppState& s);
void apply_self_update_result(AppState& s, PageStates& pages, Result<SelfUpdateOutcome> outcome);

// ---- Debug page ----
void start_debug_info(DebugPageState& page, Jobs& jobs, const Profile& profile,
                      const std::optional<std::filesystem::path>& game_dir);
void apply_debug_info_result(PageStates& pages, uint64_t request, DebugSystemInfo info);
void start_task_debug_log_tail(Jobs& jobs, const std::string& profile_id, std::filesystem::path path,
                               std::string label);
bool start_op_verify(Jobs& jobs, std::string title, Profile profile);
bool start_op_fetch_pack(Jobs& jobs, std::string title, Profile profile, bool reinstall);
// What a reinstall or repair did: nothing published (`empty`), or the files
// it downloaded and deleted for the manifest, and the snapshot that keeps an
// owner's files as they were.
struct PackReinstallOutcome {
    bool empty = false;
    bool changed = false;
    uint64_t down = 0, del = 0;
    Manifest manifest;
    std::optional<OwnerSnapshot> snapshot;  // where the owner's files were kept
    // The error's full text when the update failed after keeping them.
    std::optional<std::string> failure;
};
void apply_pack_reinstall_result(AppState& s, PageStates& pages, const std::string& id,
                                 Result<PackReinstallOutcome> outcome);
bool start_op_clear_temp(Jobs& jobs, std::string title, Profile profile);
bool start_op_clear_caches(Jobs& jobs, std::string title, Profile profile);
bool start_op_diagnostics(Jobs& jobs, std::string title, AppConfig config, Profile profile,
                          std::filesystem::path target);

// Starts xdg-open on one absolute path, no shell; the child is reaped by a
// waiter thread.
Status open_with_desktop(const std::filesystem::path& path);

}  // namespace vorda
