/*
 * Runs the Mod browser's fetches, scans and installs in the background and writes their outcomes
 * into the page state. A starter queues a function that does the slow work and returns a closure;
 * the closure later receives the application and page states and calls the matching handler.
 * Answers may arrive after the page has moved on, so most closures carry a request number, package
 * key, identity or profile id, and the handler drops the answer unless the page still holds the
 * same value. An install takes two operations: the first resolves dependencies into a preview, the
 * second installs the plan in that preview.
 */
#include "gui/jobs/browse_jobs.hpp"

#include <fmt/format.h>

#include "gui/browse/browse_logic.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "gui/jobs/mods_jobs.hpp"
#include "gui/mods/readme_clean.hpp"
#include "lib/i18n.hpp"
#include "ts/resolve.hpp"

namespace vorda {

void start_task_browse_list(Jobs& jobs, std::shared_ptr<TsClient> ts, ListQuery query, uint64_t request) {
    start_task(jobs, fmt::format("browse:list:{}", request), [ts, query, request]() -> JobResult {
        Result<ListPage> page = list_packages(*ts, query);
        // The closure is mutable so that the fetched page can be moved out of it; in a const
        // closure std::move would yield a const value, which cannot be moved from.
        return [request, page = std::move(page)](AppState&, PageStates& p) mutable {
            apply_browse_list_result(p, request, std::move(page));
        };
    });
}

void start_task_browse_prefetch(Jobs& jobs, std::shared_ptr<TsClient> ts, ListQuery query, uint64_t request,
                                uint32_t page_number) {
    // The query is this function's own copy, so changing its page leaves the caller's query alone.
    // Request 7 reading ahead to page 3 runs under the key "browse:pre:7:3", apart from the list
    // task's "browse:list:7".
    query.page = page_number;
    start_task(jobs, fmt::format("browse:pre:{}:{}", request, page_number), [ts, query, request, page_number]() -> JobResult {
        Result<ListPage> page = list_packages(*ts, query);
        return [request, page_number, page = std::move(page)](AppState&, PageStates& p) mutable {
            apply_browse_prefetch_result(p, request, page_number, std::move(page));
        };
    });
}

void start_task_browse_filters(Jobs& jobs, std::shared_ptr<TsClient> ts) {
    start_task(jobs, "browse:filters", [ts]() -> JobResult {
        Result<RawFilters> f = fetch_filters(*ts);
        return [f = std::move(f)](AppState&, PageStates& p) mutable { apply_browse_filters_result(p, std::move(f)); };
    });
}

void start_task_browse_detail(Jobs& jobs, std::shared_ptr<TsClient> ts, const std::string& ns, const std::string& name) {
    // Namespace and name joined by a dash, the same form selected_is builds from the selection.
    // The two must stay alike, or the handler would drop every answer.
    std::string key = fmt::format("{}-{}", ns, name);
    start_task(jobs, "browse:detail:" + key, [ts, ns, name, key]() -> JobResult {
        Result<PackageDetail> d = fetch_package_detail(*ts, ns, name);
        return [key, d = std::move(d)](AppState&, PageStates& p) mutable { apply_browse_detail_result(p, key, std::move(d)); };
    });
}

void start_task_browse_versions(Jobs& jobs, std::shared_ptr<TsClient> ts, const std::string& ns,
                                const std::string& name) {
    std::string key = fmt::format("{}-{}", ns, name);
    start_task(jobs, "browse:versions:" + key, [ts, ns, name, key]() -> JobResult {
        Result<std::vector<VersionInfo>> v = fetch_versions(*ts, ns, name);
        return [key, v = std::move(v)](AppState&, PageStates& p) mutable {
            apply_browse_versions_result(p, key, std::move(v));
        };
    });
}

void start_task_browse_readme(Jobs& jobs, std::shared_ptr<TsClient> ts, std::string ns, std::string name,
                              std::string version, std::string identity) {
    start_task(jobs, fmt::format("browse:readme:{}", identity), [=]() -> JobResult {
        Result<std::string> text = fetch_readme(*ts, ns, name, version);
        // Cleaning happens here, before the closure is returned, so the handler only stores
        // finished text. A failed fetch skips the cleaning and passes its error on.
        Result<std::string> cleaned = text.ok() ? Result<std::string>(clean_readme_markdown(text.value()))
                                                : Result<std::string>(std::move(text).error());
        return [identity, cleaned = std::move(cleaned)](AppState&, PageStates& p) mutable {
            apply_browse_readme_result(p, identity, std::move(cleaned));
        };
    });
}

void start_task_browse_installed(Jobs& jobs, const std::string& profile_id, std::filesystem::path folder) {
    start_profile_task(jobs, profile_id, fmt::format("browse:installed:{}", profile_id),
                       [profile_id, folder]() -> JobResult {
        Result<std::vector<InstalledMod>> mods = scan_installed_mods(folder);
        return [profile_id, mods = std::move(mods)](AppState& s, PageStates& p) mutable {
            apply_installed_state_result(s, p, profile_id, std::move(mods));
        };
    });
}

void start_task_browse_changelog(Jobs& jobs, std::shared_ptr<TsClient> ts, std::string ns, std::string name,
                                 std::string version, std::string identity) {
    start_task(jobs, fmt::format("browse:changelog:{}", identity), [=]() -> JobResult {
        Result<std::string> shown = fetch_shown_changelog(*ts, ns, name, version, std::nullopt);
        return [identity, shown = std::move(shown)](AppState&, PageStates& p) mutable {
            apply_browse_changelog_result(p, identity, std::move(shown));
        };
    });
}

// Ends with a preview and installs nothing. A failed scan or resolution returns an error result
// instead, and then no preview reaches the page.
bool start_op_install_resolved(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile,
                               ModRef requested) {
    std::string id = profile.id;
    return start_profile_operation(jobs, id, std::move(title),
                                   [=](const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
        send_step(progress, fmt::format("{}: {}", tr("Resolving dependencies"), requested.full_name()));
        auto scanned = scan_installed_mods(profile.path);
        if (!scanned.ok()) return error_result(std::move(scanned).error());
        std::vector<ModRef> installed;
        // The loader's folder carries no version: the profile records it.
        for (const auto& m : scanned.value()) installed.push_back(fill_bepinex_version(m.mod, profile));
        // The context holds a bare pointer to the client. The shared pointer captured by this
        // function keeps the client alive while the resolver uses it.
        ResolveContext ctx;
        ctx.progress = progress;
        ctx.cancel = cancel;
        ctx.client = ts.get();
        Result<Resolution> plan = resolve_dependencies(requested, installed, ctx);
        if (!plan.ok()) return error_result(std::move(plan).error());
        // The profile id travels with the plan because the plan was worked out against that
        // profile's installed mods.
        InstallPreview preview{profile.id, requested, std::move(plan).value()};
        return [preview = std::move(preview)](AppState&, PageStates& p) mutable {
            apply_install_preview_result(p, std::move(preview));
        };
    });
}

bool start_op_install(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile,
                      InstallPreview preview) {
    return start_operation(jobs, std::move(title), [=](const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
        // Installs the packages of the preview as they stand, without resolving again, so the plan
        // that was shown is the one carried out.
        BatchInstallResult r = install_with_dependencies(*ts, profile, preview.plan.packages, progress, cancel);
        // The outcomes and the error go into one report, so an install that stopped partway still
        // tells the handler which packages it dealt with.
        InstallOutcomeReport report{profile.id, preview.requested, preview.plan.packages, std::move(r.outcomes),
                                    std::move(r.error)};
        return [report = std::move(report)](AppState& s, PageStates& p) mutable {
            apply_install_result(s, p, std::move(report));
        };
    });
}

// ---- Handlers ----

void apply_browse_list_result(PageStates& p, uint64_t request, Result<ListPage> page) {
    BrowsePageState& b = p.browse;
    // An answer to request 7 that arrives when the page waits for request 8 is dropped here. The
    // check comes before the loading flag is cleared, so the old answer cannot end the wait for
    // the new one.
    if (request != b.list_request) return;
    b.list_loading = false;
    if (page.ok()) b.list = std::move(page).value();
    else b.list_error = page.error().full();
}

void apply_browse_prefetch_result(PageStates& p, uint64_t request, uint32_t page_number, Result<ListPage> page) {
    BrowsePageState& b = p.browse;
    // A failed read-ahead leaves no trace in the page state: the user did not ask for that page
    // yet, and the shown list is still good.
    if (request != b.list_request || !page.ok()) return;
    b.prefetched[page_number] = {request, std::move(page).value()};
}

void apply_browse_filters_result(PageStates& p, Result<RawFilters> filters) {
    BrowsePageState& b = p.browse;
    // Cleared before the outcome is looked at, so a failure ends the loading state too.
    b.filters_loading = false;
    if (!filters.ok()) {
        b.filters_error = filters.error().full();
        return;
    }
    RawFilters f = std::move(filters).value();
    sort_categories(f.package_categories);
    b.filters = std::make_pair(std::move(f.package_categories), std::move(f.sections));
}

namespace {
// False when nothing is selected. With the selection ("Foo", "Bar") only the key "Foo-Bar"
// matches, which keeps a late answer for one package out of another's details.
bool selected_is(const BrowsePageState& b, const std::string& key) {
    return b.selected && fmt::format("{}-{}", b.selected->first, b.selected->second) == key;
}
}  // namespace

void apply_browse_detail_result(PageStates& p, const std::string& key, Result<PackageDetail> detail) {
    BrowsePageState& b = p.browse;
    if (!selected_is(b, key)) return;
    if (detail.ok()) b.detail = std::move(detail).value();
    else b.detail_error = detail.error().full();
}

void apply_browse_versions_result(PageStates& p, const std::string& key, Result<std::vector<VersionInfo>> versions) {
    BrowsePageState& b = p.browse;
    if (!selected_is(b, key)) return;
    if (versions.ok()) {
        b.versions = std::move(versions).value();
    } else {
        // An empty list, not an unset one, marks the versions as answered even though the fetch
        // failed.
        b.versions = std::vector<VersionInfo>{};
        // Details and versions share one error field. An error text already there is kept, so a
        // failure of the versions does not replace that of the details.
        if (!b.detail_error || b.detail_error->empty()) b.detail_error = versions.error().full();
    }
}

void apply_browse_changelog_result(PageStates& p, const std::string& identity, Result<std::string> text) {
    BrowsePageState& b = p.browse;
    if (!b.changelog_for || *b.changelog_for != identity) return;
    // Text and error go into the same field under different types, so storing one replaces the
    // other and an error cannot be taken for changelog text.
    if (text.ok()) b.changelog = std::move(text).value();
    else b.changelog = ReadmeError{text.error().full()};
}

void apply_browse_readme_result(PageStates& p, const std::string& identity, Result<std::string> text) {
    BrowsePageState& b = p.browse;
    if (!b.readme_for || *b.readme_for != identity) return;
    if (text.ok()) b.readme = std::move(text).value();
    else b.readme = ReadmeError{text.error().full()};
}

void apply_installed_state_result(AppState& s, PageStates& p, const std::string& profile_id,
                                  Result<std::vector<InstalledMod>> mods) {
    BrowsePageState& b = p.browse;
    // A scan of a profile the page no longer shows is dropped, since its folder says nothing about
    // the profile shown now.
    if (!b.profile_key || *b.profile_key != profile_id) return;
    if (mods.ok()) {
        b.installed = installed_state_map(std::move(mods).value());
    } else {
        // The page gets an empty map after a failed scan, so the reason is kept in the log.
        push_log(s, fmt::format("{}: {}", tr("Scanning installed mods"), mods.error().full()));
        b.installed = InstalledMap{};
    }
}

void apply_install_preview_result(PageStates& p, InstallPreview preview) {
    p.browse.install_preview = std::move(preview);
    p.browse.install_confirm_open = true;
}

void apply_install_result(AppState& s, PageStates& p, InstallOutcomeReport report) {
    // Both flags are set before the error is considered: a failed install may already have changed
    // the folder, so both pages have to look at it again.
    p.browse.installed_stale = true;
    p.mods.rescan = true;
    std::optional<std::string> pack;
    // Searched from the back, so when several entries carry a pack version the last one wins. With
    // versions none, 5.4, none, 5.5 the profile records 5.5; with none at all the recorded version
    // stays and nothing is saved.
    for (auto it = report.entries.rbegin(); it != report.entries.rend(); ++it)
        if (it->pack_version) {
            pack = it->pack_version;
            break;
        }
    // Looked up by id, because the profile list may have changed while the install ran. If the
    // profile is gone, no entry matches.
    if (pack)
        for (auto& pr : s.config.profiles)
            if (pr.id == report.profile_id) pr.bepinex_pack = pack;
    // Saved first: a failed save and what was installed are one line.
    if (pack) save_settings(s);
    std::string msg = install_result_message(report.requested, report.planned, report.entries, report.error);
    if (report.error) set_error_string(s, msg);
    else set_status_string(s, msg);
}

}  // namespace vorda
