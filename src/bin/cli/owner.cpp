// Logins and the owner's commands: login, logout, whoami, publish, invite,
// webhook, push, schedule, history and rollback.
#include <fmt/format.h>

#include "push/access.hpp"
#include "lib/applog.hpp"
#include "auth/oauth.hpp"
#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "auth/credentials.hpp"
#include "lib/http.hpp"
#include "push/discord.hpp"
#include "lib/fsutil.hpp"
#include "push/history.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "mods/mods.hpp"
#include "push/push.hpp"
#include "remote/remote.hpp"
#include "schedule/schedule.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

// Kept as the untranslated text, which serves as the key for tr() where the error is made.
constexpr const char* kNotOwner = "This profile is not your modpack, you only subscribed to it (vorda-cli publish …).";

// The word after the command wins over --server; nullopt leaves the choice to
// require_server_option.
std::optional<std::string> given_server(const CliArgs& args) {
    if (args.positionals.size() > 1) return args.positionals[1];
    return option_value(args.options, "server");
}

// Drops the selection error on purpose: logout and whoami use the profile only as a hint for the
// server, and must also work where no profile is chosen.
std::optional<Profile> selected_profile_or_none(const CliContext& ctx, const CliOptions& options) {
    auto p = selected_profile(ctx, options);
    if (!p.ok()) return std::nullopt;
    return std::move(p).value();
}

// A profile returned from here has a link and its role is Owner. cmd_push and cmd_rollback read
// profile.link without a test of their own and depend on that.
CliResult<Profile> owner_profile(const CliContext& ctx, const CliOptions& options) {
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    if (!profile.link) return plain_error(std::string(tr(kNotLinkedCli)));
    if (profile.link->role != Role::Owner) return plain_error(std::string(tr(kNotOwner)));
    return profile;
}

// Records the published version on the profile's link.
CliStatus record_published_version(CliContext& ctx, const std::string& id, const std::string& version) {
    // The profile is looked up again by id, since callers hold copies. A profile or link that is
    // gone is skipped without an error, so success does not prove that the version was written.
    return edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        Profile* p = c.find_profile(id);
        if (p && p->link) p->link->installed_version = version;
        return {};
    });
}

}  // namespace

// ---- Logins ----

CliResult<std::string> require_server_option(const AppConfig& config, const std::optional<std::string>& given,
                                             const Profile* profile) {
    // The sources are tried from the most explicit to the least: the given address, the profile's
    // link, then the only server in the config. Only the given address goes through
    // check_server_address, which can reject it; the stored ones are just normalized.
    if (given) return check_server_address(*given);
    if (profile && profile->link) return normalize_server_address(profile->link->remote.server);
    // With two or more servers, picking one would be a guess, and with none there is nothing to
    // pick, so both cases end in the usage error.
    if (config.servers.size() == 1) return normalize_server_address(config.servers.begin()->first);
    return usage_error(std::string(tr("Give the server (e.g. --server https://git.example.com).")));
}

// Fills a gap and never replaces: a blank id in the remote, or an id already known for the server,
// leaves the config untouched. The address is normalized first so that the lookup and the write
// use the same key.
CliStatus store_pack_client_id(CliContext& ctx, const RemoteConfig& remote) {
    if (!remote.client_id || trim_unicode(*remote.client_id).empty()) return {};
    std::string server = normalize_server_address(remote.server);
    if (server_client_id(ctx.config, server)) return {};
    // Copied before the edit, so that the lambda does not read through the remote reference while
    // the config is being changed.
    std::string id = *remote.client_id;
    return edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        c.servers[server].client_id = id;
        return {};
    });
}

