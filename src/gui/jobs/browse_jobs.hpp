// The Mod browser's background tasks and operations: listing pages and their
// read-ahead, filters, package details and versions, the README, the
// profile's installed packages, dependency resolution and the install; with
// the handlers that apply their outcomes on the GUI thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "gui/browse/browse_state.hpp"
#include "gui/jobs/jobs.hpp"
#include "lib/error.hpp"
#include "mods/mods.hpp"
#include "ts/client.hpp"
#include "ts/fetch.hpp"

namespace vorda {

// Declared only, since the functions below take both states by reference; the source file includes
// their definitions.
struct AppState;
struct PageStates;

// The caller's request number comes back to the handler, which applies the page only while it
// equals the page state's list_request.
void start_task_browse_list(Jobs& jobs, std::shared_ptr<TsClient> ts, ListQuery query, uint64_t request);
// Takes the number of the list it reads ahead for, so a new list request makes these answers stale
// too.
void start_task_browse_prefetch(Jobs& jobs, std::shared_ptr<TsClient> ts, ListQuery query, uint64_t request,
                                uint32_t page);
void start_task_browse_filters(Jobs& jobs, std::shared_ptr<TsClient> ts);
void start_task_browse_detail(Jobs& jobs, std::shared_ptr<TsClient> ts, const std::string& ns, const std::string& name);
void start_task_browse_versions(Jobs& jobs, std::shared_ptr<TsClient> ts, const std::string& ns,
                                const std::string& name);
// The identity must equal the page's readme_for when the answer arrives, or the text is dropped.
void start_task_browse_readme(Jobs& jobs, std::shared_ptr<TsClient> ts, std::string ns, std::string name,
                              std::string version, std::string identity);
void start_task_browse_changelog(Jobs& jobs, std::shared_ptr<TsClient> ts, std::string ns, std::string name,
                                 std::string version, std::string identity);
void start_task_browse_installed(Jobs& jobs, const std::string& profile_id, std::filesystem::path folder);

// Resolves against the mods found in the profile's folder and hands over a preview for
// confirmation.
bool start_op_install_resolved(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile,
                               ModRef requested);
// Installs a preview made by the operation above.
bool start_op_install(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile,
                      InstallPreview preview);

void apply_browse_list_result(PageStates& p, uint64_t request, Result<ListPage> page);
// Stores a good page under its number, replacing an earlier one; failures are ignored.
void apply_browse_prefetch_result(PageStates& p, uint64_t request, uint32_t page_number, Result<ListPage> page);
void apply_browse_filters_result(PageStates& p, Result<RawFilters> filters);
void apply_browse_detail_result(PageStates& p, const std::string& key, Result<PackageDetail> detail);
void apply_browse_versions_result(PageStates& p, const std::string& key, Result<std::vector<VersionInfo>> versions);
void apply_browse_readme_result(PageStates& p, const std::string& identity, Result<std::string> text);
void apply_browse_changelog_result(PageStates& p, const std::string& identity, Result<std::string> text);
void apply_installed_state_result(AppState& s, PageStates& p, const std::string& profile_id,
                                  Result<std::vector<InstalledMod>> mods);
// Stores the preview and opens the confirmation.
void apply_install_preview_result(PageStates& p, InstallPreview preview);

// What an install leaves for its handler. Entries and error can both be filled, when some packages
// were handled before a failure.
struct InstallOutcomeReport {
    std::string profile_id;
    ModRef requested;
    // The packages of the confirmed plan, kept beside the entries so the result message can use
    // both.
    std::vector<ModRef> planned;
    std::vector<InstallOutcome> entries;
    std::optional<Error> error;
};
void apply_install_result(AppState& s, PageStates& p, InstallOutcomeReport report);

}  // namespace vorda
