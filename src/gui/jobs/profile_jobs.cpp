/*
 * Moves the slow work of profiles, launching, snapshots, self-update and the debug page onto job
 * threads and brings the results back. A body works on the copies captured by its starter and
 * returns a function, which then changes AppState and PageStates. Handlers that need a profile's
 * record look it up again by id, since the list may have changed while the job ran. Imports and
 * copies save their record inside the job and the handler then adopts it into the window's lists,
 * while creating and deleting change the window's config first and take the change back when the
 * save fails.
 */
#include "gui/jobs/profile_jobs.hpp"

#include <thread>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/maintenance.hpp"
#include "gui/debug/debug_state.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "lib/applog.hpp"
#include "lib/autostart.hpp"
#include "config/config_edit.hpp"
#include "lib/fsutil.hpp"
#include "lib/pathutil.hpp"
#include "lib/state_file.hpp"
#include "lib/i18n.hpp"
#include "lib/paths.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "mods/mods.hpp"
#include "profiles/folders.hpp"
#include "profiles/profile_copy.hpp"
#include "profiles/profiles.hpp"
#include "ts/client.hpp"

namespace fs = std::filesystem;

namespace vorda {

namespace {

// The pointer goes into the profile vector, so it holds only until a profile is next added or
// erased. Null means that the id is no longer listed, which a handler must expect after a job.
Profile* live_profile(AppState& s, const std::string& id) {
    for (auto& p : s.config.profiles)
        if (p.id == id) return &p;
    return nullptr;
}

// Callers pass the English text of the prefix; it is translated here and must not be translated
// before.
void set_prefixed_error(AppState& s, std::string_view prefix, const Error& e) {
    set_error_string(s, fmt::format("{}: {}", tr(prefix), e.full()));
}

// These containers are keyed by profile id, so a profile that leaves the list has to be taken out
// of each, or its entries would stay behind under an id that no longer exists.
void drop_profile_caches(AppState& s, ProfilesPageState& page, const std::string& id) {
    s.update_available.erase(id);
    s.pack_status.erase(id);
    page.mod_counts.erase(id);
    page.launch_options.erase(id);
}

// Returns as soon as xdg-open has been started. An error therefore means that it could not be
// started; how it ends is not reported to the caller.
Status spawn_opener(std::string argument) {
    SpawnOptions opts;
    opts.program = "xdg-open";
    opts.args.push_back(std::move(argument));
    auto child = spawn(opts);
    if (!child.ok()) return std::move(child).error();
    try {
        // The wait has a detached thread of its own so that the caller is not held up until the
        // child ends. Starting a thread can throw, but the opener is already running by then, so
        // that does not count as a failure.
        std::thread(wait_for_child, std::move(child).value()).detach();
    } catch (...) {
        // Without a waiter the child is reaped when this program ends.
    }
    return {};
}

}  // namespace

// ---- Launch ---------------------------------------------------------------------

void start_task_launch_preflight(Jobs& jobs, Profile profile, fs::path game_dir, bool vanilla) {
    // Taken when the check is asked for, not when the body runs. apply_launch_check_result
    // compares it with the time of the profile's last change, and a change made while the task
    // waits or works must count as the newer one.
    auto requested = monotonic_now();
    start_task(jobs, "launch:preflight",
               [profile = std::move(profile), game_dir = std::move(game_dir), vanilla, requested]() -> JobResult {
        LaunchCheckResult r;
        r.requested = requested;
        r.profile_id = profile.id;
        r.game_dir = game_dir;
        r.vanilla = vanilla;
        r.issues = launch_preflight(profile, game_dir, vanilla);
        // The modpack state is an extra to the issues: when it cannot be read, or there is none,
        // pack_status stays null and the launch check is still delivered without an error.
        if (wants_pack_check(profile, vanilla)) {
            // The cancel flag is made on the spot and kept by nobody else, so the window cannot
            // stop this check.
            auto state = check_pack_update(profile, no_progress(), make_cancel_flag());
            if (state.ok() && state.value()) r.pack_status = std::make_shared<const RemoteState>(std::move(*state.value()));
        }
        return [r = std::move(r)](AppState& s, PageStates& pages) mutable { apply_launch_check_result(s, pages, std::move(r)); };
    });
}

bool start_op_launch(Jobs& jobs, std::string title, Profile profile, fs::path game_dir, bool vanilla) {
    return start_operation(jobs, std::move(title),
                           [profile = std::move(profile), game_dir = std::move(game_dir), vanilla](
                               const ProgressCallback& progress, const CancelFlag&) -> JobResult {
                               // The operation's cancel flag is not passed on: once begun, the
                               // launch runs until launch_game returns.
                               Status st = launch_game(profile, game_dir, vanilla, progress);
                               return [st = std::move(st)](AppState& s, PageStates& pages) mutable {
                                   apply_launch_result(s, pages, std::move(st));
                               };
                           });
}

void apply_launch_check_result(AppState& s, PageStates& pages, LaunchCheckResult result) {
    // A modpack state read before the profile last changed (an update, a
    // rollback) is out of date: neither cached nor used for the warning.
    auto changed = s.profile_changed_at.find(result.profile_id);
    // Equal times count as out of date. With a check requested at 100, a change at 100 or 130
    // drops the modpack state and a change at 90 keeps it. Only that part is dropped; the issues
    // still reach the page.
    if (changed != s.profile_changed_at.end() && changed->second >= result.requested) result.pack_status.reset();
    if (result.pack_status) {
        s.pack_status[result.profile_id] = result.pack_status;
        // The mark follows the plan both ways: a plan without work also removes the mark that an
        // earlier check left.
        if (result.pack_status->plan.has_work())
            s.update_available.insert(result.profile_id);
        else
            s.update_available.erase(result.profile_id);
    }
    // This moves the whole result away, so the caching above has to come first. The cached state
    // and the one in pending_check are the same shared object.
    pages.launch.pending_check = std::move(result);
}

void apply_launch_result(AppState& s, PageStates& pages, Status outcome) {
    // Done before the outcome is looked at, so a failed launch triggers it too. There may be no
    // watcher.
    if (pages.launch.watcher) pages.launch.watcher->look_now();
    if (outcome.ok())
        set_status(s, tr("Steam is starting the game…"));
    else
        set_error_string(s, outcome.error().full());
}

// ---- Profiles -------------------------------------------------------------------

void start_task_profile_mod_count(Jobs& jobs, std::string profile_id, fs::path folder) {
    // Built while profile_id still holds its text, since the capture below moves it away.
    std::string key = "modcount:" + profile_id;
    start_task(jobs, std::move(key), [id = std::move(profile_id), folder = std::move(folder)]() -> JobResult {
        // Stays empty when the scan fails, which keeps an unreadable folder apart from one with 0
        // mods.
        std::optional<uint64_t> count;
        if (auto scanned = scan_installed_mods(folder); scanned.ok()) count = scanned->size();
        return [id, count](AppState&, PageStates& pages) { apply_mod_count_result(pages, id, count); };
    });
}

void apply_mod_count_result(PageStates& pages, const std::string& profile_id, std::optional<uint64_t> count) {
    // An empty count is stored as well: an entry without a number means that counting was tried
    // and failed, while no entry means that there is no result yet.
    pages.profiles.mod_counts[profile_id] = count;
}

bool start_op_profile_create(Jobs& jobs, std::string title, Profile profile, std::shared_ptr<TsClient> ts) {
    return start_operation(jobs, std::move(title),
                           [profile = std::move(profile), ts = std::move(ts)](const ProgressCallback& progress,
                                                                              const CancelFlag& cancel) -> JobResult {
                               // A missing client is turned into the same kind of error as a
                               // failed install, so the handler has one failure path. The profile
                               // itself exists already and is kept in both cases.
                               Result<std::string> version = ts ? install_latest_bepinex_pack(*ts, profile, progress, cancel)
                                                                : Result<std::string>(format_error("No Thunderstore client"));
                               return [id = profile.id, version = std::move(version)](AppState& s, PageStates& pages) mutable {
                                   apply_profile_create_result(s, pages, id, std::move(version));
                               };
                           });
}

void apply_profile_create_result(AppState& s, PageStates& pages, const std::string& profile_id, Result<std::string> version) {
    // Forgotten before the outcome is checked, because an install that failed part-way may have
    // changed the folder too.
    pages.profiles.mod_counts.erase(profile_id);
    if (!version.ok()) {
        set_prefixed_error(s, "The profile is ready, but installing BepInEx failed", version.error());
        return;
    }
    // A profile that is no longer listed has no record to fill in; the save and the status line
    // follow all the same.
    if (Profile* p = live_profile(s, profile_id)) p->bepinex_pack = version.value();
    save_settings(s);
    set_status_string(s, fill_placeholder(tr("The profile is ready (BepInExPack {v})."), "{v}", version.value()));
}

// Runs on the job thread and ends in one of three ways: an error when making or saving the profile
// failed, an empty optional when the id is not in config, or the stored record. The id comes as a
// Result so that callers can pass the outcome of a copy straight in.
Result<std::optional<Profile>> store_made_profile(AppConfig& config, Result<std::string> id,
                                                  const std::optional<std::string>& bepinex_version) {
    if (!id.ok()) return std::move(id).error();
    Profile* found = config.find_profile(id.value());
    if (!found) return std::optional<Profile>();
    // Without a version the record keeps the value it already had.
    if (bepinex_version) found->bepinex_pack = bepinex_version;
    // A separate copy, because the edit below works on another AppConfig, the one that
    // edit_config_file hands to it, and because the same record is returned to the caller at the
    // end.
    Profile made = *found;
    ConfigEditOptions options;
    options.whole_copy = &config;
    auto saved = edit_config_file(
        [&](AppConfig& c) -> Status {
            // Erased before it is appended, so the id is listed once even if the edited config
            // already holds a record with it.
            std::erase_if(c.profiles, [&](const Profile& p) { return p.id == made.id; });
            c.profiles.push_back(made);
            return {};
        },
        options);
    if (!saved.ok()) {
        // Without a saved record nothing would list the new folder, so it is deleted again. Both
        // conditions must hold: a profile of another kind, or one outside VORDA's own profiles
        // folder, keeps its files.
        if (made.kind.is_managed() && path_is_below(made.path, profiles_folder())) {
            // A failed clean-up is only logged. The caller gets the error of the save, which is
            // the reason why there is no profile.
            if (Status removed = remove_file_or_tree(made.path); !removed.ok())
                log_line(context_cannot_delete(std::move(removed).error(), made.path).full());
        }
        return std::move(saved).error();
    }
    return std::optional<Profile>(std::move(made));
}

bool config_saveable_for_new_profile(AppState& s) {
    // A problem found when the config was loaded settles the answer without touching the file.
    // Otherwise the file is checked now, with the lock wait meant for the drawing thread, since
    // the window stands still meanwhile. Asking before any folder is made means that a refusal
    // leaves nothing to undo.
    Status st = s.config.load_problem ? Status(config_unusable_error(*s.config.load_problem))
                                      : check_config_saveable(kDrawingThreadLockWait);
    if (st.ok()) return true;
    // A busy file gets a message of its own, which says that nothing was changed; other errors
    // show their full text.
    std::string text = is_state_file_busy(st.error()) ? tr_owned(kConfigBusyNothingChangedMessage) : st.error().full();
    set_error_string(s, std::string(tr(kFailedSavePrefix)) + text);
    return false;
}

bool start_op_profile_import(Jobs& jobs, std::string title, AppConfig config, std::string name, fs::path source,
                             std::optional<std::string> bepinex_version) {
    return start_operation(
        jobs, std::move(title),
        [config = std::move(config), name = std::move(name), source = std::move(source),
         version = std::move(bepinex_version)](const ProgressCallback& progress, const CancelFlag& cancel) mutable -> JobResult {
            // The copy runs first, as an argument, and lists the new profile in this same config,
            // where store_made_profile then finds it by id. If the copy fails or is cancelled, its
            // error passes through and nothing is saved.
            auto outcome = store_made_profile(config, copy_profile(config, name, source, progress, cancel), version);
            return [outcome = std::move(outcome)](AppState& s, PageStates&) mutable {
                apply_profile_import_result(s, std::move(outcome));
            };
        });
}

void apply_profile_import_result(AppState& s, Result<std::optional<Profile>> outcome) {
    if (!outcome.ok()) {
        set_prefixed_error(s, "Import failed", outcome.error());
        return;
    }
    // An empty optional is neither a success nor an error: no profile is selected and the status
    // line stays as it was.
    if (!outcome.value()) return;
    add_saved_profile_and_select(s, std::move(*outcome.value()), tr("The import is done."));
}

bool start_op_profile_copy(Jobs& jobs, std::string title, AppConfig config, std::string source_id, std::string name) {
    return start_operation(
        jobs, std::move(title),
        [config = std::move(config), source_id = std::move(source_id), name = std::move(name)](
            const ProgressCallback& progress, const CancelFlag& cancel) mutable -> JobResult {
            // No BepInEx version is given, so the new record keeps the one it got from
            // copy_profile_by_id.
            auto outcome =
                store_made_profile(config, copy_profile_by_id(config, source_id, name, progress, cancel), std::nullopt);
            return [outcome = std::move(outcome)](AppState& s, PageStates&) mutable {
                apply_profile_copy_result(s, std::move(outcome));
            };
        });
}

void apply_profile_copy_result(AppState& s, Result<std::optional<Profile>> outcome) {
    if (!outcome.ok()) {
        set_prefixed_error(s, "Copying failed", outcome.error());
        return;
    }
    if (!outcome.value()) return;
    add_saved_profile_and_select(s, std::move(*outcome.value()), tr("The copy is ready."));
}

void adopt_saved_profile(AppState& s, Profile profile) {
    const std::string id = profile.id;
    // Its record is in config.json already: in the copy the window saves
    // against too, so that no save of the window takes it out again.
    std::erase_if(s.config_base.profiles, [&](const Profile& p) { return p.id == id; });
    s.config_base.profiles.push_back(profile);
    // The window's list takes the record only when the id is missing, so a record that is already
    // there is neither doubled nor overwritten. In config_base above it is replaced outright. The
    // move comes last because the line above still needs the whole profile.
    if (!live_profile(s, id)) s.config.profiles.push_back(std::move(profile));
}

void add_saved_profile_and_select(AppState& s, Profile profile, std::string_view status) {
    // Copied out first, since the profile is moved away on the next line and the switch needs the
    // id after that.
    std::string id = profile.id;
    adopt_saved_profile(s, std::move(profile));
    switch_profile(s, id);
    set_status(s, status);
}

bool create_new_profile(AppState& s, std::string_view name, const std::function<void(Profile&)>& fill) {
    if (!config_saveable_for_new_profile(s)) return false;
    // The state to go back to, so it has to be copied before create_profile adds its record.
    AppConfig before = s.config;
    auto id = create_profile(s.config, name);
    if (!id.ok()) {
        set_error_string(s, id.error().full());
        return false;
    }
    // Runs before the save, so what it sets is stored together with the new record in a single
    // write. It must leave the record in the list and its id alone, because both are used again
    // below.
    if (fill) fill(*s.config.find_profile(id.value()));
    // Remembered before the save: when that fails, the config is put back to its earlier state,
    // and the record that knew the folder is gone.
    const fs::path made = s.config.find_profile(id.value())->path;
    if (!save_or_take_back(s, std::move(before))) {
        // Not listed in config.json: neither in the window nor on the disk.
        if (Status removed = remove_file_or_tree(made); !removed.ok())
            log_line(context_cannot_delete(std::move(removed).error(), made).full());
        return false;
    }
    switch_profile(s, id.value());
    return true;
}

bool start_op_profile_delete(Jobs& jobs, std::string title, AppState& s, ProfilesPageState& page,
                             const std::string& profile_id) {
    // Asked at the start and not left to start_operation, because the record is removed and saved
    // before the job begins. A refusal at that point would leave the folder on the disk without
    // its record.
    if (jobs.operation) {
        set_error(s, tr(kAnotherOperationRunning));
        return false;
    }
    Profile* p = live_profile(s, profile_id);
    if (!p) return false;
    // Copied now, because p points into the list and its record is erased below, while the handler
    // still needs the name for its message.
    std::string name = p->name;
    // The folder is checked and locked first, the record goes next, the files
    // last (in the job): a failed save deletes nothing, and a failed deletion
    // says that the folder remains without its record.
    auto deletion = begin_profile_folder_deletion(*p);
    if (!deletion.ok()) {
        set_prefixed_error(s, "Delete failed", deletion.error());
        return false;
    }
    // Kept for save_or_take_back. The false in the next call limits it to the list; the files are
    // left to the job.
    AppConfig before = s.config;
    (void)delete_profile_files(s.config, profile_id, false);
    if (!save_or_take_back(s, std::move(before))) return false;
    // Only after the save has succeeded, since a record that was taken back still needs its cached
    // entries.
    drop_profile_caches(s, page, profile_id);
    // Held through a shared pointer, so a copy of the job body refers to the same begun deletion.
    // The body moves it out, so it is good for a single run.
    auto shared = std::make_shared<ProfileFolderDeletion>(std::move(deletion).value());
    return start_operation(jobs, std::move(title),
                           [shared, name](const ProgressCallback&, const CancelFlag&) mutable -> JobResult {
                               Status st = finish_profile_folder_deletion(std::move(*shared));
                               return [name, st = std::move(st)](AppState& s, PageStates&) mutable {
                                   apply_profile_delete_result(s, name, std::move(st));
                               };
                           });
}

void apply_profile_delete_result(AppState& s, const std::string& name, Status outcome) {
    if (!outcome.ok()) {
        // The list was saved without the profile before the job started, so a failure here only
        // concerns the folder. The profile is not put back.
        set_error_string(s, fmt::format("{}: {}", tr(kRemovedButFolderRemains), outcome.error().full()));
        return;
    }
    set_status_string(s, fill_placeholder(tr("“{name}” deleted, together with its files."), "{name}", name));
}

void remove_profile_from_list(AppState& s, ProfilesPageState& page, const std::string& profile_id) {
    std::string name;
    // Read before the record is erased. An unknown id leaves the name empty and is left to the
    // call below to answer.
    if (Profile* p = live_profile(s, profile_id)) name = p->name;
    // The false keeps the files on the disk and takes out only the record, which is why no job is
    // needed here.
    auto r = delete_profile_files(s.config, profile_id, false);
    if (!r.ok()) {
        set_error_string(s, r.error().full());
        return;
    }
    drop_profile_caches(s, page, profile_id);
    save_settings(s);
    set_status_string(s, fill_placeholder(tr("“{name}” removed from the list."), "{name}", name));
}

bool start_op_add_folder(Jobs& jobs, std::string title, fs::path folder, std::string name) {
    return start_operation(jobs, std::move(title),
                           [folder = std::move(folder), name = std::move(name)](const ProgressCallback&,
                                                                               const CancelFlag&) -> JobResult {
                               // Only the Gale profiles are read on the job thread. Adding the
                               // folder changes the window's config, so that part waits for the
                               // handler.
                               auto gale = read_gale_profiles(gale_dir());
                               return [folder, name, gale = std::move(gale)](AppState& s, PageStates& pages) mutable {
                                   apply_add_folder_result(s, pages, folder, name, std::move(gale));
                               };
                           });
}

void apply_add_folder_result(AppState& s, PageStates& pages, const fs::path& folder, const std::string& name,
                             Result<std::vector<GaleProfile>> gale) {
    std::vector<GaleProfile> list;
    // An unreadable Gale list does not stop the addition. It is logged and the folder is added
    // against an empty list, so it cannot be matched with a Gale profile this time.
    if (!gale.ok())
        push_log(s, fmt::format("{}: {}", tr("Gale profiles"), gale.error().full()));
    else
        list = std::move(gale).value();
    // What was known has to be noted before add_profile_folder, which may add a record or change
    // the kind of an existing one. The pointer goes into the list, so it is reduced to two flags
    // and not used afterwards.
    const Profile* before = configured_profile_at(s.config.profiles, folder);
    bool known = before != nullptr;
    bool known_gale = known && before->kind.is_gale();
    auto id = add_profile_folder(s.config, name, folder, list);
    if (!id.ok()) {
        set_error_string(s, id.error().full());
        // Puts the folder and the name back into the form for another try, unless a folder has
        // been entered there in the meantime.
        if (!pages.profiles.add_folder_path) {
            pages.profiles.add_folder_path = folder;
            pages.profiles.name_text = name;
        }
        return;
    }
    save_settings(s);
    switch_profile(s, id.value());
    Profile* p = live_profile(s, id.value());
    if (!p) return;
    std::string text;
    // Compares the kind before and after. Listed as another kind and now Gale gives the first
    // text, a new Gale folder the second, a new ordinary folder the third. Everything else was
    // listed before and gets the last one.
    if (p->kind.is_gale() && known && !known_gale)
        text = "“{name}” is the folder of a Gale profile, so from now on it is read-only.";
    else if (p->kind.is_gale() && !known)
        text = "This is the folder of a Gale profile, so it was added as a read-only profile: “{name}”.";
    else if (!p->kind.is_gale() && !known)
        text = "The folder was added as a profile.";
    else
        text = "This folder is already among your profiles: “{name}”.";
    // The lookup uses the English text with its placeholder still in it, so the name is filled in
    // only after the translation. The text without a placeholder passes through the same call.
    set_status_string(s, fill_placeholder(tr(text), "{name}", p->name));
}

bool start_op_snapshot_take(Jobs& jobs, std::string title, Profile profile, std::string label) {
    return start_operation(jobs, std::move(title),
                           [profile = std::move(profile), label = std::move(label)](const ProgressCallback& progress,
                                                                                   const CancelFlag& cancel) -> JobResult {
                               auto snap = take_snapshot(snapshots_dir(profile.id), profile, label, false, progress, cancel);
                               return [snap = std::move(snap)](AppState& s, PageStates& pages) mutable {
                                   apply_snapshot_taken(s, pages, std::move(snap));
                               };
                           });
}

void apply_snapshot_taken(AppState& s, PageStates& pages, Result<Snapshot> outcome) {
    // Dropped on failure too, so that the page does not go on showing a list from before the
    // attempt.
    pages.profiles.snapshots.reset();
    if (!outcome.ok()) {
        set_error_string(s, outcome.error().full());
        return;
    }
    set_status_string(s, fill_placeholder(tr("Snapshot taken ({n} files)."), "{n}", std::to_string(outcome->files)));
}

bool start_op_snapshot_restore(Jobs& jobs, std::string title, Profile profile, Snapshot snapshot) {
    return start_operation(jobs, std::move(title),
                           [profile = std::move(profile), snapshot = std::move(snapshot)](
                               const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
                               auto r = restore_snapshot(snapshots_dir(profile.id), profile, snapshot, progress, cancel);
                               return [id = profile.id, snapshot, r = std::move(r)](AppState& s, PageStates& pages) mutable {
                                   apply_snapshot_restored(s, pages, id, snapshot, std::move(r));
                               };
                           });
}

void apply_snapshot_restored(AppState& s, PageStates& pages, const std::string& profile_id,
                             const Snapshot& restored, Result<std::optional<Snapshot>> outcome) {
    // All three resets come before the outcome is checked: a restore that failed or was cancelled
    // part-way may already have changed files, and then the old snapshot list, mod scan and caches
    // no longer fit the folder.
    pages.profiles.snapshots.reset();
    pages.mods.rescan = true;
    forget_profile_caches(s, profile_id);
    if (!outcome.ok()) {
        set_error_string(s, outcome.error().full());
        return;
    }
    // An empty optional is a success in which nothing had to be restored. A value is the snapshot
    // taken of the state before, which the last message tells the user about.
    if (!outcome.value()) {
        set_status_string(s, nothing_to_restore_text(restored));
        return;
    }
    set_status(s, tr("Snapshot restored. The state before it was saved as a snapshot too."));
}

// ---- Self-update ------------------------------------------------------------------

void parse_update_repo(Jobs& jobs, const AppState& s) {
    // Worked out here, on the live settings and profiles, so the job gets only the finished source
    // and never reads the window's state.
    auto source = update_source_from_setting(s.config.settings.update_repo, s.config.profiles);
    start_task(jobs, "selfupdate", [source = std::move(source)]() mutable -> JobResult {
        // A setting that gives no source is sent through the task as well, so its error reaches
        // the page and the log the same way as a failed check.
        Result<SelfUpdateOutcome> outcome =
            source.ok() ? check_self_update(source.value(), kProgramVersion)
                        : Result<SelfUpdateOutcome>(std::move(source).error());
        return [outcome = std::move(outcome)](AppState& s, PageStates& pages) mutable {
            apply_self_update_result(s, pages, std::move(outcome));
        };
    });
}

void apply_self_update_result(AppState& s, PageStates& pages, Result<SelfUpdateOutcome> outcome) {
    if (!outcome.ok()) {
        std::string text = outcome.error().full();
        push_log(s, fmt::format("Checking for a VORDA update: {}", text));
        // The failure goes to the log and the settings page, without an error line in the window.
        // The notice of a release found earlier stays, since a failed check says nothing about it.
        pages.settings.self_update = SelfUpdateFailed{text};
        return;
    }
    // Any outcome other than a notice clears the one from an earlier check. The notice is copied
    // and not moved, because status_of reads the whole outcome afterwards.
    if (const auto* notice = std::get_if<ReleaseNotice>(&outcome.value())) {
        push_log(s, fmt::format("New VORDA version: {}", notice->version));
        pages.update.new_release = *notice;
    } else {
        pages.update.new_release.reset();
    }
    pages.settings.self_update = status_of(outcome.value());
}

// ---- Debug page -------------------------------------------------------------------

void reset_debug_page(DebugPageState& page, const std::string& profile_id) {
    // Drops everything kept for the previous profile, and the id with it, so the id has to be set
    // after this line.
    page = DebugPageState{};
    page.profile_id = profile_id;
}

void start_debug_info(DebugPageState& page, Jobs& jobs, const Profile& profile, const std::optional<fs::path>& game_dir) {
    // The new number makes this the current request. It is captured by the body and compared in
    // apply_debug_info_result, so an answer still on its way from the request before is ignored.
    page.info_request += 1;
    page.info_loading = true;
    page.info_failed = false;
    page.refresh = false;
    page.info_started = std::chrono::steady_clock::now();
    uint64_t request = page.info_request;
    // With the number in it, each request of a profile gets a key of its own and is not mistaken
    // for the one before.
    std::string key = fmt::format("debug-info:{}:{}", profile.id, request);
    start_profile_task(jobs, profile.id, std::move(key), [profile, game_dir, request]() -> JobResult {
        DebugSystemInfo info = read_debug_system_info(profile, game_dir, std::chrono::steady_clock::now());
        return [request, info = std::move(info)](AppState&, PageStates& pages) mutable {
            apply_debug_info_result(pages, request, std::move(info));
        };
    });
}

void apply_debug_info_result(PageStates& pages, uint64_t request, DebugSystemInfo info) {
    DebugPageState& page = pages.debug;
    // A late answer is dropped whole. With info_request at 3, the answer to request 2 changes
    // nothing and the loading mark stays until answer 3 arrives.
    if (request != page.info_request) return;
    page.info = std::move(info);
    page.info_loading = false;
    page.info_started.reset();
}

void start_task_debug_log_tail(Jobs& jobs, const std::string& profile_id, fs::path path, std::string label) {
    // Built before the path is moved into the body below.
    std::string key = fmt::format("debug-tail:{}:{}", profile_id, path_display(path));
    start_profile_task(jobs, profile_id, std::move(key), [path = std::move(path), label = std::move(label)]() -> JobResult {
        DebugLogTail tail;
        tail.label = label;
        // A read error becomes part of the tail itself, so it is kept under the label of the log
        // it belongs to and no error line is set.
        auto lines = read_log_tail(path, 200);
        if (lines.ok())
            tail.lines = std::move(lines).value();
        else
            tail.error = lines.error().full();
        return [tail = std::move(tail)](AppState&, PageStates& pages) mutable { pages.debug.log_tail = std::move(tail); };
    });
}

bool start_op_verify(Jobs& jobs, std::string title, Profile profile) {
    // Copied into a variable of its own, because the order in which arguments are evaluated is not
    // fixed: the capture could move the profile away before its id was read.
    std::string id = profile.id;
    return start_profile_operation(jobs, std::move(id), std::move(title),
                                   [profile = std::move(profile)](const ProgressCallback& progress,
                                                                  const CancelFlag& cancel) -> JobResult {
                                       auto report = verify_against_pack(profile, progress, cancel);
                                       return [report = std::move(report)](AppState& s, PageStates& pages) mutable {
                                           // A check that failed or was cancelled leaves the
                                           // report of the previous one on the page.
                                           if (!report.ok()) {
                                               set_error_string(s, report.error().full());
                                               return;
                                           }
                                           // Logged first, because the next line moves the report
                                           // into the page.
                                           push_log(s, fmt::format("{}: {}", tr("Verify"), verify_summary_text(report.value())));
                                           pages.debug.verify = std::move(report).value();
                                       };
                                   });
}

// Reads the modpack's state and applies its plan when there is work to do. A failure before the
// owner's files were kept becomes a plain error; one after that stays a value with its text in
// failure, so that the snapshot can be named to the user.
bool start_op_fetch_pack(Jobs& jobs, std::string title, Profile profile, bool reinstall) {
    return start_operation(
        jobs, std::move(title),
        [profile = std::move(profile), reinstall](const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
            auto state = reinstall ? fetch_pack_for_update(profile, progress, cancel)
                                   : check_pack_update(profile, progress, cancel);
            // Starts as a success with nothing set. The branches below either fill it in or
            // replace it with an error.
            Result<PackReinstallOutcome> outcome = PackReinstallOutcome{};
            if (!state.ok()) {
                outcome = std::move(state).error();
            } else if (!state.value()) {
                outcome.value().empty = true;
            } else {
                const RemoteState& rs = *state.value();
                // Set even when the plan has no work, because the handler records the installed
                // version from it in that case too.
                outcome.value().manifest = rs.manifest;
                // The owner's unpublished files are kept in a snapshot by the
                // update before anything is replaced or deleted; without one
                // nothing changes.
                if (rs.plan.has_work()) {
                    // The snapshot is written straight into the outcome, so it is known even when
                    // the call then returns an error. The branches below depend on that to tell
                    // the two kinds of failure apart.
                    Status applied = apply_pack_update(profile, rs, progress, cancel, &outcome.value().snapshot);
                    if (!applied.ok() && outcome.value().snapshot) {
                        outcome.value().failure = applied.error().full();
                    } else if (!applied.ok()) {
                        outcome = std::move(applied).error();
                    } else {
                        // The counts are those of the plan and are taken only after it was
                        // applied: 12 files to download and 3 to delete give down 12 and del 3.
                        outcome.value().changed = true;
                        outcome.value().down = rs.plan.download.size();
                        outcome.value().del = rs.plan.delete_.size();
                    }
                }
            }
            return [id = profile.id, outcome = std::move(outcome)](AppState& s, PageStates& pages) mutable {
                apply_pack_reinstall_result(s, pages, id, std::move(outcome));
            };
        });
}

void apply_pack_reinstall_result(AppState& s, PageStates& pages, const std::string& id,
                                 Result<PackReinstallOutcome> outcome) {
    if (!outcome.ok()) {
        set_error_string(s, outcome.error().full());
        return;
    }
    const PackReinstallOutcome& o = outcome.value();
    if (o.empty) {
        set_status(s, tr("The modpack is still empty, nothing to install."));
        return;
    }
    if (o.failure) {
        // Files may have changed before the failure; the owner's are in the snapshot, which the line names.
        forget_profile_caches(s, id);
        // The page may show another profile by now, and then its information is still right.
        if (pages.debug.profile_id == id) pages.debug.refresh = true;
        set_error_string(s, o.snapshot ? *o.failure + "; " + owner_snapshot_text(*o.snapshot) : *o.failure);
        return;
    }
    // Reached when nothing had to be replaced as well: the files then match this version already,
    // and the record is brought in line with them.
    if (Profile* p = live_profile(s, id)) record_installed_version(*p, o.manifest);
    save_settings(s);
    forget_profile_caches(s, id);
    if (pages.debug.profile_id == id) {
        // The report describes the files as they were before, so it is dropped and not left beside
        // the refreshed information.
        pages.debug.verify.reset();
        pages.debug.refresh = true;
    }
    // The files changed, but the installed version may not be on disk: the
    // success line, its snapshot named, is joined to the save's failure.
    if (o.changed) {
        // Each call fills one placeholder of the translated text, so a translation may put them in
        // any order. With 12, 3 and version 1.4.0 the English line reads "Done: 12 files
        // downloaded, 3 deleted (1.4.0)."
        std::string t(tr("Done: {down} files downloaded, {del} deleted ({version})."));
        t = fill_placeholder(t, "{down}", std::to_string(o.down));
        t = fill_placeholder(t, "{del}", std::to_string(o.del));
        t = fill_placeholder(t, "{version}", o.manifest.version);
        if (o.snapshot) {
            t += " " + owner_snapshot_text(*o.snapshot);
        }
        set_status_string(s, std::move(t));
    } else {
        set_status(s, tr("Every file was fine, nothing had to be replaced."));
    }
}

bool start_op_clear_temp(Jobs& jobs, std::string title, Profile profile) {
    return start_operation(jobs, std::move(title), [profile = std::move(profile)](const ProgressCallback&, const CancelFlag&) -> JobResult {
        auto freed = clean_temp_folders(profile);
        return [id = profile.id, freed = std::move(freed)](AppState& s, PageStates& pages) mutable {
            if (!freed.ok())
                set_error_string(s, freed.error().full());
            else if (freed.value() == 0)
                set_status(s, tr("There were no temporary files."));
            else
                set_status_string(s, fill_placeholder(tr("Temporary files deleted ({n})."), "{n}", format_size(freed.value())));
            // Refreshed after a failure too, since part of the files may be gone by then.
            if (pages.debug.profile_id == id) pages.debug.refresh = true;
        };
    });
}

bool start_op_clear_caches(Jobs& jobs, std::string title, Profile profile) {
    return start_operation(jobs, std::move(title), [profile = std::move(profile)](const ProgressCallback&, const CancelFlag&) -> JobResult {
        // The hash cache is emptied by writing an empty object over it and not by deleting the
        // file. This is done for read-only profiles too, unlike the BepInEx cache below.
        Status hash = write_atomic(hash_cache_path(profile.path), "{}", false);
        // Has three states: empty when a read-only profile was left alone, a size when the cache
        // was cleared, or an error.
        std::optional<Result<uint64_t>> bepinex;
        if (!is_read_only(profile)) bepinex = clear_bepinex_cache(profile);
        return [id = profile.id, hash = std::move(hash), bepinex = std::move(bepinex)](AppState& s, PageStates& pages) mutable {
            // The two caches are cleared independently, so both results are gathered before a line
            // is shown. A single error makes it an error line, which then lists the errors and
            // leaves out what succeeded.
            std::vector<std::string> done, errors;
            if (hash.ok())
                done.emplace_back(tr("hash cache cleared"));
            else
                errors.push_back(hash.error().full());
            if (!bepinex)
                done.emplace_back(tr("BepInEx/cache kept (read-only profile)"));
            else if (bepinex->ok())
                done.push_back(fill_placeholder(tr("BepInEx/cache cleared ({n})"), "{n}", format_size(bepinex->value())));
            else
                errors.push_back(bepinex->error().full());
            auto join = [](const std::vector<std::string>& v, std::string_view sep) {
                std::string out;
                // The separator goes before every item but the first: "a" and "b" with ", " give
                // "a, b", and an empty list gives an empty text.
                for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : std::string()) + v[i];
                return out;
            };
            if (errors.empty())
                set_status_string(s, fill_placeholder(tr("Done: {list}."), "{list}", join(done, ", ")));
            else
                set_error_string(s, join(errors, "; "));
            if (pages.debug.profile_id == id) pages.debug.refresh = true;
        };
    });
}