// Gets the credentials first, by token or through the browser, then saves them, and only then
// enters the server in the config. A login that fails leaves both the store and the config as they
// were.
CliStatus cmd_login(CliContext& ctx, const CliArgs& args) {
    if (args.positionals.size() < 2) return missing_argument_error(tr("the server address"));
    VORDA_TRY_ASSIGN(std::string server, check_server_address(args.positionals[1]));
    // Plain HTTP brings a warning, not a refusal; the login goes on.
    if (is_insecure_http_address(server)) cli_err(fmt::format("{}: {}\n", tr("Warning"), kInsecureHttpWarning));
    std::optional<std::string> client_id;
    // An option of nothing but spaces counts as not given, so it neither hides a stored id nor
    // overwrites it.
    if (auto v = option_value(args.options, "client-id")) {
        std::string t(trim_unicode(*v));
        if (!t.empty()) client_id = t;
    }
    Credentials creds;
    // The token is read from standard input, which keeps it out of the command's arguments and so
    // out of the shell history and the process list.
    if (has_flag(args.options, "token")) {
        VORDA_TRY_ASSIGN(std::string token, read_secret_from_stdin(tr("Token")));
        VORDA_TRY_ASSIGN(creds, login_with_token(server, token));
    } else {
        std::optional<std::string> use_id = client_id;
        // The stored id goes into use_id, not client_id, because client_id decides below what is
        // written to the config and should hold only an id given in this call.
        if (!use_id) use_id = server_client_id(ctx.config, server);
        if (!use_id) {
            cli_out(fmt::format("{}\n", tr("In the browser you will appear as “tea” (the server has no VORDA app of its "
                                           "own configured).")));
        }
        cli_out(fmt::format("{}\n", tr("Allow VORDA access in the browser, then come back here.")));
        // The wait for the browser ends after 300 seconds, that is five minutes, or when
        // ctx.cancel is set.
        VORDA_TRY_ASSIGN(creds, complete_oauth_login(server, use_id, open_login_page_in_browser, ctx.cancel, std::chrono::seconds(300)));
    }
    {
        // The lock covers the save and is released at the end of this block, so it is not held
        // while the config is edited.
        VORDA_TRY_ASSIGN(auto lock, lock_credentials_store(ctx.store()));
        VORDA_TRY(save_credentials(ctx.store(), creds));
    }
    VORDA_TRY(edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        // The index operator creates the entry even when no client id was given. That matters
        // later: a server known to the config can be found by require_server_option when it is the
        // only one.
        ServerConfig& entry = c.servers[server];
        if (client_id) entry.client_id = client_id;
        return {};
    }));
    cli_out(fmt::format("{}: {} ({})\n", tr("Logged in"), shown(creds.login), shown(server)));
    return {};
}

CliStatus cmd_logout(CliContext& ctx, const CliArgs& args) {
    auto profile = selected_profile_or_none(ctx, args.options);
    // The pointer refers to the value inside the local optional, which lives until the function
    // ends.
    VORDA_TRY_ASSIGN(std::string server,
                     require_server_option(ctx.config, given_server(args), profile ? &*profile : nullptr));
    VORDA_TRY(log_out_of_server(ctx.store(), server));
    cli_out(fmt::format("{}: {}\n", tr("Logged out"), shown(server)));
    return {};
}

CliStatus cmd_whoami(CliContext& ctx, const CliArgs& args) {
    auto profile = selected_profile_or_none(ctx, args.options);
    VORDA_TRY_ASSIGN(std::string server,
                     require_server_option(ctx.config, given_server(args), profile ? &*profile : nullptr));
    // Owner and repo are empty because the question is about the login alone. The name printed
    // comes from the server's answer and not from the stored login, so success also shows that the
    // server accepts the stored credentials.
    VORDA_TRY_ASSIGN(ForgeClient client, logged_in_client(ctx.store(), new_remote_config(server, "", "")));
    VORDA_TRY_ASSIGN(std::string user, fetch_current_user(client));
    cli_out(fmt::format("{}: {} ({})\n", tr("Logged in"), shown(user), shown(server)));
    return {};
}

// ---- publish, invite, webhook ----

