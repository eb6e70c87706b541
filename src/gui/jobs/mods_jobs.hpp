// The background tasks and operations of the Mods page and its details
// panel, their job bodies and the handlers that apply their outcomes on the
// GUI thread. Handlers are plain functions so that tests run them directly.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/mods/mods_state.hpp"
#include "lib/clock.hpp"
#include "lib/error.hpp"
#include "mods/mods.hpp"
#include "ts/client.hpp"
#include "ts/records.hpp"

namespace vorda {

struct AppState;
struct PageStates;

// ---- Tasks ----
void start_task_mods_scan(Jobs& jobs, const std::string& profile_id, std::filesystem::path folder);
void start_task_mods_updates(Jobs& jobs, const std::string& profile_id, std::shared_ptr<TsClient> ts,
                             std::vector<ModRef> mods, std::shared_ptr<CheckProgress> progress);
void start_task_mods_detail(Jobs& jobs, std::shared_ptr<TsClient> ts, const std::string& ns, const std::string& name);
void start_task_mods_readme(Jobs& jobs, std::shared_ptr<TsClient> ts, std::string ns, std::string name,
                            std::string version, std::string identity);
// The changelog as the details show it, cleaned like a README; "" when
// Thunderstore has none.
Result<std::string> fetch_shown_changelog(const TsClient& ts, const std::string& ns, const std::string& name,
                                          const std::string& version, const std::optional<std::string>& installed);
// The changelog of `version`; with `installed`, only what it changed since then.
void start_task_mods_changelog(Jobs& jobs, std::shared_ptr<TsClient> ts, std::string ns, std::string name,
                               std::string version, std::optional<std::string> installed, std::string identity);
void start_task_mod_icon(Jobs& jobs, std::shared_ptr<TsClient> ts, const std::string& url);

// ---- Operations (false: another operation runs) ----
bool start_op_update_all(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile,
                         std::vector<std::pair<ModRef, std::string>> updates);
bool start_op_version_pick(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile, ModRef mod,
                           std::string version, std::optional<std::string> latest);
bool start_op_remove_mod(Jobs& jobs, std::string title, std::filesystem::path folder, ModRef mod);
bool start_op_toggle_mod(Jobs& jobs, std::string title, std::filesystem::path folder, ModRef mod, bool enable,
                         std::string warning);
bool start_op_update_mod(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile, ModRef mod,
                         std::string version);
// Installs a mod's zip file into the profile, with its dependencies.
bool start_op_install_file(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile,
                           std::filesystem::path zip);
bool start_op_own_copy(Jobs& jobs, std::string title, AppConfig config, std::string new_name, std::string profile_id,
                       std::filesystem::path folder, bool gale, std::optional<std::string> gale_pack);
// The Mods page's "Make your own copy" / "Import as a copy": asks first that
// config.json can take the copy's record, then copies "{name} (copy)" in an
// operation. Shows why when nothing starts.
void start_own_copy(AppState& s, Jobs& jobs, const Profile& profile, const std::string& title);

// ---- Outcomes and their handlers ----
void apply_mods_scan_result(AppState& s, PageStates& p, const std::string& profile_id,
                            Result<std::vector<InstalledMod>> outcome);
void apply_mod_update_check(PageStates& p, AppState& s, const std::string& profile_id,
                            Result<UpdateCheckResult> outcome, const std::vector<std::string>& log_lines,
                            std::chrono::steady_clock::time_point now = monotonic_now());
void apply_mods_detail_result(PageStates& p, const std::string& key, Result<PackageDetail> detail,
                              Result<std::vector<VersionInfo>> versions);
void apply_mods_readme_result(PageStates& p, const std::string& identity, Result<std::string> text);
void apply_mods_changelog_result(PageStates& p, const std::string& identity, Result<std::string> text);

struct InstallFileOutcome {
    std::string profile_id;
    std::optional<ModRef> mod;      // none when the zip was refused before the plan
    std::vector<ModRef> planned;    // dependencies, then the mod
    BatchInstallResult result;
};
void apply_install_file_result(AppState& s, PageStates& p, InstallFileOutcome outcome);

struct UpdateAllOutcome {
    std::string profile_id;
    std::vector<std::pair<ModRef, std::string>> updated;  // mod before, new version
    std::optional<Error> error;
};
void apply_update_all_result(AppState& s, PageStates& p, UpdateAllOutcome outcome);

struct VersionChangeOutcome {
    std::string profile_id;
    std::string profile_name;
    ModRef before;
    std::string version;
    std::optional<std::string> latest;
    std::optional<Error> error;
    // holds.json's change after the version change, when it failed.
    std::optional<Error> hold_error;
};
// The hold that follows a version change (held when older than `latest`,
// else released), written on the job's thread, which may wait for
// holds.lock; a failure goes to hold_error.
void record_version_hold(VersionChangeOutcome& o);
void apply_mod_version_result(AppState& s, PageStates& p, VersionChangeOutcome outcome);
void apply_update_mod_result(AppState& s, PageStates& p, VersionChangeOutcome outcome);
void apply_remove_mod_result(AppState& s, PageStates& p, const std::string& name, std::optional<Error> error);
void apply_toggle_mod_result(AppState& s, PageStates& p, const std::string& name, bool enabled,
                             const std::string& warning, std::optional<Error> error);
// The copy with its record saved by the job: listed and switched to. A save
// that failed took the copy back; its error is shown.
void apply_own_copy_result(AppState& s, PageStates& p, Result<std::optional<Profile>> outcome);

// ---- Icons ----
// Monotonic time of each icon address's last failed download, process-wide.
struct IconFailures {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> at;
};
IconFailures& icon_failures();
void apply_icon_result(AppState& s, const std::string& url, Result<std::filesystem::path> outcome,
                       std::chrono::steady_clock::time_point now = monotonic_now());

}  // namespace vorda
