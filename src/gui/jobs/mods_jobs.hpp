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
bool start_op_own_copy(Jobs& jobs, std::string title, AppConfig config, std::string new_name, std::string profile_id,
                       std::filesystem::path folder, bool gale, std::optional<std::string> gale_pack);

// ---- Outcomes and their handlers ----
void apply_mods_scan_result(AppState& s, PageStates& p, const std::string& profile_id,
                            Result<std::vector<InstalledMod>> outcome);
void apply_mod_update_check(PageStates& p, AppState& s, const std::string& profile_id,
                            Result<UpdateCheckResult> outcome, const std::vector<std::string>& log_lines,
                            std::chrono::steady_clock::time_point now = monotonic_now());
void apply_mods_detail_result(PageStates& p, const std::string& key, Result<PackageDetail> detail,
                              Result<std::vector<VersionInfo>> versions);
void apply_mods_readme_result(PageStates& p, const std::string& identity, Result<std::string> text);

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
};
void apply_mod_version_result(AppState& s, PageStates& p, VersionChangeOutcome outcome);
void apply_update_mod_result(AppState& s, PageStates& p, VersionChangeOutcome outcome);
void apply_remove_mod_result(AppState& s, PageStates& p, const std::string& name, std::optional<Error> error);
void apply_toggle_mod_result(AppState& s, PageStates& p, const std::string& name, bool enabled,
                             const std::string& warning, std::optional<Error> error);
// `copied` is the configuration the copy was made in. The new profile joins
// the list and is saved; only a saved copy is switched to.
void apply_own_copy_result(AppState& s, PageStates& p, const AppConfig& copied, const std::string& new_id,
                           const std::optional<std::string>& gale_pack);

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