CliStatus cmd_publish(CliContext& ctx, const CliOptions& options) {
    // Publishing here means linking the profile to the repo as its owner; no files are uploaded,
    // which is left to cmd_push. The repo is checked, and with --create made, before the config is
    // edited, so a failed check leaves the old link in place.
    VORDA_TRY_ASSIGN(auto owner_repo, require_owner_and_repo(options));
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    VORDA_TRY_ASSIGN(std::string server, require_server_option(ctx.config, option_value(options, "server"), &profile));
    RemoteConfig remote = new_remote_config(server, owner_repo.first, owner_repo.second);
    remote.client_id = server_client_id(ctx.config, server);
    std::string target = remote_label(remote);

    const std::optional<Link>& present = profile.link;
    bool same_pack = present && is_same_remote(present->remote, remote);
    // Only an unlinked profile, or one that already owns this same repo, goes on without a
    // question. A subscriber of the same repo is asked too, since the role would change, and so is
    // the owner of another one.
    if (present && !(same_pack && present->role == Role::Owner)) {
        std::string q = tr_owned("The profile “{name}” was linked to the modpack {label}{role}. Relink it here: {target}?");
        q = fill_placeholder(q, "{name}", shown(profile.name));
        q = fill_placeholder(q, "{label}", shown(remote_label(present->remote)));
        q = fill_placeholder(q, "{role}", present->role == Role::Owner ? tr(" (owner)") : tr(" (subscribed)"));
        q = fill_placeholder(q, "{target}", shown(target));
        VORDA_TRY(confirm_or_cancel(yes_flag(options), q));
    }
    std::string description = option_value(options, "description").value_or("");
    if (has_flag(options, "create")) {
        // This client is bound to the server alone, because the repo does not exist yet; the
        // client for the repo is made after it has been created.
        VORDA_TRY_ASSIGN(ForgeClient server_client, logged_in_client(ctx.store(), new_remote_config(server, "", "")));
        VORDA_TRY(create_pack_repo(server_client, owner_repo.first, owner_repo.second, description));
        cli_out(fmt::format("{}: {}\n", tr("Created"), shown(target)));
    }
    VORDA_TRY_ASSIGN(ForgeClient client, logged_in_client(ctx.store(), remote));
    // The link keeps the server kind, so config.json and its invites carry it.
    remote.kind = client.server_kind();
    VORDA_TRY_ASSIGN(RepoInfo info, check_repo_access(client));
    // Only a definite No stops the command. Unknown goes on, and a lack of rights would then show
    // itself when something is written.
    if (info.can_write == Tristate::No) {
        return plain_error(fmt::format("{}: {}. {}", tr("You have no write access to this repo"), target,
                                       tr("Ask the owner to grant access, or create a new modpack.")));
    }
    // An empty owner_visibility means that it is not known, and does not bring the warning by
    // itself. The warning does not stop the link from being made.
    if (info.private_repo || (!info.owner_visibility.empty() && info.owner_visibility != "public")) {
        cli_err(fmt::format("{}: {}\n", tr("Warning"),
                            tr("the repo or its owner is not public – your friends will not be able to update without logging in")));
    }
    bool has_topic = std::find(info.topics.begin(), info.topics.end(), kPackTopic) != info.topics.end();
    if (!has_topic) {
        // Tried when the user is an admin or when the rights are unknown. The topic is not needed
        // for the link, so a failure goes to the log and the command continues.
        if (info.can_write == Tristate::Unknown || info.is_admin) {
            auto topic = set_pack_topic(client);
            if (!topic.ok()) {
                log_line(fmt::format("{}: {}",
                                     fill_placeholder(tr("Could not set the “{topic}” topic"), "{topic}", kPackTopic),
                                     topic.error().full()));
            }
        } else {
            log_line(fill_placeholder(fill_placeholder(tr("Only a repo admin can set the “{topic}” topic ({label})."),
                                                       "{topic}", kPackTopic),
                                      "{label}", target));
        }
    }
    // Built anew instead of changing the old link, so only what is copied below survives.
    // installed_version is not among it; cmd_push records it again, even when it finds nothing to
    // upload.
    Link link;
    link.remote = remote;
    link.role = Role::Owner;
    // The order is --name, then the old link's pack name, then the profile's name. One of them is
    // always set, which is why link.pack can be dereferenced in the final message.
    if (auto name = option_value(options, "name")) link.pack = *name;
    else if (present && present->pack) link.pack = present->pack;
    else link.pack = profile.name;
    // The ignore list belongs to one pack's files, so it is carried over only when the repo stays
    // the same.
    if (same_pack) link.owner_ignore = present->owner_ignore;
    if (!trim_unicode(description).empty()) link.description = description;
    else if (present && present->description) link.description = present->description;

    VORDA_TRY(edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        Profile* p = c.find_profile(profile.id);
        // The profile was read before the questions and the network calls, and the config may have
        // changed since. Failing here avoids reporting a link that was stored nowhere.
        if (!p) return plain_error(std::string(tr("The profile disappeared meanwhile")));
        p->link = link;
        c.active_profile = profile.id;
        // try_emplace leaves an existing entry alone, together with its client id, and adds an
        // empty one only for a new server.
        c.servers.try_emplace(server);
        return {};
    }));
    cli_out(fmt::format("{}: {} → {} (\"{}\"). {}\n", tr("Linked"), shown(profile.name), shown(target), shown(*link.pack),
                        tr("To upload: vorda-cli push \"message\"")));
    return {};
}