bool start_op_diagnostics(Jobs& jobs, std::string title, AppConfig config, Profile profile, fs::path target) {
    return start_operation(jobs, std::move(title),
                           [config = std::move(config), profile = std::move(profile), target = std::move(target)](
                               const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
                               // Works on the config and profile copied when the operation was
                               // started, so later changes in the window do not reach the file.
                               auto written = write_diagnostics_zip(config, profile, target, progress, cancel);
                               return [written = std::move(written)](AppState& s, PageStates&) mutable {
                                   if (!written.ok()) {
                                       set_error_string(s, written.error().full());
                                       return;
                                   }
                                   // Shows the path that the writer returned, not the target that
                                   // was asked for.
                                   set_status_string(s, fill_placeholder(tr("Saved: {path}. Send this file to the modpack's owner."),
                                                                         "{path}", path_display(written.value())));
                               };
                           });
}

// ---- Openers ----------------------------------------------------------------------

Status open_with_desktop(const fs::path& path) {
    std::error_code ec;
    // Made absolute so that the path does not depend on the working directory of the started
    // program. It also begins with a slash, so xdg-open cannot take a file name that starts with a
    // dash for an option.
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return format_error("{}: {} ({})", tr("Cannot open"), path_display(path), ec.message());
    auto r = spawn_opener(absolute.native());
    // Covers only the start of xdg-open. A success does not tell whether a program was found for
    // the path.
    if (!r.ok()) return format_error("{}: {} ({})", tr("Cannot open"), path_display(path), r.error().full());
    return {};
}

}  // namespace vorda
