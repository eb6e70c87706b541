/*
 * Runs the Mods page's scans, update checks, downloads and mod changes as jobs, then writes their
 * results into the application and page state. A start function hands over a lambda that owns its
 * inputs, does the slow work and returns a second lambda, which passes the result to an apply
 * handler. The page may have moved to another profile or package meanwhile, so the scan, update
 * check, details, README and changelog handlers compare the id the job began with against the page
 * and drop a stale result. Operations that change installed mods set the page's rescan flag even
 * when they fail. The two single-version changes also record a hold after the change succeeded,
 * and a failed hold is reported apart from a failed change.
 */
#include "gui/jobs/mods_jobs.hpp"

#include <fmt/format.h>

#include "gui/jobs/profile_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "gui/mods/mod_rows.hpp"
#include "gui/browse/browse_logic.hpp"
#include "gui/mods/readme_clean.hpp"
#include "lib/applog.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "profiles/profile_copy.hpp"
#include "mods/local_mod.hpp"
#include "ts/changelog.hpp"
#include "ts/fetch.hpp"
#include "ts/version_order.hpp"

namespace vorda {

namespace {

// Forgets the update offered for one mod, found by its key. It does not look at which profile the
// page shows.
void drop_latest(ModsPageState& page, const ModRef& m) { page.latest_versions.edit().erase(m.key()); }

}  // namespace

// ---- Tasks ----

void start_task_mods_scan(Jobs& jobs, const std::string& profile_id, std::filesystem::path folder) {
    std::string key = fmt::format("mods:{}", profile_id);
    // The folder is moved into the job, so the scan does not depend on anything the caller keeps.
    start_profile_task(jobs, profile_id, key, [profile_id, folder = std::move(folder)]() -> JobResult {
        Result<std::vector<InstalledMod>> mods = scan_installed_mods(folder);
        std::shared_ptr<const PluginIndex> index;
        // The plugin index is built from the mods just found, so it needs a scan that worked.
        // After a failed scan it stays null.
        if (mods.ok()) {
            std::vector<ModRef> refs;
            for (const InstalledMod& m : mods.value()) refs.push_back(m.mod);
            index = std::make_shared<const PluginIndex>(index_profile_plugins(folder, refs));
        }
        // The index is a shared pointer to const data, so the page takes it over without copying
        // the index itself.
        return [profile_id, mods = std::move(mods), index](AppState& s, PageStates& p) mutable {
            apply_mods_scan_result(s, p, profile_id, std::move(mods));
            // apply_mods_scan_result returns nothing about a stale result, so the profile is
            // compared again here. Without this check the index of one profile could land beside
            // the scan of another. After a failed scan this stores null, which removes the former
            // index together with the former scan.
            if (p.mods.profile_key && *p.mods.profile_key == profile_id) p.mods.plugin_index = index;
        };
    });
}

void start_task_mods_updates(Jobs& jobs, const std::string& profile_id, std::shared_ptr<TsClient> ts,
                             std::vector<ModRef> mods, std::shared_ptr<CheckProgress> progress) {
    std::string key = fmt::format("mods:updates:{}", profile_id);
    start_profile_task(jobs, profile_id, key, [=]() mutable -> JobResult {
        // The callback and the job body share the lines and their mutex through shared pointers,
        // so both stay alive as long as any copy of the callback does.
        auto lines = std::make_shared<std::vector<std::string>>();
        auto lines_mutex = std::make_shared<std::mutex>();
        ProgressCallback cb = [progress, lines, lines_mutex](ProgressEvent ev) {
            if (auto* c = std::get_if<ProgressCount>(&ev)) {
                // The counters go straight to the shared progress object so that they can be read
                // while the check still runs. Relaxed order is enough because no other data is
                // published through them.
                progress->done.store(c->done, std::memory_order_relaxed);
                progress->total.store(c->total, std::memory_order_relaxed);
            } else if (auto* m = std::get_if<ProgressMessage>(&ev)) {
                // The lock lets the callback be called from several threads at once. Messages are
                // gathered here and reach the application log in the handler, since the job body
                // has no access to AppState.
                std::lock_guard lock(*lines_mutex);
                lines->push_back(m->text);
            }
        };
        // The cancel flag is made on the spot and kept nowhere else here, so this function offers
        // no way to cancel the check.
        Result<UpdateCheckResult> outcome = check_updates(*ts, mods, cb, make_cancel_flag());
        std::vector<std::string> collected;
        {
            std::lock_guard lock(*lines_mutex);
            // Copied under the lock, because a copy of the callback could still be adding lines.
            collected = *lines;
        }
        return [profile_id, outcome = std::move(outcome), collected = std::move(collected)](AppState& s,
                                                                                           PageStates& p) mutable {
            apply_mod_update_check(p, s, profile_id, std::move(outcome), collected);
        };
    });
}

void start_task_mods_detail(Jobs& jobs, std::shared_ptr<TsClient> ts, const std::string& ns, const std::string& name) {
    std::string key = fmt::format("mods:detail:{}-{}", ns, name);
    // The package detail and the version list are fetched one after the other and kept as separate
    // results, so a failure of one does not discard the other.
    start_task(jobs, key, [ts, ns, name, key]() -> JobResult {
        Result<PackageDetail> detail = fetch_package_detail(*ts, ns, name);
        Result<std::vector<VersionInfo>> versions = fetch_versions(*ts, ns, name);
        // The handler wants the bare mod key, so the 12 characters of "mods:detail:" are cut off.
        // "mods:detail:BepInEx-BepInExPack" becomes "BepInEx-BepInExPack", which is compared with
        // the key of the mod the panel shows.
        return [key = key.substr(std::string("mods:detail:").size()), detail = std::move(detail),
                versions = std::move(versions)](AppState&, PageStates& p) mutable {
            apply_mods_detail_result(p, key, std::move(detail), std::move(versions));
        };
    });
}

void start_task_mods_readme(Jobs& jobs, std::shared_ptr<TsClient> ts, std::string ns, std::string name,
                            std::string version, std::string identity) {
    // The identity serves twice: it makes the job key, and it travels with the result so that the
    // handler can tell whether the panel still waits for this text.
    std::string key = fmt::format("mods:readme:{}", identity);
    start_task(jobs, key, [=]() -> JobResult {
        Result<std::string> text = fetch_readme(*ts, ns, name, version);
        // Only fetched text is cleaned; an error is passed on unchanged, so the panel can show it
        // in place of the README.
        Result<std::string> cleaned = text.ok() ? Result<std::string>(clean_readme_markdown(text.value()))
                                                : Result<std::string>(std::move(text).error());
        return [identity, cleaned = std::move(cleaned)](AppState&, PageStates& p) mutable {
            apply_mods_readme_result(p, identity, std::move(cleaned));
        };
    });
}

Result<std::string> fetch_shown_changelog(const TsClient& ts, const std::string& ns, const std::string& name,
                                          const std::string& version, const std::optional<std::string>& installed) {
    // A failed fetch returns its error from here. It stays distinct from a package without a
    // changelog, which is a successful fetch holding no value.
    VORDA_TRY_ASSIGN(std::optional<std::string> text, fetch_changelog(ts, ns, name, version));
    if (!text) return std::string();
    // The part for the update is chosen from the raw text first and cleaned afterwards, so the
    // selection works on the changelog as it was fetched.
    return clean_readme_markdown(changelog_for_update(*text, installed, version));
}

void start_task_mods_changelog(Jobs& jobs, std::shared_ptr<TsClient> ts, std::string ns, std::string name,
                               std::string version, std::optional<std::string> installed, std::string identity) {
    std::string key = fmt::format("mods:changelog:{}", identity);
    start_task(jobs, key, [=]() -> JobResult {
        // Does the fetching, cutting and cleaning in one call, so the handler receives text that
        // is ready to show or an error.
        Result<std::string> shown = fetch_shown_changelog(*ts, ns, name, version, installed);
        return [identity, shown = std::move(shown)](AppState&, PageStates& p) mutable {
            apply_mods_changelog_result(p, identity, std::move(shown));
        };
    });
}

void start_task_mod_icon(Jobs& jobs, std::shared_ptr<TsClient> ts, const std::string& url) {
    start_task(jobs, fmt::format("icon:{}", url), [ts, url]() -> JobResult {
        // The lambda is called at once to give the slot a short life: it is held during the fetch
        // and goes out of scope before the result is packed for the handler.
        Result<std::filesystem::path> file = [&] {
            IconSlot slot = acquire_icon_slot();
            return fetch_package_icon(*ts, url);
        }();
        return [url, file = std::move(file)](AppState& s, PageStates&) mutable {
            apply_icon_result(s, url, std::move(file));
        };
    });
}

// ---- Operations ----

bool start_op_update_all(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile,
                         std::vector<std::pair<ModRef, std::string>> updates) {
    // Updates the mods one by one and goes on after a failure. With three updates of which the
    // second fails, `updated` holds two pairs and the error names the second mod.
    return start_operation(jobs, std::move(title),
                           [ts, profile, updates](const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
        UpdateAllOutcome out;
        out.profile_id = profile.id;
        std::vector<std::string> failures;
        bool stopped = false;
        // The new archives come several at once first; one that fails is
        // tried again, and told, by its own update below.
        {
            std::vector<ModRef> targets;
            // Each target is the installed mod's namespace and name with the new version, which is
            // the package that has to be downloaded.
            for (const auto& [mod, version] : updates) targets.push_back(new_mod_ref(mod.namespace_, mod.name, version));
            (void)download_packages(*ts, targets, progress, cancel);
        }
        for (const auto& [mod, version] : updates) {
            // Cancelling is checked between mods, so the mods already changed stay in `updated`
            // and are reported, and the remaining ones are left as they are.
            if (is_cancelled(cancel)) {
                stopped = true;
                break;
            }
            std::string msg = fill_placeholder(tr("Updating {name} ➡ {v}"), "{name}", mod.name);
            send_message(progress, fill_placeholder(msg, "{v}", version));
            Status st = change_mod_version(*ts, profile, mod, version, progress, cancel);
            // The pair keeps the mod as it was before the change, because the handler uses its key
            // to remove the update offer from the page.
            if (st.ok()) out.updated.emplace_back(mod, version);
            else failures.push_back(fmt::format("{}: {}", mod.name, st.error().full()));
        }
        // Failures are joined into one error and take precedence over the cancel text. "Cancelled"
        // is used only when the loop was stopped and no mod had failed before that.
        if (!failures.empty()) out.error = Error(fmt::format("{}", fmt::join(failures, "; ")));
        else if (stopped) out.error = Error("Cancelled");
        return [out = std::move(out)](AppState& s, PageStates& p) mutable { apply_update_all_result(s, p, std::move(out)); };
    });
}

bool start_op_version_pick(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile, ModRef mod,
                           std::string version, std::optional<std::string> latest) {
    return start_operation(jobs, std::move(title), [=](const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
        // Filled by position, so the order must follow the fields of VersionChangeOutcome. The
        // last two are the change error and the hold error, both empty at the start.
        VersionChangeOutcome out{profile.id, profile.name, mod, version, latest, std::nullopt, std::nullopt};
        Status st = change_mod_version(*ts, profile, mod, version, progress, cancel);
        // The hold is recorded only once the version has really changed. Its own failure goes to
        // hold_error, so the handler can still say that the change itself worked.
        if (!st.ok()) out.error = st.take_error();
        else record_version_hold(out);
        return [out = std::move(out)](AppState& s, PageStates& p) mutable { apply_mod_version_result(s, p, std::move(out)); };
    });
}

bool start_op_update_mod(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile, ModRef mod,
                         std::string version) {
    return start_operation(jobs, std::move(title), [=](const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
        // The target version is passed as the latest one too. It is therefore never older than
        // `latest`, so record_version_hold releases a hold instead of setting one.
        VersionChangeOutcome out{profile.id, profile.name, mod, version, version, std::nullopt, std::nullopt};
        Status st = change_mod_version(*ts, profile, mod, version, progress, cancel);
        if (!st.ok()) out.error = st.take_error();
        else record_version_hold(out);
        return [out = std::move(out)](AppState& s, PageStates& p) mutable { apply_update_mod_result(s, p, std::move(out)); };
    });
}

bool start_op_remove_mod(Jobs& jobs, std::string title, std::filesystem::path folder, ModRef mod) {
    // Progress and cancel are ignored, so a removal that has begun runs to its end.
    return start_operation(jobs, std::move(title), [=](const ProgressCallback&, const CancelFlag&) -> JobResult {
        Status st = uninstall_mod(folder, mod.key());
        std::optional<Error> err;
        if (!st.ok()) err = st.take_error();
        return [name = mod.name, err = std::move(err)](AppState& s, PageStates& p) mutable {
            apply_remove_mod_result(s, p, name, std::move(err));
        };
    });
}

bool start_op_toggle_mod(Jobs& jobs, std::string title, std::filesystem::path folder, ModRef mod, bool enable,
                         std::string warning) {
    // The warning is not used by the job; it is carried along for the status line that follows a
    // successful change. As with removal, cancelling has no effect once the job runs.
    return start_operation(jobs, std::move(title), [=](const ProgressCallback&, const CancelFlag&) -> JobResult {
        Status st = set_mod_enabled(folder, mod.key(), enable);
        std::optional<Error> err;
        if (!st.ok()) err = st.take_error();
        return [name = mod.name, enable, warning, err = std::move(err)](AppState& s, PageStates& p) mutable {
            apply_toggle_mod_result(s, p, name, enable, warning, std::move(err));
        };
    });
}

bool start_op_install_file(Jobs& jobs, std::string title, std::shared_ptr<TsClient> ts, Profile profile,
                           std::filesystem::path zip) {
    std::string id = profile.id;
    // Plans first and installs second. The profile id is passed separately because this operation
    // is started for a particular profile, unlike the other operations here, which use
    // start_operation.
    return start_profile_operation(jobs, id, std::move(title),
                                   [=](const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
        InstallFileOutcome out;
        out.profile_id = profile.id;
        send_step(progress, fmt::format("{}: {}", tr("Reading the mod's zip file"), path_display(zip)));
        ResolveContext ctx;
        ctx.progress = progress;
        ctx.cancel = cancel;
        // The context holds a plain pointer. The job's own shared pointer keeps the client alive
        // while the plan is made.
        ctx.client = ts.get();
        Result<LocalModPlan> plan = plan_local_mod_install(profile, zip, ctx);
        // When planning fails, `mod` stays empty. The handler relies on that to show the bare
        // error instead of an install summary.
        if (!plan.ok()) {
            out.result.error = std::move(plan).error();
        } else {
            // The mod and the planned packages are recorded before the installation, so the
            // message can name them even when installing fails halfway.
            out.mod = plan->zip.mod;
            out.planned = planned_packages(*plan);
            out.result = install_local_mod(*ts, profile, *plan, progress, cancel);
        }
        return [out = std::move(out)](AppState& s, PageStates& p) mutable {
            apply_install_file_result(s, p, std::move(out));
        };
    });
}

bool start_op_own_copy(Jobs& jobs, std::string title, AppConfig config, std::string new_name, std::string profile_id,
                       std::filesystem::path folder, bool gale, std::optional<std::string> gale_pack) {
    // The lambda is mutable because it works on its own copy of the configuration and may clear
    // gale_pack. The live AppState is touched only by the handler.
    return start_operation(jobs, std::move(title), [=](const ProgressCallback& progress, const CancelFlag& cancel) mutable -> JobResult {
        // A Gale profile is copied from its folder, any other one by its id in the configuration.
        Result<std::string> id = gale ? copy_profile(config, new_name, folder, progress, cancel)
                                      : copy_profile_by_id(config, profile_id, new_name, progress, cancel);
        if (!id.ok()) return error_result(std::move(id).error());
        // A version the copied files name already wins over the Gale list's.
        if (const Profile* made = config.find_profile(id.value()); made && made->bepinex_pack) gale_pack.reset();
        // The pack version given here is the one from the Gale list, or nothing if it was cleared
        // above. The record is stored inside the job, so the handler receives a profile that has
        // already been saved.
        auto outcome = store_made_profile(config, std::move(id), gale_pack);
        return [outcome = std::move(outcome)](AppState& s, PageStates& p) mutable {
            apply_own_copy_result(s, p, std::move(outcome));
        };
    });
}

void start_own_copy(AppState& s, Jobs& jobs, const Profile& profile, const std::string& title) {
    const bool gale = profile.kind.is_gale();
    // Stays empty for a profile that is not Gale's, when the Gale profiles are not loaded, or when
    // the list has no BepInExPack entry.
    std::optional<std::string> pack;
    if (gale && s.gale_profiles)
        if (auto g = find_gale_profile(profile, *s.gale_profiles))
            for (const auto& m : g->mods)
                if (m.namespace_ == "BepInEx" && m.name == "BepInExPack") pack = m.version;
    // A profile called "Main" gives "Main (copy)", with the word in the user's language.
    std::string name = fmt::format("{} ({})", profile.name, tr("copy"));
    // Asked before the operation starts, so no files are copied when the new record could not be
    // saved.
    if (!config_saveable_for_new_profile(s)) return;
    if (!start_op_own_copy(jobs, title, s.config, name, profile.id, profile.path, gale, pack))
        set_status(s, tr("Wait for the running operation to finish."));
}

// ---- Handlers ----

void apply_own_copy_result(AppState& s, PageStates&, Result<std::optional<Profile>> outcome) {
    // There are three outcomes: an error, a copy without a matching profile, and a finished
    // profile. The first two leave the profile list and the selection alone.
    if (!outcome.ok()) {
        set_error_string(s, std::string(tr(kFailedSavePrefix)) + outcome.error().full());
        return;
    }
    if (!outcome.value()) {
        set_error(s, tr("The copy was created, but it cannot be found among the profiles."));
        return;
    }
    // The name is copied out first, because the next call moves the profile away while its message
    // still needs the name.
    const std::string name = outcome.value()->name;
    add_saved_profile_and_select(
        s, std::move(*outcome.value()),
        fill_placeholder(tr("The copy is ready: {name}. You can edit the mods in it."), "{name}", name));
}

void apply_mods_scan_result(AppState& s, PageStates& p, const std::string& profile_id,
                            Result<std::vector<InstalledMod>> outcome) {
    ModsPageState& page = p.mods;
    // The user may have switched profile during the scan; this result would then describe another
    // folder.
    if (!page.profile_key || *page.profile_key != profile_id) return;
    // Counted for a failed scan as well, because that also changes what the page holds: the former
    // list is removed.
    ++page.scan_generation;
    if (outcome.ok()) {
        page.scan = std::move(outcome).value();
        page.scan_error.reset();
    } else {
        std::string text = outcome.error().full();
        push_log(s, fmt::format("{}: {}", tr("Scanning mods"), text));
        // The list and the error exclude each other, so a page with an error does not go on
        // showing mods from an earlier scan.
        page.scan.reset();
        page.scan_error = text;
    }
}

void apply_mod_update_check(PageStates& p, AppState& s, const std::string& profile_id,
                            Result<UpdateCheckResult> outcome, const std::vector<std::string>& log_lines,
                            std::chrono::steady_clock::time_point now) {
    // The log takes the messages before the profile is compared, so they are kept even when the
    // page has moved on and the result is dropped.
    for (const auto& line : log_lines) push_log(s, line);
    ModsPageState& page = p.mods;
    if (!page.profile_key || *page.profile_key != profile_id) return;
    if (!outcome.ok()) {
        std::string text = outcome.error().full();
        push_log(s, fmt::format("{}: {}", tr("Check for updates"), text));
        // A failed check leaves the earlier offers and the time of the last check in place and
        // only adds the error.
        page.check_error = text;
        return;
    }
    UpdateCheckResult& r = outcome.value();
    size_t failed = r.errors.size();
    // The part starts with its own comma and is empty without failures. Three updates and two
    // failures give "3 can be updated, 2 mods cannot be checked" in English; with no failures the
    // line ends after the first part.
    std::string failed_part = failed > 0 ? fmt::format(", {} {}", failed, tr("mods cannot be checked")) : "";
    std::string line = fill_placeholder(tr("Check for updates: {n} can be updated{failed}"), "{n}",
                                        std::to_string(r.updates.size()));
    push_log(s, fill_placeholder(line, "{failed}", failed_part));
    auto& latest = page.latest_versions.edit();
    // Cleared before it is filled, so a mod that no longer has an update loses its old offer.
    latest.clear();
    for (const auto& u : r.updates) latest[u.mod.key()] = u.latest;
    page.check_failed = failed;
    page.last_check = now;
    page.check_error.reset();
}

void apply_mods_detail_result(PageStates& p, const std::string& key, Result<PackageDetail> detail,
                              Result<std::vector<VersionInfo>> versions) {
    ModsPageState& page = p.mods;
    // The panel may have been closed or opened for another mod while the two requests ran.
    if (!page.details_mod || page.details_mod->key() != key) return;
    // The two halves are applied independently, so the version list can appear although the
    // description failed, and the other way round.
    if (detail.ok()) page.details = std::move(detail).value();
    else page.details_error = detail.error().full();
    if (versions.ok()) page.versions = std::move(versions).value();
    else page.versions_error = versions.error().full();
}

void apply_mods_readme_result(PageStates& p, const std::string& identity, Result<std::string> text) {
    ModsPageState& page = p.mods;
    if (!page.readme_for || *page.readme_for != identity) return;
    // Text and error go into the same field; the ReadmeError type is what tells the page that this
    // is a failure and not README text.
    if (text.ok()) page.readme = std::move(text).value();
    else page.readme = ReadmeError{text.error().full()};
}

void apply_mods_changelog_result(PageStates& p, const std::string& identity, Result<std::string> text) {
    ModsPageState& page = p.mods;
    if (!page.changelog_for || *page.changelog_for != identity) return;
    // An empty text is a valid result here and means that there is no changelog. Errors use
    // ReadmeError as for the README.
    if (text.ok()) page.changelog = std::move(text).value();
    else page.changelog = ReadmeError{text.error().full()};
}

void apply_install_file_result(AppState& s, PageStates& p, InstallFileOutcome outcome) {
    // Set before any return, because a failed installation may already have put some packages in
    // the profile. The Browse page's view of what is installed is marked out of date for the same
    // reason.
    p.mods.rescan = true;
    p.browse.installed_stale = true;
    if (!outcome.mod) {
        set_error_string(s, outcome.result.error ? outcome.result.error->full() : std::string());
        return;
    }
    // The same summary is built for success and failure; the error only decides whether it is
    // shown as an error or as a status.
    std::string msg = install_result_message(*outcome.mod, outcome.planned, outcome.result.outcomes, outcome.result.error);
    if (outcome.result.error) set_error_string(s, msg);
    else set_status_string(s, msg);
}

void apply_update_all_result(AppState& s, PageStates& p, UpdateAllOutcome outcome) {
    ModsPageState& page = p.mods;
    page.rescan = true;
    // The offers belong to the profile on the page, so they are removed only if that is the
    // profile that was updated.
    if (page.profile_key && *page.profile_key == outcome.profile_id)
        for (const auto& [m, v] : outcome.updated) drop_latest(page, m);
    // Looked for among the mods that were really updated, so a failed pack update does not change
    // the version recorded in the configuration.
    std::optional<std::string> pack;
    for (const auto& [m, v] : outcome.updated)
        if (is_bepinex_pack_entry(m)) pack = v;
    if (pack) {
        // The record is found by id and not through the page, so it is corrected even if the user
        // has opened another profile since.
        for (auto& pr : s.config.profiles)
            if (pr.id == outcome.profile_id) pr.bepinex_pack = pack;
        // A failed save and the update are one outcome: the line says both.
        save_settings(s);
    }
    std::string n = std::to_string(outcome.updated.size());
    // A partial success is shown as a status with the error text inside it; the error display is
    // kept for the case where nothing was updated.
    if (!outcome.error) {
        set_status_string(s, fill_placeholder(tr("All {n} mods updated."), "{n}", n));
    } else if (!outcome.updated.empty()) {
        std::string t = fill_placeholder(tr("{n} mod(s) updated; some failed: {e}"), "{n}", n);
        set_status_string(s, fill_placeholder(t, "{e}", outcome.error->full()));
    } else {
        set_error_string(s, outcome.error->full());
    }
}

void record_version_hold(VersionChangeOutcome& o) {
    // The hold has to name the version now installed, so the old reference is copied and given the
    // new version. Going from 1.2.0 to 1.1.0 with 1.2.0 as the latest holds the mod at 1.1.0.
    ModRef now = o.before;
    now.version = o.version;
    Status st = hold_after_version_change(o.profile_id, o.profile_name, now, o.latest);
    if (st.ok()) return;
    // Logged before the error is moved into the outcome, while its text is still there to read.
    log_line(fmt::format("Hold update failed: {}", st.error().full()));
    o.hold_error = st.take_error();
}

namespace {

// The job's change of holds.json, read back for the page (a read takes no
// lock); its error, when the file could not be written.
Status take_recorded_hold(ModsPageState& page, VersionChangeOutcome& o) {
    // Read back even when writing failed, so the page shows what the file holds and not what the
    // job meant to write.
    if (page.profile_key && *page.profile_key == o.profile_id) page.held.edit() = held_mods(o.profile_id);
    // Moves the error out of the outcome, so this should be called once for each result.
    if (o.hold_error) return std::move(*o.hold_error);
    return {};
}

// Translates the template, then fills in the name and both versions. A "{e}" in it is left for the
// caller to replace.
std::string arrow_text(std::string_view tmpl, const VersionChangeOutcome& o) {
    std::string t = fill_placeholder(tr(tmpl), "{name}", o.before.name);
    t = fill_placeholder(t, "{old}", o.before.version);
    return fill_placeholder(t, "{version}", o.version);
}

}  // namespace

void apply_mod_version_result(AppState& s, PageStates& p, VersionChangeOutcome outcome) {
    ModsPageState& page = p.mods;
    page.rescan = true;
    // The version did not change, so the update offer and the holds on the page are left as they
    // are.
    if (outcome.error) {
        set_error_string(s, outcome.error->full());
        return;
    }
    Status hold = take_recorded_hold(page, outcome);
    drop_latest(page, outcome.before);
    if (!hold.ok()) {
        // The version changed; the hold that should keep it there did not.
        bool held = outcome.latest && is_newer_version(outcome.version, *outcome.latest);
        // is_newer_version is true when its second argument is the newer one. With 2.0.0 as the
        // latest, going from 1.0.0 to 1.5.0 is held and newer, so the text says updated; from
        // 1.5.0 to 1.0.0 it says rolled back; choosing 2.0.0, or having no latest version, means a
        // hold was to be released.
        bool newer = is_newer_version(outcome.before.version, outcome.version);
        std::string t =
            !held   ? arrow_text("{name}: {old} ➡ {version}, but its hold could not be released: {e}", outcome)
            : newer ? arrow_text("{name} updated: {old} ➡ {version}, but the hold could not be saved: {e}", outcome)
                    : arrow_text("{name} rolled back: {old} ➡ {version}, but the hold could not be saved: {e}", outcome);
        set_error_string(s, fill_placeholder(t, "{e}", hold.error().full()));
        return;
    }
    set_status_string(s, version_change_text(outcome.before.name, outcome.before.version, outcome.version, outcome.latest));
}

void apply_update_mod_result(AppState& s, PageStates& p, VersionChangeOutcome outcome) {
    ModsPageState& page = p.mods;
    page.rescan = true;
    if (outcome.error) {
        set_error_string(s, outcome.error->full());
        return;
    }
    if (page.profile_key && *page.profile_key == outcome.profile_id) drop_latest(page, outcome.before);
    Status hold = take_recorded_hold(page, outcome);
    // The configuration keeps the BepInEx pack's version for each profile, so updating the pack
    // itself must change that record too. This happens even when the hold failed, because the new
    // version is installed either way.
    if (is_bepinex_pack_entry(outcome.before)) {
        for (auto& pr : s.config.profiles)
            if (pr.id == outcome.profile_id) pr.bepinex_pack = outcome.version;
        save_settings(s);
    }
    if (!hold.ok()) {
        // Speaks only of releasing, since start_op_update_mod installs the version it also gives
        // as the latest.
        std::string t = arrow_text("{name} updated: {old} ➡ {version}, but its hold could not be released: {e}", outcome);
        set_error_string(s, fill_placeholder(t, "{e}", hold.error().full()));
        return;
    }
    set_status_string(s, arrow_text("{name} updated: {old} ➡ {version}", outcome));
}

void apply_remove_mod_result(AppState& s, PageStates& p, const std::string& name, std::optional<Error> error) {
    // Set on failure too, because a removal that stopped partway may have changed the folder.
    p.mods.rescan = true;
    if (error) set_error_string(s, error->full());
    else set_status_string(s, fill_placeholder(tr("{name} removed."), "{name}", name));
}

void apply_toggle_mod_result(AppState& s, PageStates& p, const std::string& name, bool enabled,
                             const std::string& warning, std::optional<Error> error) {
    p.mods.rescan = true;
    // The warning follows the full stop directly, so a caller that passes one must include the
    // leading space. An empty warning leaves just the sentence.
    if (error) set_error_string(s, error->full());
    else set_status_string(s, fmt::format("{} {}.{}", name, tr(enabled ? "enabled" : "disabled"), warning));
}

IconFailures& icon_failures() {
    // Created on the first call and shared by the whole process. The language makes that creation
    // thread-safe, but access to the map still needs the mutex inside the object.
    static IconFailures icons;
    return icons;
}

void apply_icon_result(AppState& s, const std::string& url, Result<std::filesystem::path> outcome,
                       std::chrono::steady_clock::time_point now) {
    if (!outcome.ok()) {
        log_line(fmt::format("Ikon: {}", outcome.error().full()));
        {
            std::lock_guard lock(icon_failures().mutex);
            // Keeps the time of the latest failure for this address; a repeated failure overwrites
            // the earlier time.
            icon_failures().at[url] = now;
        }
        s.icon_states[url] = IconFailed{};
        return;
    }
    {
        std::lock_guard lock(icon_failures().mutex);
        // A success forgets the earlier failure. Erasing an address that never failed does
        // nothing.
        icon_failures().at.erase(url);
    }
    s.icon_states[url] = IconReady{std::move(outcome).value()};
}

}  // namespace vorda