CliStatus cmd_invite(CliContext& ctx, const CliOptions& options) {
    // Being linked is enough; the role is not checked, so a subscriber can make an invite as well.
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    if (!profile.link) return plain_error(std::string(tr(kNotLinkedCli)));
    RemoteConfig remote = profile.link->remote;
    // Filled in on the local copy only: the invite carries the id, while the profile's stored link
    // does not change.
    if (!remote.client_id) remote.client_id = server_client_id(ctx.config, remote.server);
    std::string token;
    if (has_flag(options, "read-token")) {
        VORDA_TRY_ASSIGN(token, read_secret_from_stdin(tr("Read token")));
    }
    // Nothing but the code is printed, so the output can be copied or piped as it is.
    cli_out(make_invite_code(remote, token) + "\n");
    return {};
}

CliStatus cmd_webhook(CliContext& ctx, const CliArgs& args) {
    const std::string sub = args.positionals.size() > 1 ? args.positionals[1] : std::string();
    // The subcommand is checked before the profile is selected, so a typing mistake is reported as
    // such even where no profile is chosen.
    if (sub != "set" && sub != "clear" && sub != "test") {
        if (sub.empty()) return missing_argument_error(tr("set, clear or test"));
        return usage_error(fill_placeholder(tr("Unknown webhook command: {c} (set, clear, test)"), "{c}", sub));
    }
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
    if (sub == "set") {
        // Whoever has a Discord webhook URL can post with it, so it is read from standard input
        // like a token, and the log line below names the profile but not the URL.
        VORDA_TRY_ASSIGN(std::string url, read_secret_from_stdin(tr("Discord webhook URL")));
        VORDA_TRY(set_webhook_url(profile.id, url));
        log_line(fmt::format("Discord webhook set for \"{}\"", profile.name));
        cli_out(fmt::format("{}\n", tr("Discord webhook saved.")));
        return {};
    }
    if (sub == "clear") {
        VORDA_TRY(set_webhook_url(profile.id, std::nullopt));
        log_line(fmt::format("Discord webhook removed for \"{}\"", profile.name));
        cli_out(fmt::format("{}\n", tr("Discord webhook removed.")));
        return {};
    }
    // The test uses the saved URL, so it checks what a later announcement would use, and it fails
    // early when none is saved.
    auto url = webhook_url_for(profile.id);
    if (!url) return plain_error(std::string(tr("This profile has no Discord webhook (webhook set).")));
    VORDA_TRY(send_webhook(*url, fill_placeholder(tr("👋 VORDA test: announcements of **{pack}** will appear here."),
                                                 "{pack}", profile.name)));
    cli_out(fmt::format("{}\n", tr("Test message sent to Discord.")));
    return {};
}

// ---- push, schedule ----

