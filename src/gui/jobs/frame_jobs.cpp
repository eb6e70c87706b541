/*
 * Runs the start-up scans, the crash scan, the queued modpack checks and the scheduled publish in
 * the background, and applies their outcomes to the application state. The slow part works on
 * copies of the profile or settings, while the closure it returns gets the live state and calls a
 * handler below. Since that state may have changed meanwhile, handlers find profiles again by id
 * and cope with one that is gone. Some feed further work: a moved Gale profile or a stale check
 * queues a new modpack check, and a committed publish asks the Update page to check again.
 */
#include "gui/jobs/frame_jobs.hpp"

#include <fmt/format.h>

#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "gui/update/update_page.hpp"
#include "launch/discovery.hpp"
#include "lib/applog.hpp"
#include "lib/game_running.hpp"
#include "lib/i18n.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "mods/mods.hpp"
#include "profiles/folders.hpp"

namespace vorda {

// ---- Starters -------------------------------------------------------------------

void start_task_gale_scan(Jobs& jobs) {
    start_task(jobs, "startup:gale", []() -> JobResult {
        auto found = read_gale_profiles(gale_dir());
        return [found = std::move(found)](AppState& s, PageStates&) mutable {
            apply_gale_profiles_result(s, std::move(found));
        };
    });
}

void start_task_game_dir(Jobs& jobs, std::optional<std::filesystem::path> override_dir) {
    start_task(jobs, "startup:game_dir", [override_dir = std::move(override_dir)]() -> JobResult {
        auto found = find_game_dir(override_dir);
        return [found = std::move(found)](AppState& s, PageStates&) mutable {
            apply_game_dir_result(s, std::move(found));
        };
    });
}

void start_task_legacy_token(Jobs& jobs, AppConfig config, std::filesystem::path credentials_path) {
    start_task(jobs, "startup:migrate_legacy",
               [config = std::move(config), path = std::move(credentials_path)]() mutable -> JobResult {
                   auto outcome = migrate_legacy_write_token(config, TokenStore{path});
                   return [config = std::move(config), outcome = std::move(outcome)](AppState& s,
                                                                                     PageStates&) mutable {
                       apply_legacy_token_result(s, config, std::move(outcome));
                   };
               });
}

namespace {

// One for the program: it remembers, per profile, what the scan before saw.
CrashScanner& crash_scanner() {
    // Created at the first call and kept until the program ends. A scanner made anew for each scan
    // would have nothing to compare with.
    static CrashScanner scanner;
    return scanner;
}

}  // namespace

void start_task_crash_scan(Jobs& jobs, Profile profile) {
    start_task(jobs, kCrashScanKey, [profile = std::move(profile)]() -> JobResult {
        // Stays empty while the game runs, and the handler then clears the report shown for this
        // profile.
        std::optional<CrashReport> report;
        // A running game may still be writing its log, so the scan waits for a later call.
        if (!is_game_running()) {
            // Without the mod list there is nothing to blame: no report.
            report = crash_scanner().scan(profile, [&]() -> std::optional<std::vector<ModRef>> {
                // Passed as a function, so the scanner can ask for the mod list when it needs it
                // instead of the folder being read up front.
                auto scanned = scan_installed_mods(profile.path);
                if (!scanned.ok()) return std::nullopt;
                std::vector<ModRef> mods;
                for (InstalledMod& m : scanned.value()) mods.push_back(std::move(m.mod));
                return mods;
            });
        }
        return [id = profile.id, name = profile.name, report = std::move(report)](AppState& s, PageStates&) mutable {
            apply_crash_scan_result(s, id, name, std::move(report));
        };
    });
}

void start_task_pack_check_queued(Jobs& jobs, Profile profile, std::chrono::steady_clock::time_point requested) {
    // Built in a statement of its own because the next one moves the profile into the closure. The
    // order in which arguments are evaluated is not fixed, so a key built there could read an
    // emptied id.
    std::string key = "check:" + profile.id;
    // The request time goes along untouched. The handler compares it with the profile's last
    // change to tell whether the answer still holds.
    start_task(jobs, std::move(key), [profile = std::move(profile), requested]() -> JobResult {
        auto outcome = check_pack_update(profile, no_progress(), make_cancel_flag());
        return [id = profile.id, name = profile.name, requested, outcome = std::move(outcome)](
                   AppState& s, PageStates&) mutable {
            apply_queued_pack_check_result(s, id, name, requested, std::move(outcome));
        };
    });
}

bool start_op_scheduled_publish(Jobs& jobs, std::string title, Profile profile, Scheduled claimed,
                                std::filesystem::path credentials_path) {
    // A link without a pack name, or with one made only of blanks, falls back to the profile's
    // name: " " on the profile "Home" gives "Home". This is done before the profile is moved into
    // the operation below.
    std::string pack = profile.link && profile.link->pack && !trim_unicode(*profile.link->pack).empty()
                           ? *profile.link->pack
                           : profile.name;
    CloseWait wait{fill_placeholder(tr("Publishing “{pack}”"), "{pack}", pack), true};
    return start_operation(
        jobs, std::move(title),
        [profile = std::move(profile), claimed = std::move(claimed), path = std::move(credentials_path)](
            const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
            ClaimedPublishRun run = run_claimed_scheduled_publish(TokenStore{path}, profile, profile.id, claimed,
                                                                  progress, cancel);
            // The claimed request is copied into the closure because the handler may have to
            // remember it when the request went back on the schedule.
            return [id = profile.id, name = profile.name, claimed, run = std::move(run)](AppState& s,
                                                                                       PageStates& pages) mutable {
                apply_claimed_publish_result(s, pages, id, name, claimed, std::move(run));
            };
        },
        std::move(wait));
}

// ---- Handlers -------------------------------------------------------------------

void apply_gale_profiles_result(AppState& s, Result<std::vector<GaleProfile>> outcome) {
    if (!outcome) {
        // On failure the Gale profiles found earlier stay as they are; only the error is recorded
        // and logged.
        std::string text = outcome.error().full();
        s.gale_error = text;
        push_log(s, fmt::format("Gale profilok: {}", text));
        return;
    }
    std::vector<GaleProfile>& found = outcome.value();
    // A full copy, taken before the two calls below edit the profiles in place. Comparing with it
    // afterwards limits saving to scans that changed something.
    const std::vector<Profile> before = s.config.profiles;
    std::vector<std::string> moved = follow_moved_gale_profiles(s.config.profiles, found);
    for (std::string& m : adopt_gale_folders(s.config.profiles, found)) push_log(s, std::move(m));
    if (s.config.profiles != before) save_settings(s);
    for (const std::string& id : moved) {
        // What was cached belongs to the old location, so it is dropped before a new check is
        // queued for the profile.
        forget_profile_caches(s, id);
        const Profile* p = s.config.find_profile(id);
        push_log(s, fmt::format("Gale profile in a new location: {}", p ? path_display(p->path) : std::string()));
        s.pending_actions.push_back(CheckModpack{id});
    }
    // Moved out last, because the calls above still read the found list.
    s.gale_profiles = std::move(found);
    s.gale_error.reset();
}

void apply_game_dir_result(AppState& s, Result<std::filesystem::path> outcome) {
    if (outcome) {
        s.game_dir = std::move(outcome.value());
        s.game_dir_error.reset();
        return;
    }
    std::string text = outcome.error().full();
    // A failed search drops the folder known before, so a folder and an error are not held
    // together; the success path clears the error for the same reason.
    s.game_dir.reset();
    s.game_dir_error = text;
    push_log(s, "Game folder: " + text);
}

void apply_legacy_token_result(AppState& s, const AppConfig& config_after, Result<std::vector<std::string>> outcome) {
    if (!outcome) {
        set_error_string(s, fmt::format("{}: {}", tr("Migrating the old token"), outcome.error().full()));
        return;
    }
    // The settings copy still holds the old token, so the migration did not finish with it. The
    // live settings keep theirs and a later start can try again.
    if (!config_after.legacy_write_token.empty()) return;
    // Only the two legacy fields are cleared in the live settings. Copying the migrated settings
    // over them would undo changes made while the task ran.
    s.config.legacy_write_token.clear();
    s.config.legacy_write_server.reset();
    save_settings(s);
    // A user whose old token was dropped learns here to log in again.
    set_status_string(s, legacy_token_migration_message(outcome.value()));
}

void apply_crash_scan_result(AppState& s, const std::string& profile_id, const std::string& profile_name,
                             std::optional<CrashReport> report) {
    const Profile* selected = s.selected_profile();
    // The state holds one crash report, for the selected profile. An answer for another profile
    // must neither replace nor clear it.
    if (!selected || selected->id != profile_id) return;
    if (!report) {
        s.crash_report.reset();
        return;
    }
    // The log's modification time identifies the session. Repeated scans of the same log refresh
    // the report without writing this line again; a new time writes it once.
    if (!s.crash_report || s.crash_report->second.log_mtime_ns != report->log_mtime_ns) {
        std::string most = report->suspects.empty() ? std::string() : report->suspects.front().first.key();
        log_line(fmt::format("Last session of \"{}\": {} error(s), most from {}", profile_name, report->error_count,
                             most));
    }
    s.crash_report = std::make_pair(profile_id, std::move(*report));
}

void apply_queued_pack_check_result(AppState& s, const std::string& profile_id, const std::string& profile_name,
                                    std::chrono::steady_clock::time_point started,
                                    Result<std::optional<RemoteState>> outcome) {
    auto changed = s.profile_changed_at.find(profile_id);
    // The answer describes the profile as it was when the check was asked for. Asked at 10 and
    // changed at 12, it is dropped and a new check queued; changed at 9, it is used. Equal times
    // count as stale, since the order of the two cannot be told.
    if (changed != s.profile_changed_at.end() && changed->second >= started) {
        push_log(s, fmt::format("Dropping a stale check ({}), checking again…", profile_name));
        s.pending_actions.push_back(CheckModpack{profile_id});
        return;
    }
    if (!outcome) {
        push_log(s, fmt::format("Checking for updates ({}): {}", profile_name, outcome.error().full()));
        return;
    }
    // A check that succeeds without a state means there is nothing to show, so both the mark and
    // the stored status go. A failed check above leaves them alone.
    if (!outcome.value()) {
        s.update_available.erase(profile_id);
        s.pack_status.erase(profile_id);
        return;
    }
    RemoteState& state = *outcome.value();
    // Files to delete count as an update as much as files to download; only a plan with neither
    // clears the mark.
    if (!state.plan.download.empty() || !state.plan.delete_.empty())
        s.update_available.insert(profile_id);
    else
        s.update_available.erase(profile_id);
    // The plan has to be read before this line, which moves the state away. Stored as a shared
    // pointer to const, it can be held by a reader even after a later check replaces the entry.
    s.pack_status[profile_id] = std::make_shared<const RemoteState>(std::move(state));
}

void apply_claimed_publish_result(AppState& s, PageStates& pages, const std::string& profile_id,
                                  const std::string& profile_name, const Scheduled& claimed, ClaimedPublishRun run) {
    // Must come first: it sets the error or status line that the put-back text below is joined to
    // or replaces.
    apply_scheduled_publish_result(s, pages, profile_id, profile_name, std::move(run.outcome));
    if (run.put_back) {
        // Tried again by this window it would fail again every check: it waits for the next start.
        s.schedule_left_for_next_start[profile_id] = claimed;
        std::string line = scheduled_publish_put_back_text();
        // Joined to an error so that the reason for the failure stays readable; with no error the
        // text becomes the status line.
        if (s.error) join_error_line(s, std::move(line));
        else set_status_string(s, std::move(line));
    } else if (run.put_back_error) {
        join_error_line(s, fmt::format("{}: {}", tr("The request could not go back on the schedule"),
                                       run.put_back_error->full()));
    }
    // The Publish page's copy of the stored request follows the file.
    if (pages.publish.profile_id && *pages.publish.profile_id == profile_id)
        pages.publish.scheduled = scheduled_publish_for(profile_id);
}

void apply_scheduled_publish_result(AppState& s, PageStates& pages, const std::string& profile_id,
                                    const std::string& profile_name,
                                    Result<std::optional<ScheduledPublishOutcome>> outcome) {
    if (!outcome) {
        std::string text = outcome.error().full();
        log_line(fmt::format("Scheduled publish of \"{}\" failed: {}", profile_name, text));
        set_error_string(s, fmt::format("{}: {}", tr("Scheduled publish failed"), text));
        return;
    }
    // Success without an outcome means nothing was published. The settings and caches are left as
    // they are.
    if (!outcome.value()) {
        log_line(fmt::format("Scheduled publish of \"{}\": no changes", profile_name));
        set_status(s, tr("Scheduled publish: nothing changed since the last publish."));
        return;
    }
    ScheduledPublishOutcome& done = *outcome.value();
    const Manifest& m = done.outcome.manifest;
    Profile* p = s.config.find_profile(profile_id);
    // The profile may have been removed or unlinked during the publish, hence both checks. Without
    // a commit the recorded version stays, since no new version came into being.
    if (p && p->link && done.outcome.committed) p->link->installed_version = m.version;
    // The modpack on the forge changed: what the Update page shows of it is out of date.
    if (done.outcome.committed) {
        forget_profile_caches(s, profile_id);
        request_pack_recheck(pages.update, profile_id);
    }
    // A failed save and the publish are one outcome: the line says both, and
    // once a later save records the version, the publish's line alone.
    save_settings(s);
    std::string text = fill_placeholder(fill_placeholder(tr("Scheduled publish done: {pack} {version}"), "{pack}", m.pack),
                                        "{version}", m.version);
    // A note from Discord is added to the same line, as in "Scheduled publish done: Foo 1.2.0 ·
    // note", so it does not replace the news of the publish.
    if (done.discord_note) text += " · " + *done.discord_note;
    set_status_string(s, std::move(text));
}

}  // namespace vorda
