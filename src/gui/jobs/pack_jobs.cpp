/*
 * Runs the GUI's modpack work: checks and updates, joining by copying a Gale profile, logins,
 * publishing, history and rollback. Each starter hands a job body to the task or operation queue;
 * the body works on values it captured by copy or move and returns a second closure. That closure
 * is the one place where a job gets AppState and PageStates, so results reach the settings, pages
 * and status line there. Ids, keys, labels, request times and generations travel through the job
 * unchanged, so a result can be matched with what the user is looking at when it arrives.
 */
#include "gui/jobs/pack_jobs.hpp"

#include <utility>

#include "auth/credentials.hpp"
#include "auth/oauth.hpp"
#include "gui/history/history_page.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/join/join_page.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "gui/publish/login_panel.hpp"
#include "gui/update/update_page.hpp"
#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/pool.hpp"
#include "lib/text.hpp"
#include "profiles/profile_copy.hpp"
#include "profiles/snapshots.hpp"
#include "push/access.hpp"
#include "push/history.hpp"

namespace vorda {

namespace {

TokenStore store_at(const std::filesystem::path& p) { return TokenStore{p}; }

// Saves a checked login under the credentials lock.
Result<Credentials> store_login(const std::filesystem::path& credentials, Result<Credentials> login) {
    // A failed login goes back unchanged, before the lock or the credentials file is touched.
    if (!login.ok()) return login;
    // Held as a local until the function returns, so the save below runs under the lock. Both
    // callers finish talking to the server before this function starts, because the login is its
    // argument; a long browser wait therefore does not hold the lock.
    auto lock = lock_credentials_store(store_at(credentials));
    if (!lock.ok()) return std::move(lock).error();
    auto saved = save_credentials(store_at(credentials), login.value());
    // A login the server accepted but that could not be written counts as failed, so the user is
    // not told they are logged in.
    if (!saved.ok()) return std::move(saved).error();
    return login;
}

}  // namespace

// ---- Update page -------------------------------------------------------------------

void start_task_pack_check(Jobs& jobs, Profile profile, std::chrono::steady_clock::time_point requested) {
    // Copied before the profile is moved into the closure, because the task key and the result
    // both still need it.
    std::string id = profile.id;
    start_task(jobs, "check:" + id, [profile = std::move(profile), id, requested]() mutable -> JobResult {
        // This flag is made on the spot and handed to nobody else, so the background check has no
        // progress display and no Cancel. start_op_pack_recheck is the variant with both.
        auto outcome = check_pack_update(profile, no_progress(), make_cancel_flag());
        return [id, requested, outcome = std::move(outcome)](AppState& s, PageStates& pages) mutable {
            // The last argument is false here and for the results of an update;
            // start_op_pack_recheck is the one caller that passes true.
            apply_pack_status(s, pages, id, requested, std::move(outcome), false);
        };
    });
}

// The same check as start_task_pack_check, run as an operation with progress and cancel. The
// returned bool is start_operation's own answer.
bool start_op_pack_recheck(Jobs& jobs, Profile profile, std::chrono::steady_clock::time_point requested) {
    std::string id = profile.id;
    return start_operation(jobs, kPackRecheckTitle,
                           [profile = std::move(profile), id, requested](const ProgressCallback& progress,
                                                                         const CancelFlag& cancel) mutable -> JobResult {
                               auto outcome = check_pack_update(profile, progress, cancel);
                               return [id, requested, outcome = std::move(outcome)](AppState& s,
                                                                                    PageStates& pages) mutable {
                                   apply_pack_status(s, pages, id, requested, std::move(outcome), true);
                               };
                           });
}

namespace {

// Asks the server again before changing anything, and goes on only if the version is still the one
// the user was shown. With 1.4 on the page and 1.5 now on the server, the outcome is
// PackUpdateNewer and the profile is left as it was. What gets applied is the plan of the fresh
// check, not the plan in the shown state.
PackUpdateOutcome run_pack_update(const Profile& profile, const RemoteState& shown, const ProgressCallback& progress,
                                  const CancelFlag& cancel) {
    auto fresh = check_pack_update(profile, progress, cancel);
    if (!fresh.ok()) return std::move(fresh).error();
    // A check has three answers: an error, success without a state (the pack is empty), and
    // success with a state. The second must be handled before the optional is dereferenced below.
    if (!fresh.value()) return PackUpdateEmpty{};
    // Moved out of the check result, so `fresh` must not be read after this. The shared pointer
    // lets the outcome carry the state on to the result closure without copying it.
    auto state = std::make_shared<const RemoteState>(std::move(*fresh.value()));
    if (state->manifest.version != shown.manifest.version) return PackUpdateNewer{state};
    // The owner's unpublished work is kept by the update itself, in a
    // snapshot no later one prunes, or nothing is changed.
    std::optional<OwnerSnapshot> kept;
    // The ordinary "before update" snapshot, of an owner's profile too, once
    // the game check and the profile lock passed: a refused update leaves none.
    auto before_update = [&]() -> Status {
        // Without work no file will change, so there is nothing to keep; the empty Status means
        // success and the update goes on.
        if (!state->plan.has_work()) return {};
        // A listing that fails is the snapshot's failure, reported as such.
        auto files = collect_snapshot_files(profile.path);
        // Skips the snapshot for a listing that worked and found no files. A failed listing falls
        // through to take_snapshot.
        if (files.ok() && files.value().empty()) return {};
        auto snap = take_snapshot(snapshots_dir(profile.id), profile, update_snapshot_label(state->manifest.version), true,
                                  progress, cancel);
        // A cancel during the snapshot has to stop the update, so it is returned as an error. Any
        // other snapshot failure is logged and the update continues, which is why the cancel test
        // comes first.
        if (!snap.ok() && snap.error().is_cancelled()) return std::move(snap).error();
        if (!snap.ok()) log_line("Automatic snapshot failed (update continues): " + snap.error().full());
        return {};
    };
    // `kept` is filled through the pointer, so it can hold a snapshot even when the update then
    // fails; both outcomes below pass it on. The callback captures this function's locals by
    // reference and must not be used after this call returns.
    auto applied = apply_pack_update(profile, *state, progress, cancel, &kept, before_update);
    if (!applied.ok()) return PackUpdateFailed(std::move(applied).error(), std::move(kept));
    return PackUpdateDone{state, std::move(kept)};
}

}  // namespace

bool start_op_pack_update(Jobs& jobs, Profile profile, std::shared_ptr<const RemoteState> shown,
                          std::chrono::steady_clock::time_point requested) {
    std::string id = profile.id;
    return start_operation(
        jobs, std::string(tr("Update")),
        [profile = std::move(profile), shown = std::move(shown), id, requested](const ProgressCallback& progress,
                                                                               const CancelFlag& cancel) mutable
        -> JobResult {
            // `shown` is dereferenced without a test, so the caller must pass a state.
            auto outcome = run_pack_update(profile, *shown, progress, cancel);
            return [id, requested, outcome = std::move(outcome)](AppState& s, PageStates& pages) mutable {
                apply_pack_update_result(s, pages, id, requested, std::move(outcome));
            };
        });
}

// Done and failed updates may have changed files on disk, so both drop the profile's caches and
// ask for a new check. The newer and empty outcomes come from before any change, so they pass the
// answer already at hand to apply_pack_status instead.
void apply_pack_update_result(AppState& s, PageStates& pages, const std::string& profile_id,
                              std::chrono::steady_clock::time_point started, PackUpdateOutcome outcome) {
    if (auto* done = std::get_if<PackUpdateDone>(&outcome)) {
        // Looked up by id because the profile may have left the settings while the job ran; in
        // that case there is no version to record.
        if (Profile* p = s.config.find_profile(profile_id)) record_installed_version(*p, done->state->manifest);
        save_settings(s);
        forget_profile_caches(s, profile_id);
        request_pack_recheck(pages.update, profile_id);
        // The template is filled in two passes, first the pack name and then the version: pack
        // Alpha at 1.4 reads "Done: Alpha 1.4 – you can start the game!".
        std::string text = fill_placeholder(tr("Done: {pack} {version} – you can start the game!"), "{pack}",
                                            done->state->manifest.pack);
        text = fill_placeholder(text, "{version}", done->state->manifest.version);
        if (done->owner_snapshot) text += " " + owner_snapshot_text(*done->owner_snapshot);
        set_status_string(s, std::move(text));
    } else if (auto* newer = std::get_if<PackUpdateNewer>(&outcome)) {
        std::string v = newer->state->manifest.version;
        // Treats the newer state like the result of a finished check, so the page can show its
        // changes. Nothing was installed, so no version is recorded.
        apply_pack_status(s, pages, profile_id, started, std::optional<RemoteState>(*newer->state), false);
        set_status_string(s, fill_placeholder(tr("Meanwhile a newer modpack version was published ({v}). Look at the "
                                                 "changes, and press the “⬇ Update now” button again!"),
                                              "{v}", v));
    } else if (std::holds_alternative<PackUpdateEmpty>(outcome)) {
        // The empty optional means the check worked and the pack has no content, the same meaning
        // it has in run_pack_update.
        apply_pack_status(s, pages, profile_id, started, std::optional<RemoteState>(), false);
        set_status(s, tr("The modpack became empty meanwhile: nothing to download."));
    } else {
        // Failed is the one alternative left at this point. If PackUpdateOutcome gains another, it
        // needs its own branch above, or std::get throws here.
        PackUpdateFailed& failed = std::get<PackUpdateFailed>(outcome);
        Error& e = failed.error;
        // The owner's files were kept before the update failed: where they are is part of the outcome.
        std::string kept = failed.owner_snapshot ? owner_snapshot_text(*failed.owner_snapshot) : std::string();
        // An update that stopped halfway can already have replaced files, so the old caches and
        // the old plan no longer hold.
        forget_profile_caches(s, profile_id);
        request_pack_recheck(pages.update, profile_id);
        std::string text = e.full();
        auto ends_with = [&](std::string_view w) {
            // The size test must come first: for a 3-letter text and the 6-letter "Paused", 3 - 6
            // would wrap to a huge position and compare would throw.
            return text.size() >= w.size() && text.compare(text.size() - w.size(), w.size(), w) == 0;
        };
        // The library's own stop errors first; the text's last word covers a
        // stop that reached us only as text.
        if (is_stopped_by_user(e) || ends_with("Paused") || ends_with("Cancelled")) {
            const Profile* p = s.config.find_profile(profile_id);
            log_line("Update paused (" + (p ? p->name : std::string()) + ")");
            set_status_string(s, std::string(tr("Download paused: what was downloaded is kept. “⬇ Update now” "
                                                "continues where it stopped.")) +
                                     (kept.empty() ? "" : " " + kept));
        } else {
            // The snapshot's text is joined to the error because the status line is where the user
            // learns where their own files were kept.
            set_error_string(s, kept.empty() ? text : text + "; " + kept);
        }
    }
}

// ---- Join page ---------------------------------------------------------------------

void start_task_join_preview(Jobs& jobs, RemoteConfig invite, std::string key) {
    start_task(jobs, "join:preview:" + key, [invite = std::move(invite), key]() mutable -> JobResult {
        // The view points into the invite held by this closure, which outlives the client.
        ForgeClient client = forge_client_with_token(invite, std::string_view(invite.read_token));
        auto m = download_latest_manifest(client);
        PreviewSlot answer;
        // Three answers again: a download error keeps a short and a full text, a missing manifest
        // means an empty pack, and a manifest is reduced to a summary for the page.
        if (!m.ok()) answer = PreviewFailed{m.error().short_text(), m.error().full()};
        else if (!m.value()) answer = PreviewEmpty{};
        else answer = summarize_join_preview(*m.value());
        // Asked after the download on the same client, and also when the download failed, so the
        // server kind goes along with each kind of answer.
        std::optional<ServerKind> kind = client.server_kind();
        return [key, answer = std::move(answer), kind](AppState& s, PageStates& pages) mutable {
            // The key goes back with the answer so that the join page can tell which invite it
            // belongs to.
            apply_invite_preview(s, pages.join, key, std::move(answer), kind);
        };
    });
}

// The copy and its link are already saved when this runs, so the profile is adopted and shown
// whatever became of the download. An outcome without a state (an empty pack) records no version
// and sets no further message.
void apply_join_gale_copy_result(AppState& s, PageStates& pages, GaleCopyDone done) {
    const std::string id = done.profile.id;
    std::optional<RemoteConfig> remote;
    if (done.profile.link) remote = done.profile.link->remote;
    adopt_saved_profile(s, done.profile);
    if (remote) adopt_pack_client_id_logged(s, *remote);
    forget_profile_caches(s, id);
    request_pack_recheck(pages.update, id);
    show_joined_profile(s, id, done.pack_name);
    // A failed update does not undo the copy: the profile stays, and the recheck requested above
    // brings up what is still to be downloaded.
    if (!done.outcome.ok()) {
        set_error_string(s, "The copy was made, but the update failed: " + done.outcome.error().full());
    } else if (done.outcome.value()) {
        // Reached after a finished download and also when the plan had no work; in both cases the
        // copied files match this manifest.
        if (Profile* p = s.config.find_profile(id)) record_installed_version(*p, done.outcome.value()->manifest);
        save_settings(s);
        set_status_string(
            s, fill_placeholder(tr("Joined: {pack}. The copy is up to date, you can start the game!"), "{pack}",
                                done.pack_name));
    }
    // Cleared last, and after a failed update too, since the join itself is over. `done` owns the
    // texts used above, so clearing the page cannot pull them away.
    pages.join = JoinPageState{};
}

bool start_op_join_gale_copy(Jobs& jobs, AppConfig config, GaleProfile gale, std::string name, Link link,
                             std::string pack_name) {
    // The job changes its own copy of the settings. The running program learns of the new profile
    // through apply_join_gale_copy_result, not through this `config`.
    return start_operation(
        jobs, std::string(tr("Copying the Gale profile")),
        [config = std::move(config), gale = std::move(gale), name = std::move(name), link = std::move(link),
         pack_name = std::move(pack_name)](const ProgressCallback& progress, const CancelFlag& cancel) mutable
        -> JobResult {
            auto id = copy_profile(config, name, gale.path, progress, cancel);
            if (!id.ok()) return error_result(std::move(id).error());
            // Points into `config`, so it is used at once, before store_made_profile gets the
            // settings.
            Profile* made = config.find_profile(id.value());
            if (!made) return error_result(Error("The created profile was not found"));
            made->link = link;
            // The copy's record with its link is saved before the download:
            // a copy that cannot be listed is taken back.
            auto stored = store_made_profile(config, std::move(id), std::nullopt);
            if (!stored.ok()) {
                Error e = std::move(stored).error();
                // Built by hand instead of with error_result, so that the message can carry the
                // "failed to save" prefix.
                return [e = std::move(e)](AppState& s, PageStates&) {
                    set_error_string(s, std::string(tr(kFailedSavePrefix)) + e.full());
                };
            }
            if (!stored.value()) return error_result(Error("The created profile was not found"));
            // The empty outcome is a placeholder until the check on the next line replaces it.
            GaleCopyDone done{std::move(*stored.value()), pack_name, std::optional<RemoteState>()};
            done.outcome = check_pack_update(done.profile, progress, cancel);
            // The plan is made for the new copy, so when the copied files already match the pack
            // there is no work and the download is skipped.
            if (done.outcome.ok() && done.outcome.value() && done.outcome.value()->plan.has_work()) {
                // No snapshot hooks are passed here, unlike in run_pack_update: the profile was
                // created by this same job a moment ago.
                auto applied = apply_pack_update(done.profile, *done.outcome.value(), progress, cancel);
                // Overwrites the checked state with the error, so the result reports a failure and
                // does not record a version that was not fully installed.
                if (!applied.ok()) done.outcome = std::move(applied).error();
            }
            return [done = std::move(done)](AppState& s, PageStates& pages) mutable {
                apply_join_gale_copy_result(s, pages, std::move(done));
            };
        });
}

// ---- Login panel -------------------------------------------------------------------

void start_task_server_kind(Jobs& jobs, std::string server) {
    start_task(jobs, "login:kind:" + server, [server]() -> JobResult {
        std::optional<ServerKind> kind = detect_server_kind(server);
        return [server, kind](AppState&, PageStates& pages) {
            // The publish and history pages each have a login panel, and both get the answer. The
            // server goes with it because the address in a panel may have changed in the meantime.
            apply_server_kind(pages.publish.login, server, kind);
            apply_server_kind(pages.history.login_panel, server, kind);
        };
    });
}

bool start_op_browser_login(Jobs& jobs, std::string server, std::filesystem::path credentials,
                            std::optional<std::string> client_id, std::shared_ptr<LoginUrlSlot> slot) {
    return start_operation(
        jobs, "Log in",
        [server, credentials, client_id, slot](const ProgressCallback& progress, const CancelFlag& cancel) mutable
        -> JobResult {
            send_step(progress, std::string(tr("Authorise VORDA in the browser, then come back here.")));
            // Called while complete_oauth_login runs, so holding `progress` by reference is fine.
            // It puts the address and whether the page opened into the shared slot, where the GUI
            // can read them before the job has ended.
            auto receiver = [&progress, slot](const std::string& url) {
                open_login_page(progress, [&](const std::string& address, bool opened) {
                    slot->set(std::make_pair(address, opened));
                }, url);
            };
            // A view into the `client_id` held by the closure, so that string must stay unchanged
            // until the login returns. Left empty, it means that no client id was given.
            std::optional<std::string_view> id;
            if (client_id) id = *client_id;
            auto login = store_login(credentials, complete_oauth_login(server, id, receiver, cancel));
            return [server, client_id, slot, login = std::move(login)](AppState& s, PageStates&) mutable {
                // Cleared before the outcome is looked at, so the login address goes away after a
                // failure or a cancel as well.
                slot->set(std::nullopt);
                if (!login.ok()) {
                    set_error_string(s, login.error().full());
                    return;
                }
                // Saved after a successful login, so an id that did not work does not replace the
                // stored one.
                save_login_client_id(s, server, client_id);
                set_status_string(s, fill_placeholder(tr("Logged in: {user}"), "{user}", login.value().login));
            };
        });
}

bool start_op_token_login(Jobs& jobs, std::string server, std::string token, std::filesystem::path credentials) {
    return start_operation(jobs, "Checking the token",
                           [server, token, credentials](const ProgressCallback&, const CancelFlag&) mutable -> JobResult {
                               auto login = store_login(credentials, login_with_token(server, token));
                               // The result closure takes the login answer but not the token,
                               // which stays with the job body.
                               return [login = std::move(login)](AppState& s, PageStates&) mutable {
                                   if (!login.ok()) return set_error_string(s, login.error().full());
                                   set_status_string(
                                       s, fill_placeholder(tr("Logged in: {user}"), "{user}", login.value().login));
                               };
                           });
}

bool start_op_logout(Jobs& jobs, std::filesystem::path credentials, std::string server) {
    return start_operation(jobs, "Log out",
                           [credentials, server](const ProgressCallback&, const CancelFlag&) mutable -> JobResult {
                               auto done = log_out_of_server(store_at(credentials), server);
                               // The stored login is dealt with in the job body; this closure just
                               // reports how it went.
                               return [server, done = std::move(done)](AppState& s, PageStates&) mutable {
                                   if (!done.ok()) return set_error_string(s, done.error().full());
                                   set_status_string(s, fill_placeholder(tr("Logged out: {server}"), "{server}", server));
                               };
                           });
}

// ---- Publish page ------------------------------------------------------------------

void start_task_publish_owners(Jobs& jobs, std::string profile_id, std::filesystem::path credentials,
                               std::string server, std::string login) {
    start_profile_task(
        jobs, profile_id, "publish:owners:" + profile_id,
        [credentials, server, login]() mutable -> JobResult {
            // The lambda is called at once and folds two steps that can fail, the login and the
            // listing, into one Result. Owner and repo are empty because the listing does not
            // concern a particular repo.
            Result<std::vector<std::string>> owners = [&]() -> Result<std::vector<std::string>> {
                auto client = logged_in_client(store_at(credentials), new_remote_config(server, "", ""));
                if (!client.ok()) return std::move(client).error();
                return list_owner_namespaces(client.value());
            }();
            return [login, owners = std::move(owners)](AppState& s, PageStates& pages) mutable {
                // The list is a convenience, so a failure goes to the log and the choices already
                // on the page stay.
                if (!owners.ok()) return push_log(s, "Listing organizations: " + owners.error().full());
                // The order is the user's own login, then the organizations, then the typed owner
                // if it is not there yet. Login "ann", organization "team" and typed "guild" give
                // ann, team, guild; typed "team" adds nothing.
                std::vector<std::string> list{login};
                for (auto& o : owners.value()) list.push_back(std::move(o));
                // Read when the result is applied, not when the task started, so what the user
                // typed in between is kept.
                const std::string& typed = pages.publish.owner;
                if (!typed.empty() && std::find(list.begin(), list.end(), typed) == list.end()) list.push_back(typed);
                pages.publish.owner_choices = std::move(list);
            };
        });
}

void start_task_publish_info(Jobs& jobs, std::string profile_id, RemoteConfig remote, std::string label) {
    start_profile_task(jobs, profile_id, "publish:info:" + profile_id, [remote, label]() mutable -> JobResult {
        // Uses the read token and not the login, so the answer shows what somebody holding an
        // invite can reach.
        auto info = check_repo_access(forge_client_read_token(remote));
        VisibilityCheck v;
        if (info.ok()) v = std::move(info).value();
        else if (error_is_private_pack(info.error())) v = VisibilityFailed{};
        else v = VisibilityFailed{info.error().full()};
        return [label, v = std::move(v)](AppState&, PageStates& pages) mutable {
            // The page may have moved to another repo while the check ran; an answer for a
            // different label is dropped.
            if (pages.publish.visibility_key && *pages.publish.visibility_key == label)
                pages.publish.visibility = std::move(v);
        };
    });
}

void start_task_discord_test(Jobs& jobs, std::string profile_id, std::string pack_name, std::string webhook) {
    start_task(jobs, "publish:discord-test:" + profile_id, [pack_name, webhook]() mutable -> JobResult {
        std::string text =
            fill_placeholder(tr("👋 VORDA test: announcements of **{pack}** will appear here."), "{pack}", pack_name);
        auto sent = send_webhook(webhook, text);
        // The result closure gets the answer of the send but not the webhook, which stays in the
        // job body.
        return [sent = std::move(sent)](AppState& s, PageStates&) mutable {
            if (!sent.ok()) return set_error_string(s, sent.error().full());
            set_status(s, tr("Test message sent to Discord."));
        };
    });
}

void apply_publish_setup_result(AppState& s, PageStates& pages, SetupDone done, RepoInfo info) {
    Profile* p = s.config.find_profile(done.profile_id);
    // The profile is gone from the settings, so there is nothing to link: nothing is saved and no
    // message appears.
    if (!p) return;
    // The link is built anew, so values of the old one, such as its installed version, do not
    // carry over to the new repo. The ignore list is the exception, and only if the profile was
    // already an owner's; it must be copied before the old link is replaced below.
    Link l;
    if (p->link && p->link->role == Role::Owner) l.owner_ignore = p->link->owner_ignore;
    l.remote = done.remote;
    l.role = Role::Owner;
    if (!done.pack_name.empty()) l.pack = done.pack_name;
    if (!done.description.empty()) l.description = done.description;
    p->link = std::move(l);
    save_settings(s);
    // Trimming keeps the label uniform: server "host/", owner "ann" and repo "pack" give
    // "host/ann/pack".
    std::string label = trim_trailing_slashes(done.remote.server) + "/" + done.remote.owner + "/" + done.remote.repo;
    set_status_string(s, fill_placeholder(done.created ? tr("Created and linked: {label}") : tr("Linked: {label}"),
                                          "{label}", label));
    // The publish page shows the active profile, so a result for another profile must leave it
    // alone. The old preview and invite code belonged to the previous link.
    if (s.config.active_profile && *s.config.active_profile == done.profile_id) {
        PublishPageState& page = pages.publish;
        page.another_repo = false;
        page.preview.reset();
        page.invite_code.reset();
        // Key and value are set together, so the visibility shown belongs to the label it is
        // stored under.
        page.visibility_key = label;
        page.visibility = std::move(info);
    }
}

namespace {

// Optionally creates the repo, then checks access and marks it with the topic. `remote` is also an
// output: the server kind is written into it, so the caller must read it after this returns. A
// failed topic is logged and does not fail the setup.
Result<RepoInfo> run_publish_setup(bool create, const std::filesystem::path& credentials, RemoteConfig& remote,
                                   const std::string& description, const ProgressCallback& progress,
                                   const CancelFlag& cancel) {
    const TokenStore store = store_at(credentials);
    if (create) {
        // Owner and repo are left empty for this client because the repo does not exist yet; a
        // second client for the real repo is made below.
        auto creator = logged_in_client(store, new_remote_config(remote.server, "", ""));
        if (!creator.ok()) return std::move(creator).error();
        // The creation cannot be called back once asked for: a close waits for its answer.
        VORDA_TRY(pass_point_of_no_return(progress, cancel));
        auto made = create_pack_repo(creator.value(), remote.owner, remote.repo, description);
        if (!made.ok()) return std::move(made).error();
    }
    auto client = logged_in_client(store, remote);
    if (!client.ok()) return std::move(client).error();
    // The link keeps the server kind, so config.json and its invites carry it.
    remote.kind = client.value().server_kind();
    // Runs for a repo created just above as well, so both paths return a RepoInfo fetched from the
    // server.
    auto info = check_repo_access(client.value());
    if (!info.ok()) return info;
    std::string label = trim_trailing_slashes(remote.server) + "/" + remote.owner + "/" + remote.repo;
    // Stops on a definite No. Unknown passes, and the topic step below makes its own choice for
    // it.
    if (info.value().can_write == Tristate::No)
        return Error(fill_placeholder(tr("You don't have write access to this repo: {}. Ask the owner for access, or "
                                         "create a new modpack."),
                                      "{}", label));
    const auto& topics = info.value().topics;
    // With the topic already present there is nothing to write, so the point of no return is not
    // passed and the setup stays cancellable.
    if (std::find(topics.begin(), topics.end(), kPackTopic) != topics.end()) return info;
    // With unknown rights the write is tried and the server decides. A user known to have write
    // access without being an admin is not able to set topics, so that case just leaves a note in
    // the log.
    if (info.value().can_write == Tristate::Unknown || info.value().is_admin) {
        // A Cancel leaves the topic for the next link; the link itself
        // stands, and a creation sent before it keeps its mark.
        Status topic = pass_point_of_no_return(progress, cancel);
        // Skipped when a cancel came first; a cancel and a refused write both end in the log line
        // below.
        if (topic.ok()) topic = set_pack_topic(client.value());
        if (!topic.ok())
            log_line(fill_placeholder(fill_placeholder(tr("Failed to set the \"{topic}\" topic: {err}"), "{topic}",
                                                       kPackTopic),
                                      "{err}", topic.error().short_text()));
    } else {
        log_line(fill_placeholder(
            fill_placeholder(tr("Only a repo admin can set the \"{topic}\" topic ({cfg})."), "{topic}", kPackTopic),
            "{cfg}", label));
    }
    return info;
}

}  // namespace

bool start_op_publish_setup(Jobs& jobs, bool create, std::filesystem::path credentials, RemoteConfig remote,
                            std::string description, std::string profile_id, std::string pack_name) {
    std::string title(create ? tr("Creating the modpack") : tr("Checking the repo"));
    return start_operation(jobs, title,
                           [=](const ProgressCallback& progress, const CancelFlag& cancel) mutable -> JobResult {
                               // `remote` is the closure's own copy, which `mutable` allows the
                               // setup to change. SetupDone is filled afterwards so that it
                               // carries the server kind.
                               auto info = run_publish_setup(create, credentials, remote, description, progress, cancel);
                               if (!info.ok()) return error_result(std::move(info).error());
                               SetupDone done{profile_id, remote, pack_name, description, create};
                               return [done = std::move(done), info = std::move(info).value()](
                                          AppState& s, PageStates& pages) mutable {
                                   apply_publish_setup_result(s, pages, std::move(done), std::move(info));
                               };
                           });
}

bool start_op_push_preview(Jobs& jobs, std::string profile_id, std::filesystem::path credentials, RemoteConfig remote,
                           Profile profile) {
    return start_profile_operation(
        jobs, profile_id, std::string(tr("Preview")),
        [credentials, remote, profile](const ProgressCallback& progress, const CancelFlag& cancel) mutable -> JobResult {
            auto client = logged_in_client(store_at(credentials), remote);
            if (!client.ok()) return error_result(std::move(client).error());
            auto review = review_push(client.value(), profile, progress, cancel);
            if (!review.ok()) return error_result(std::move(review).error());
            // Shared and read-only, so the page and a later push can hold the same review without
            // copying it.
            auto shared = std::make_shared<const PushReview>(std::move(review).value());
            return [shared](AppState&, PageStates& pages) { pages.publish.preview = shared; };
        });
}

bool start_op_push(Jobs& jobs, std::filesystem::path credentials, RemoteConfig remote,
                   std::optional<std::string> description, Profile profile, std::shared_ptr<const PushReview> review,
                   std::string pack_name, std::string note, std::string profile_id) {
    // The other operations here pass no CloseWait. This one names the pack so that closing the
    // program during a publish can say what it is waiting for.
    CloseWait wait{fill_placeholder(tr("Publishing “{pack}”"), "{pack}", pack_name)};
    return start_operation(
        jobs, std::string(tr("Push")),
        [=](const ProgressCallback& progress, const CancelFlag& cancel) mutable -> JobResult {
            // Stays empty if no announcement was tried, which apply_push_result tells apart from
            // one that failed.
            std::optional<Result<Announced>> announced;
            Result<PublishOutcome> outcome = [&]() -> Result<PublishOutcome> {
                auto client = logged_in_client(store_at(credentials), remote);
                if (!client.ok()) return std::move(client).error();
                // The base comes from the review handed in by the caller, not from a new look at
                // the server. `review` is dereferenced here and so must not be null.
                UploadBase base = upload_base_from_review(*review);
                return publish_pack(client.value(), profile, pack_name, note, base, review.get(), progress, cancel);
            }();
            // Announced after the commit exists, and not for a push without changes. The answer is
            // kept apart from `outcome`, so a Discord failure cannot make a finished publish look
            // failed.
            if (outcome.ok() && outcome.value().committed)
                announced = announce_on_discord(profile_id, outcome.value().manifest, review->mod_changes,
                                                std::string(kAnnouncementLink));
            return [=, outcome = std::move(outcome), announced = std::move(announced)](AppState& s,
                                                                                      PageStates& pages) mutable {
                apply_push_result(s, pages, profile_id, pack_name, description, std::move(outcome),
                                  std::move(announced));
            };
        },
        std::move(wait));
}

void apply_push_result(AppState& s, PageStates& pages, const std::string& profile_id, const std::string& pack_name,
                       const std::optional<std::string>& description, Result<PublishOutcome> outcome,
                       std::optional<Result<Announced>> announced) {
    bool shown = s.config.active_profile && *s.config.active_profile == profile_id;
    // Done before the outcome is tested: a failed push also drops the preview, so the next attempt
    // starts from a new comparison.
    if (shown) {
        pages.publish.preview.reset();
        pages.publish.changes_check.reset();
    }
    // After an error the link and the settings stay as they were.
    if (!outcome.ok()) return set_error_string(s, outcome.error().full());
    const PublishOutcome& o = outcome.value();
    if (Profile* p = s.config.find_profile(profile_id); p && p->link) {
        // Pack name and description are stored even when nothing was committed. The installed
        // version has three cases: the new manifest's version after a commit, the server's version
        // if one was reported without a commit, and otherwise no change.
        p->link->pack = pack_name;
        p->link->description = description;
        if (o.committed) p->link->installed_version = o.manifest.version;
        // The server's head already held this content: a publish whose
        // record was lost (the program ended before its answer) is the version.
        else if (o.server_version) p->link->installed_version = *o.server_version;
    }
    save_settings(s);
    if (!o.committed) return set_status(s, tr("No changes since the last push."));
    // Reached after a commit; when nothing was published, the note the user typed stays for the
    // next try.
    if (shown) pages.publish.change_note.clear();
    std::string text = fill_placeholder(tr("Published: {version} – {n} files uploaded ({size})"), "{version}",
                                        o.manifest.version);
    text = fill_placeholder(text, "{n}", std::to_string(o.uploaded_files));
    text = fill_placeholder(text, "{size}", format_size(o.uploaded_bytes));
    // Adds one of two endings, failed or announced. An answer other than Sent, or no attempt,
    // leaves the text as it is.
    if (announced) {
        // The announcement's errors name Discord's answer, never the webhook address.
        if (!announced->ok()) text += " · " + std::string(tr("Discord announcement failed")) + ": " +
                                      announced->error().full();
        else if (announced->value() == Announced::Sent) text += " · " + std::string(tr("announced on Discord"));
    }
    set_status_string(s, text);
}

// ---- History page ------------------------------------------------------------------

ForgeClient history_client(const HistoryClientSpec& spec) {
    // Prefers the login but does not insist on it: if no client can be made from it, that error is
    // dropped and the read token is used. A client is returned either way, and missing access
    // shows up in the requests made with it.
    if (spec.with_login) {
        auto c = logged_in_client(store_at(spec.credentials), spec.remote);
        if (c.ok()) return std::move(c).value();
    }
    return forge_client_with_token(spec.remote, std::string_view(spec.remote.read_token));
}

void start_task_history_page(Jobs& jobs, std::string profile_id, HistoryClientSpec spec, uint32_t page,
                             uint64_t generation) {
    // The generation is part of the key, so a page asked for after a reset is a different task:
    // profile "a", generation 3, page 2 gives "history:a:3:2".
    std::string key = "history:" + profile_id + ":" + std::to_string(generation) + ":" + std::to_string(page);
    start_profile_task(jobs, profile_id, key, [spec = std::move(spec), page, generation]() mutable -> JobResult {
        ForgeClient client = history_client(spec);
        // Page 0 is requested as page 1, but the result is applied under the number the caller
        // used.
        auto slice = fetch_history_page(client, page == 0 ? 1 : page, kHistoryPageSize);
        // The first error goes through check_pack_access on the same client, and the error that
        // comes back is the one shown, with the context added.
        if (!slice.ok())
            slice = check_pack_access(client, std::move(slice).error()).context("Cannot download the history");
        return [page, generation, slice = std::move(slice)](AppState&, PageStates& pages) mutable {
            // The generation goes back with the slice so that the page can recognise an answer to
            // a list it has since reset.
            apply_history_page_result(pages.history, generation, page, std::move(slice));
        };
    });
}

void start_task_history_version(Jobs& jobs, std::string profile_id, HistoryClientSpec spec,
                                std::vector<HistoryEntry> entries, size_t index, uint32_t page, bool has_more,
                                std::string sha, uint64_t generation) {
    std::string key = "history-version:" + profile_id + ":" + std::to_string(generation) + ":" + sha;
    start_profile_task(
        jobs, profile_id, key,
        [spec = std::move(spec), entries = std::move(entries), index, page, has_more, sha,
         generation]() mutable -> JobResult {
            ForgeClient client = history_client(spec);
            Result<VersionDetails> details = [&]() -> Result<VersionDetails> {
                // The commit before the last loaded entry is not in `entries`, so the client, page
                // number and has_more go along to let it be looked up. If that fails, the changes
                // are not requested.
                auto previous = previous_commit_sha(client, page, entries, index, has_more);
                if (!previous.ok()) return std::move(previous).error();
                return previous_version_changes(client, sha, previous.value());
            }();
            return [generation, sha, details = std::move(details)](AppState&, PageStates& pages) mutable {
                // Matched by commit id and generation rather than by index, which may mean another
                // entry once the list has changed.
                apply_history_version_result(pages.history, generation, sha, std::move(details));
            };
        });
}

bool start_op_rollback(Jobs& jobs, std::string sha, std::filesystem::path credentials, RemoteConfig remote,
                       std::string profile_id) {
    return start_operation(jobs, std::string(tr("Rollback")),
                           [=](const ProgressCallback& progress, const CancelFlag& cancel) mutable -> JobResult {
                               // The short id is for display; the rollback itself gets the full
                               // one.
                               send_step(progress, std::string(tr("Rolling back to")) + ": " + short_commit_id(sha));
                               Result<Manifest> outcome = [&]() -> Result<Manifest> {
                                   // Needs the stored login, without the read-token fallback of
                                   // history_client, because a rollback writes to the repo. A
                                   // failed login ends the job here.
                                   auto client = logged_in_client(store_at(credentials), remote);
                                   if (!client.ok()) return std::move(client).error();
                                   return rollback_pack(client.value(), sha, progress, cancel);
                               }();
                               return [profile_id, outcome = std::move(outcome)](AppState& s,
                                                                                 PageStates& pages) mutable {
                                   apply_rollback_result(s, pages, profile_id, std::move(outcome));
                               };
                           });
}

void apply_rollback_result(AppState& s, PageStates& pages, const std::string& profile_id, Result<Manifest> outcome) {
    if (!outcome.ok()) {
        // Rolling back to the version already in place is not a failure for the user, so it gets a
        // plain status instead of an error.
        if (is_same_version_error(outcome.error())) return set_status(s, tr(kNothingToRollBack));
        return set_error_string(s, outcome.error().full());
    }
    set_status_string(s, rollback_done_message(outcome.value()));
    // The list on screen is out of date after the rollback, but it is reset only if the page still
    // shows this profile.
    if (pages.history.profile_key && *pages.history.profile_key == profile_id)
        reset_history_page(pages.history, profile_id);
    // Queued whichever page is open: the pack on the server has changed, so the local profile has
    // to be compared with it again.
    s.pending_actions.push_back(CheckModpack{profile_id});
}

}  // namespace vorda