CliStatus cmd_push(CliContext& ctx, const CliArgs& args) {
    // First reviews the differences against the server and shows them, then asks, then publishes.
    // The same review is passed on to publish_pack and to the announcement, so they work from what
    // the user was shown.
    VORDA_TRY_ASSIGN(Profile profile, owner_profile(ctx, args.options));
    std::string message = args.positionals.size() > 1 ? args.positionals[1] : std::string();
    auto progress = print_cli_progress();
    VORDA_TRY_ASSIGN(ForgeClient client, logged_in_client(ctx.store(), profile.link->remote));
    std::string pack;
    // A name of nothing but spaces counts as missing. A link whose pack is blank on a profile
    // called "Friends" publishes as "Friends"; if that is blank too, the name is "Modpack".
    if (profile.link->pack && !trim_unicode(*profile.link->pack).empty()) pack = *profile.link->pack;
    else if (!trim_unicode(profile.name).empty()) pack = profile.name;
    else pack = "Modpack";

    VORDA_TRY_ASSIGN(PushReview review, review_push(client, profile, progress, ctx.cancel));
    end_pending_progress_line();
    std::string summary = tr_owned("\n+{added} new, ~{changed} modified, -{removed} removed; mods: {mods}");
    // With three files added, one modified and none deleted the line starts "+3 new, ~1 modified,
    // -0 removed". The counts are of files; the mods are summed up separately at the end.
    summary = fill_placeholder(summary, "{added}", std::to_string(review.file_changes.added.size()));
    summary = fill_placeholder(summary, "{changed}", std::to_string(review.file_changes.modified.size()));
    summary = fill_placeholder(summary, "{removed}", std::to_string(review.file_changes.deleted.size()));
    summary = fill_placeholder(summary, "{mods}", mod_changes_summary(review.mod_changes));
    cli_out(summary + "\n");
    // The server answered but its manifest could not be read. When review.server itself is unset
    // there is nothing to overwrite, so no warning is given.
    if (review.server && !review.server->manifest) {
        cli_err(fmt::format("{}: {}\n", tr("Warning"),
                            tr("the manifest.json on the server is unreadable; the upload will overwrite it")));
    }
    if (!pack_has_changes(review, profile, pack)) {
        // Nothing to publish; still the package may lack a file of the head
        // or hold a damaged one, and the head may be a version this profile
        // never recorded (a publish cut short after its commit).
        VORDA_TRY_ASSIGN(UploadTally fixed, repair_pack_files(client, profile, review, progress, ctx.cancel));
        end_pending_progress_line();
        // Both the server state and its manifest are used without a test here. This branch relies
        // on pack_has_changes returning true whenever either is absent; a change to that function
        // must keep this.
        const std::string& head = review.server->manifest->version;
        if (profile.link->installed_version != head) VORDA_TRY(record_published_version(ctx, profile.id, head));
        if (fixed.files > 0) {
            std::string repaired = tr_owned("Uploaded to the server again: {files} files ({size})");
            repaired = fill_placeholder(repaired, "{files}", std::to_string(fixed.files));
            repaired = fill_placeholder(repaired, "{size}", format_size(fixed.bytes));
            cli_out(repaired + "\n");
        }
        cli_out(fmt::format("{}\n", tr("No changes since the last upload.")));
        return {};
    }
    // Up to here nothing has been uploaded on this path; the repair above belongs to the branch
    // that has already returned.
    VORDA_TRY(confirm_or_cancel(yes_flag(args.options), tr("Upload it?")));
    // Taken from the review, so that publish_pack gets as its base the server state on which the
    // summary above was built.
    UploadBase base = upload_base_from_review(review);
    VORDA_TRY_ASSIGN(PublishOutcome result, publish_pack(client, profile, pack, message, base, &review, progress, ctx.cancel));
    end_pending_progress_line();
    // publish_pack can still find that there is nothing to commit. The server's version is then
    // recorded if the profile has another one, so that the link agrees with the server.
    if (!result.committed) {
        if (result.server_version && profile.link->installed_version != *result.server_version)
            VORDA_TRY(record_published_version(ctx, profile.id, *result.server_version));
        cli_out(fmt::format("\n{}\n", tr("No changes since the last upload.")));
        return {};
    }
    // The version is on the server whatever happens to the local record, so
    // the friends hear of it before a failed save is reported.
    CliStatus recorded = record_published_version(ctx, profile.id, result.manifest.version);
    std::string published = tr_owned("\nPublished: {version} – {files} files uploaded ({size})");
    published = fill_placeholder(published, "{version}", shown(result.manifest.version));
    published = fill_placeholder(published, "{files}", std::to_string(result.uploaded_files));
    published = fill_placeholder(published, "{size}", format_size(result.uploaded_bytes));
    cli_out(published + "\n");
    auto announced = announce_on_discord(profile.id, result.manifest, review.mod_changes, std::string(kAnnouncementLink));
    // A failed announcement is reported but does not change the command's result, because the pack
    // is already published.
    if (!announced.ok()) {
        cli_err(fmt::format("{}: {}\n", tr("Discord announcement failed"), shown_error_chain(announced.error())));
    } else if (announced.value() == Announced::Sent) {
        cli_out(fmt::format("{}\n", tr("Announced on Discord.")));
    }
    // Returned last: if the local save failed, the command still ends with that error, after the
    // user has read that the publish itself went through.
    return recorded;
}

CliStatus cmd_schedule(CliContext& ctx, const CliArgs& args) {
    const auto& p = args.positionals;
    const std::string sub = p.size() > 1 ? p[1] : std::string();
    if (sub == "show") {
        VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
        // A request whose run was killed outright is shown as due again.
        (void)put_back_abandoned_scheduled_claims();
        // Read after the abandoned claims have been put back, so a request returned just now is
        // found as well.
        auto entry = scheduled_publish_for(profile.id);
        if (!entry) {
            cli_out(fmt::format("{}\n", tr("No scheduled publish.")));
            return {};
        }
        // If the stored time cannot be parsed, its raw text is shown instead, so the entry stays
        // visible and can still be cleared.
        auto at = local_time_or_error(entry->at);
        std::string when = at ? format_local(*at, "%Y-%m-%d %H:%M") : shown(entry->at);
        std::string line = fill_placeholder(tr("⏰ Publishes on {when}"), "{when}", when);
        if (!entry->message.empty()) line += fmt::format(" – {}", shown(entry->message));
        cli_out(line + "\n");
        return {};
    }
    if (sub == "clear") {
        VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
        VORDA_TRY(set_scheduled_publish(profile.id, std::nullopt));
        cli_out(fmt::format("{}\n", tr("Schedule cancelled.")));
        return {};
    }
    if (sub == "set") {
        VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
        // The role is checked only when a schedule is set. show and clear work for any profile, so
        // an entry can still be removed after the profile has lost its owner link.
        if (!profile.link || profile.link->role != Role::Owner) {
            return plain_error(std::string(tr("Only the modpack owner's profile can be published")));
        }
        if (p.size() < 3) return missing_argument_error(tr("the time (YYYY-MM-DD HH:MM)"));
        VORDA_TRY_ASSIGN(LocalDateTime when, parse_schedule_time(p[2], local_now()));
        // The time is stored in RFC 3339 form, which includes the UTC offset, so it names one
        // moment even if the computer's time zone changes later. The message is optional and stays
        // empty when no fourth word is given.
        Scheduled entry{format_rfc3339(when), p.size() > 3 ? p[3] : std::string()};
        VORDA_TRY(set_scheduled_publish(profile.id, entry));
        log_line(fmt::format("Publish of \"{}\" scheduled for {}", profile.name, entry.at));
        cli_out(fill_placeholder(tr("⏰ Publishes on {when}"), "{when}", format_local(when, "%Y-%m-%d %H:%M")) + "\n");
        return {};
    }
    // What is left must be "run"; an empty or unknown subcommand gets the syntax text.
    if (sub != "run") return usage_error(std::string(tr(kScheduleSyntax)));

    // Done before the due requests are loaded, so that a request put back now can run in this same
    // pass. If putting back fails, the requests that are due are still handled.
    auto back = put_back_abandoned_scheduled_claims();
    if (back.ok()) {
        for (const auto& id : *back) {
            const Profile* found = ctx.config.find_profile(id);
            cli_out(fill_placeholder(tr("{name}: the scheduled publish was claimed by a VORDA that stopped before "
                                        "publishing; it is due again."),
                                     "{name}", found ? shown(found->name) : shown(id)) +
                    "\n");
        }
    }
    auto due = load_scheduled_publishes(local_now());
    if (due.empty()) {
        cli_out(fmt::format("{}\n", tr("Nothing is due.")));
        return {};
    }
    auto progress = print_cli_progress();
    for (const auto& [id, listed] : due) {
        // Another program (the desktop's timer) may take the same request at
        // the same moment: only the one whose claim succeeds runs it.
        VORDA_TRY_ASSIGN(std::optional<Scheduled> claimed, claim_scheduled_publish(id, local_now()));
        // An empty result means that another program got there first. From here on the claimed
        // entry is used and not the listed one, since the listed one dates from before the claim.
        if (!claimed) continue;
        const Scheduled& entry = *claimed;
        const Profile* found = ctx.config.find_profile(id);
        if (!found) {
            // The profile no longer exists, so the request cannot be published; its claim is
            // dropped and the loop goes on with the next one.
            drop_scheduled_claim(id, entry);
            continue;
        }
        // A copy, because found points into ctx.config, which record_published_version edits
        // further down while the profile is still in use.
        Profile profile = *found;
        log_line(fmt::format("Scheduled publish of \"{}\" starts (CLI)", profile.name));
        ClaimedPublishRun run = run_claimed_scheduled_publish(ctx.store(), profile, id, entry, progress, ctx.cancel);
        auto& outcome = run.outcome;
        end_pending_progress_line();
        // One failed publish does not stop the others: it is logged and printed, and the loop
        // continues. The user is also told whether the request went back on the schedule or could
        // not be put back.
        if (!outcome.ok()) {
            log_line(fmt::format("Scheduled publish of \"{}\" failed: {}", profile.name, outcome.error().full()));
            cli_err(fmt::format("{}: {}: {}\n", shown(profile.name), tr("Scheduled publish failed"),
                                shown_error_chain(outcome.error())));
            if (run.put_back) cli_err(fmt::format("{}: {}\n", shown(profile.name), scheduled_publish_put_back_text()));
            else if (run.put_back_error)
                cli_err(fmt::format("{}: {}: {}\n", shown(profile.name),
                                    tr("The request could not go back on the schedule"),
                                    shown_error_chain(*run.put_back_error)));
            continue;
        }
        // A run that succeeded but holds no value had nothing to publish, which is not a failure
        // and leaves no version to record.
        if (!outcome.value()) {
            cli_out(fmt::format("{}: {}\n", shown(profile.name), tr("Scheduled publish: nothing changed since the last publish.")));
            continue;
        }
        const ScheduledPublishOutcome& done = *outcome.value();
        if (done.outcome.committed) VORDA_TRY(record_published_version(ctx, profile.id, done.outcome.manifest.version));
        std::string text = fill_placeholder(fill_placeholder(tr("Scheduled publish done: {pack} {version}"), "{pack}",
                                                             done.outcome.manifest.pack),
                                            "{version}", done.outcome.manifest.version);
        log_line(text);
        // Added after the log line has been written, so the Discord note is seen in the output but
        // not in the log.
        if (done.discord_note) text += fmt::format(" · {}", *done.discord_note);
        // shown() is applied to the whole line here, because the pack name and version were filled
        // in from the manifest unchanged.
        cli_out(shown(text) + "\n");
    }
    return {};
}

// ---- history, rollback ----

CliStatus cmd_history(CliContext& ctx, const CliOptions& options) {
    VORDA_TRY_ASSIGN(uint32_t page, option_positive_int(options, "page"));
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    if (!profile.link) return plain_error(std::string(tr(kNotLinkedCli)));
    const RemoteConfig& remote = profile.link->remote;
    // Uses the link's read token instead of a stored login, so a subscriber who never logged in
    // can read the history too.
    ForgeClient client = forge_client_with_token(remote, remote.read_token);
    auto fetched = fetch_history_page(client, page, kHistoryPageSize);
    if (!fetched.ok()) {
        // The first error is handed to check_pack_access along with the client, so that the access
        // to the pack can be looked at before the failure is reported.
        return check_pack_access(client, std::move(fetched).error()).context(std::string(tr("Cannot download the history")));
    }
    const auto& slice = fetched.value();
    std::string out;
    for (const auto& e : slice.entries) {
        auto t = local_time_or_error(e.date);
        // A date that cannot be parsed is printed as the server sent it, so one odd entry does not
        // spoil the page.
        std::string date = t ? format_local(*t, "%Y.%m.%d. %H:%M") : e.date;
        out += fmt::format("{}  {}  {}  ({})\n", shown(truncate_chars(e.sha, 10)), shown(date), shown(e.message),
                           shown(e.author));
    }
    // An empty first page means that nothing has been published, while an empty later page only
    // means that the user has gone past the end.
    if (slice.entries.empty()) out += fmt::format("{}\n", page == 1 ? tr("No published versions yet.") : tr("No more entries."));
    // Added in 64 bits, since the largest uint32_t page would otherwise wrap round to 0.
    if (slice.has_more) out += fmt::format("{}: vorda-cli history --page {}\n", tr("Older"), static_cast<uint64_t>(page) + 1);
    cli_out(out);
    return {};
}

// The commit id is checked for presence only; whether it exists is left to rollback_pack.
// Ownership comes before the question, and the login is needed only once the user has agreed.
CliStatus cmd_rollback(CliContext& ctx, const CliArgs& args) {
    if (args.positionals.size() < 2) return missing_argument_error(tr("the commit id (vorda-cli history)"));
    const std::string& commit = args.positionals[1];
    VORDA_TRY_ASSIGN(Profile profile, owner_profile(ctx, args.options));
    std::string q = fill_placeholder(tr("Roll your {label} modpack back to this version: {commit}?"), "{label}",
                                     shown(remote_label(profile.link->remote)));
    VORDA_TRY(confirm_or_cancel(yes_flag(args.options), fill_placeholder(q, "{commit}", shown(commit))));
    VORDA_TRY_ASSIGN(ForgeClient client, logged_in_client(ctx.store(), profile.link->remote));
    auto rolled = rollback_pack(client, commit, {}, ctx.cancel);
    if (!rolled.ok()) {
        // This case is recognized by its message text, so the error must carry kNothingToRollBack
        // untranslated; translating it inside rollback_pack would turn this success into a
        // failure.
        if (rolled.error().message() == kNothingToRollBack) {
            cli_out(fmt::format("{}\n", tr(kNothingToRollBack)));
            return {};
        }
        return std::move(rolled).error();
    }
    const Manifest& m = rolled.value();
    constexpr std::string_view prefix = "Rollback: ";
    std::string_view msg = m.message;
    // The message "Rollback: 1.4.0" gives "1.4.0". substr stops at the end of a shorter message,
    // so such a message just fails the comparison, and a prefix with nothing after it leaves old
    // empty; both lead to the general text below.
    std::string old = msg.substr(0, prefix.size()) == prefix ? std::string(trim_unicode(msg.substr(prefix.size()))) : "";
    if (!old.empty()) {
        std::string line = fill_placeholder(tr("Done: version {old} is the latest again ({new})"), "{old}", old);
        cli_out(shown(fill_placeholder(line, "{new}", m.version)) + "\n");
    } else {
        cli_out(fmt::format("{}: {} {} – {}\n", tr("Rolled back"), tr("new version"), shown(m.version), shown(m.message)));
    }
    return {};
}

}  // namespace vorda
