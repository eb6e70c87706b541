/*
 * Draws the Publish page for the selected profile and stores its schedule and webhook.
 * draw_publish_page first brings the page state in line with the profile and its link, then draws
 * the server field and the login panel, and goes further only with a login. An owner linked to
 * that server gets the visibility check, push review, invite code, schedule and announcement;
 * otherwise the repository form creates or links a repo. Long work is started as jobs, and the
 * page draws from PublishPageState while they run. Values that are costly to get are cached there
 * under keys that say what they were made for.
 */
#include "gui/publish/publish_page.hpp"

#include <algorithm>

#include <imgui.h>

#include "auth/credentials.hpp"
#include "gui/jobs/pack_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/publish/login_panel.hpp"
#include "gui/publish/publish_logic.hpp"
#include "gui/update/pack_ui.hpp"
#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "lib/text.hpp"
#include "mods/mods.hpp"
#include "push/discord.hpp"
#include "scan/filesets.hpp"

namespace vorda {

using namespace packui;

namespace {

constexpr ImU32 kGreen = kColorGood, kRed = kColorError, kAmber = kColorWarning;

// The fields that follow the profile's link.
void fill_from_link(PublishPageState& page, const AppConfig& config, const Profile& profile) {
    PublishDefaults d = publish_defaults(config, profile);
    page.server = d.server;
    page.pack_name = d.pack_name;
    page.description = d.description;
    page.owner = d.owner;
    page.repo = d.repo;
    page.create_new = d.create_new;
    // Remembered so that draw_publish_page can tell when the link has changed under the filled
    // fields.
    page.set_up_link = publish_setup_link(profile);
}

// The whole state is replaced, so drafts, reviews and login caches of the former profile can't
// appear under this one. The webhook and schedule are read here once and then kept in the page,
// not read on each draw.
void set_up_for(PublishPageState& page, const AppConfig& config, const Profile& profile) {
    page = PublishPageState{};
    page.profile_id = profile.id;
    fill_from_link(page, config, profile);
    page.stored_webhook = webhook_url_for(profile.id);
    page.webhook_text = page.stored_webhook.value_or("");
    page.scheduled = scheduled_publish_for(profile.id);
    page.schedule_time_text = suggest_schedule_time(local_now());
}

// Offers the way back only while an owner is choosing another repo; without an owner link there is
// nothing to return to.
void draw_back_to_linked_repo(PublishPageState& page, const Link* owner) {
    if (owner && page.another_repo) {
        vspace(4);
        if (button(tr("Cancel"))) return_to_linked_repo(page, owner->remote);
        hover_text(fill_placeholder(tr("Back to: {repo}"), "{repo}", repo_label(owner->remote)));
    }
}

void draw_invite_code(PublishPageState& page, const RemoteConfig& remote) {
    strong(tr("Invite code"));
    if (button(tr("Create invite code"))) page.invite_code = make_invite_code(remote, "");
    if (page.invite_code) {
        // The field edits a copy that is lost after the frame, so typing in it can't change the
        // code. The Copy button takes the kept original.
        std::string copy = *page.invite_code;
        // Leaves room for the Copy button within limits: with 600 points free the field gets 420
        // rather than 490, and with 200 free it gets 160 rather than 90.
        float w = std::clamp(ImGui::GetContentRegionAvail().x - pt(110), pt(160), pt(420));
        ImGui::SetNextItemWidth(w);
        input_text("##publish-invite", copy, 0);
        ImGui::SameLine();
        if (button(tr("📋 Copy"))) ImGui::SetClipboardText(page.invite_code->c_str());
        small_weak(tr("Send it to your friends: pasted on the Join screen, it gives them the modpack. It contains no "
                      "password or token."));
    }
}

void draw_repo_visibility(PublishPageState& page, Jobs& jobs, const std::string& profile_id, const Link& owner) {
    const std::string label = repo_label(owner.remote);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Modpack:");
    ImGui::SameLine();
    mono(label);
    ImGui::SameLine();
    // Only the page state changes here; the profile's link stays as it is. From the next draw the
    // repository form replaces this view, starting with a repo name made from the pack name.
    if (button(tr("Another repo"), !jobs.operation)) {
        page.another_repo = true;
        page.create_new = true;
        page.repo = repo_name_from_pack_name(page.pack_name);
    }
    // The label of the repo is the cache key, so one check starts per repo and not one per frame.
    // The state is set to checking first, so the result of another repo is not shown meanwhile.
    if (page.visibility_key != label) {
        page.visibility_key = label;
        page.visibility = VisibilityChecking{};
        start_task_publish_info(jobs, profile_id, owner.remote, label);
    }
    bool again = false;
    // Counts as public only if the repo isn't private and the owner's visibility is "public" or
    // empty. A public repo under a "private" owner therefore falls to the last branch, as does a
    // failed check that carries no text.
    if (std::holds_alternative<VisibilityChecking>(page.visibility)) {
        spinner();
        ImGui::SameLine();
        small_weak(tr("Checking visibility…"));
    } else if (const auto* info = std::get_if<RepoInfo>(&page.visibility);
               info && !info->private_repo && (info->owner_visibility.empty() || info->owner_visibility == "public")) {
        ImGui::PushFont(ui_font(FontRole::Small));
        colored(kGreen, tr("✔ Public: your friends can update without logging in."));
        ImGui::PopFont();
    } else if (const auto* f = std::get_if<VisibilityFailed>(&page.visibility); f && f->text) {
        colored_wrapped(kAmber, tr("Could not check whether your friends can see the modpack."));
        small_weak(*f->text);
        again = small_button(tr("Check again"));
    } else {
        colored_wrapped(kAmber, tr("⚠ The repo or its owner is not public: your friends won't be able to update. Make "
                                   "the repo and the owner (user/org) public in Forgejo."));
        again = small_button(tr("Check again"));
    }
    // Dropping the key makes the next draw see a new repo and start the check again.
    if (again) page.visibility_key.reset();
}

// Works in two stages: without a review it shows only the fields and the review button, and with
// one it lists the changes and offers the push. The fields stay editable after the review, so the
// question whether anything changed is answered again when they do.
void draw_push_review(PublishPageState& page, AppState& s, Jobs& jobs, const Profile& profile, const Link& owner) {
    const bool op_running = jobs.operation.has_value();
    strong(tr("Push"));
    // Laid out like the repository form: the fields right after the widest label.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(pt(5), pt(3)));
    if (ImGui::BeginTable("publish-push-grid", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Modpack neve:");
        ImGui::TableNextColumn();
        input_text("##push-pack", page.pack_name, 300);
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(std::string(tr("Description:")).c_str());
        ImGui::TableNextColumn();
        std::string hint(tr("optional"));
        input_text("##push-description", page.description, 300, hint.c_str());
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    if (button(tr("🔄 Review changes"), !op_running)) {
        // The old review goes before the new one starts, so it can't be pushed while the new one
        // is being made.
        page.preview.reset();
        start_op_push_preview(jobs, profile.id, s.credentials_path, owner.remote, profile);
    }
    if (!page.preview) {
        // The cached answer identifies its review by address only. A later review could be placed
        // at the same address, so the answer must not outlive the review.
        page.changes_check.reset();
        small_weak(tr("Before pushing, review what changed since the last version."));
        return;
    }
    const PushReview& r = *page.preview;
    vspace(6);
    // Three cases: a server state with a readable manifest, no server state at all for a first
    // publish, and a server state without a manifest, which the push replaces.
    if (r.server && r.server->manifest) {
        const Manifest& m = *r.server->manifest;
        std::string msg(trim_unicode(m.message));
        // The version is filled in before the message, so a "{ver}" written in a message stays as
        // text.
        std::string text = fill_placeholder(tr("Latest version: {ver}{msg}"), "{ver}", m.version);
        ImGui::TextUnformatted(fill_placeholder(text, "{msg}", msg.empty() ? "" : " – „" + msg + "”").c_str());
    } else if (!r.server) {
        ImGui::TextUnformatted(std::string(tr("No published version yet – this will be the first.")).c_str());
    } else {
        colored_wrapped(kAmber, tr("The modpack manifest (manifest.json) on the server is corrupt – pushing will replace it."));
    }
    // Sums all files of the pack, not only the changed ones.
    uint64_t total = 0;
    for (const auto& f : r.files) total += f.size;
    // The values go into the "{}" marks by position: new, modified, deleted, file count, size. A
    // translation has to keep this order, or the numbers land beside the wrong words.
    ImGui::TextUnformatted(fill_in_order(std::string(tr("Files: +{} new, ~{} modified, −{} deleted ({} files in total, {})")),
                                         {std::to_string(r.file_changes.added.size()),
                                          std::to_string(r.file_changes.modified.size()),
                                          std::to_string(r.file_changes.deleted.size()), std::to_string(r.files.size()),
                                          format_size(total)})
                               .c_str());
    strong(std::string(tr("Mods")) + ": " + tr_owned(mod_changes_summary(r.mod_changes)));
    // An empty mod list is only a warning; it doesn't disable the push.
    if (r.mods.empty()) {
        ImGui::PushFont(ui_font(FontRole::Small));
        colored_wrapped(kAmber, tr("No mods found in the profile (or the mod list cannot be read right now): pushing "
                                   "without a mod list."));
        ImGui::PopFont();
    }
    const ModListDiff& d = r.mod_changes;
    size_t n = d.added.size() + d.removed.size() + d.updated.size() + d.toggled.size();
    // ImGui takes the identity of the header from the text after "###", so it stays open when the
    // count in its title changes.
    if (n && ImGui::CollapsingHeader(("Modok (" + std::to_string(n) + ")###publish-mods").c_str())) {
        // The list is as high as its lines plus one, up to 260 points: three changes take four
        // line heights. Beyond the limit it scrolls.
        begin_child("publish-mods-list", ImVec2(0, std::min(pt(260), ImGui::GetTextLineHeightWithSpacing() * (n + 1))));
        for (const auto& m : d.added) colored(kGreen, "+ " + m.key() + " " + m.version);
        for (const auto& m : d.removed) colored(kRed, "− " + m.key() + " " + m.version);
        // Each pair holds the old entry first and the new one second.
        for (const auto& [o, m] : d.updated) colored(kAmber, "⬆ " + m.key() + ": " + o.version + " ➡ " + m.version);
        for (const auto& m : d.toggled)
            colored(kAmber, "~ " + m.key() + " – " + std::string(m.enabled ? tr("enabled") : tr("disabled")));
        ImGui::EndChild();
    }
    if (!r.file_changes.empty() && ImGui::CollapsingHeader((std::string(tr("Files")) + "###publish-files").c_str())) {
        begin_child("publish-files-list", ImVec2(0, pt(260)));
        // Draws one kind of change, or nothing when it has no paths. Paths are summed up as a
        // label with a count, which keeps the list short when a mod brings many files.
        auto group = [&](const char* name, ImU32 color, const std::vector<std::string>& paths) {
            if (paths.empty()) return;
            ImGui::PushFont(ui_font(FontRole::Strong));
            colored(color, std::string(tr(name)) + " (" + std::to_string(paths.size()) + ")");
            ImGui::PopFont();
            for (const auto& [label, count] : group_paths_for_display(paths))
                small_text(fill_placeholder(fill_placeholder(tr("    {group}: {n} files"), "{group}", label), "{n}",
                                            std::to_string(count)));
        };
        group("New", kGreen, r.file_changes.added);
        group("Modified", kAmber, r.file_changes.modified);
        group("Deleted", kRed, r.file_changes.deleted);
        ImGui::EndChild();
    }
    std::string pack(trim_unicode(page.pack_name));
    std::string description(trim_unicode(page.description));
    // The typed name and description go into a copy, and both the change test and the push use it.
    // The profile in the configuration is not touched by typing.
    Profile copy = profile;
    if (copy.link) {
        copy.link->pack = pack;
        copy.link->description = description.empty() ? std::nullopt : std::optional(description);
    }
    // The comparison is kept until one of its inputs differs: pack name, description, ignore list
    // or review. One more letter in the description is enough to run it again; idle frames reuse
    // the answer.
    const auto& ignore = owner.owner_ignore;
    if (!page.changes_check || page.changes_check->pack_name != pack || page.changes_check->description != description ||
        page.changes_check->ignore != ignore || page.changes_check->review != page.preview.get()) {
        page.changes_check = ChangesCheck{pack, description, ignore, page.preview.get(),
                                          pack_has_changes(r, copy, pack)};
    }
    vspace(6);
    // With nothing changed the note field and the Push button are replaced by a banner, so an
    // identical version can't be pushed from here.
    if (page.changes_check->changed) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(std::string(tr("What did you change?")).c_str());
        ImGui::SameLine();
        std::string hint(tr("e.g. new mods, updates"));
        input_text("##push-note", page.change_note, 320, hint.c_str());
        if (pack.empty()) {
            ImGui::PushFont(ui_font(FontRole::Small));
            colored(kRed, "Adj nevet a modpacknek.");
            ImGui::PopFont();
        }
        // The push gets the same review object that is on screen, together with the edited copy.
        // It needs a pack name and no running operation.
        if (primary_button(tr("⬆ Push"), !pack.empty() && !op_running) && copy.link)
            start_op_push(jobs, s.credentials_path, copy.link->remote, copy.link->description, copy, page.preview, pack,
                          std::string(trim_unicode(page.change_note)), profile.id);
    } else {
        filled_box(tr("No changes since the last push."), kBannerGreen);
    }
}

}  // namespace

// The stores below wait for their file's lock a moment only (the drawing
// thread): past it nothing is stored, and what was typed stays in the fields
// for the next press.
void schedule_publish(PublishPageState& page, AppState& s, const Profile& profile, const LocalDateTime& now) {
    // The typed time is read relative to the given local time; text that can't be read ends here
    // with its error and stores nothing.
    auto at = parse_schedule_time(page.schedule_time_text, now);
    if (!at.ok()) return set_error_string(s, at.error().full());
    // Stored in RFC 3339 form, which carries the offset from UTC, so the entry names one moment
    // whatever time zone it is later read in.
    Scheduled entry{format_rfc3339(at.value()), std::string(trim_unicode(page.schedule_message_text))};
    auto stored = set_scheduled_publish(profile.id, entry, kDrawingThreadLockWait);
    if (!stored.ok()) return set_error_string(s, state_file_failure_text(stored.error(), "schedule.json"));
    push_log(s, "Publish of \"" + profile.name + "\" scheduled for " + entry.at);
    // Set only after the file was written, so the page doesn't show a schedule that wasn't stored.
    page.scheduled = entry;
    set_status(s, tr("Scheduled."));
}

void cancel_scheduled_publish(PublishPageState& page, AppState& s, const Profile& profile) {
    // An empty entry removes the profile's schedule. If that fails, the page keeps showing it.
    auto done = set_scheduled_publish(profile.id, std::nullopt, kDrawingThreadLockWait);
    if (!done.ok()) return set_error_string(s, state_file_failure_text(done.error(), "schedule.json"));
    push_log(s, "Scheduled publish of \"" + profile.name + "\" cancelled");
    page.scheduled.reset();
    set_status(s, tr("Schedule cancelled."));
}

void save_webhook(PublishPageState& page, AppState& s, const Profile& profile) {
    std::string trimmed(trim_unicode(page.webhook_text));
    // A blank field means removal, so the same button both saves and deletes the webhook.
    std::optional<std::string> typed = trimmed.empty() ? std::nullopt : std::optional(trimmed);
    auto stored = set_webhook_url(profile.id, typed, kDrawingThreadLockWait);
    if (!stored.ok()) return set_error_string(s, state_file_failure_text(stored.error(), "webhooks.json"));
    // From here the typed and stored values agree, which disables Save and, if an address is set,
    // enables the test message.
    page.stored_webhook = typed;
    // The log says only that the webhook was set or removed, because its address is a secret.
    push_log(s, "Discord webhook " + std::string(typed ? "set" : "removed") + " for \"" + profile.name + "\"");
    set_status(s, typed ? tr("Discord webhook saved.") : tr("Discord webhook removed."));
}

namespace {

void draw_scheduled_publish(PublishPageState& page, AppState& s, const Profile& profile) {
    ImGui::Separator();
    strong(tr("Scheduled publish"));
    // Without a stored schedule only the form is drawn; with one, only its summary and the cancel
    // button.
    if (!page.scheduled) {
        wrapped(tr("Prepare the modpack during the week and let it go out at a set time — with whatever state the "
                   "profile has then."));
        input_text("##schedule-time", page.schedule_time_text, 140, "2026-11-06 18:00");
        ImGui::SameLine();
        std::string hint(tr("What changed? (optional)"));
        input_text("##schedule-message", page.schedule_message_text, 260, hint.c_str());
        ImGui::SameLine();
        if (button(tr("⏰ Schedule"))) schedule_publish(page, s, profile, local_now());
        return;
    }
    // The stored text is the fallback: a time that can't be read is shown as it is.
    std::string when = page.scheduled->at;
    if (auto t = local_time_or_error(page.scheduled->at)) when = format_local(*t, "%Y-%m-%d %H:%M");
    colored(kGreen, fill_placeholder(tr("⏰ Publishes on {when}"), "{when}", when));
    if (!page.scheduled->message.empty()) {
        ImGui::SameLine();
        weak("„" + page.scheduled->message + "”");
    }
    ImGui::SameLine();
    // Must stay after the last use of the schedule in this function, because a press can empty
    // page.scheduled.
    if (button(tr("Cancel the schedule"))) cancel_scheduled_publish(page, s, profile);
    small_text(tr("VORDA must be running then (or it publishes at its next start); on a server use `vorda-cli schedule "
                  "run` from cron."));
}

void draw_discord_announcement(PublishPageState& page, AppState& s, Jobs& jobs, const Profile& profile) {
    ImGui::Separator();
    strong(tr("Discord announcement"));
    wrapped(tr("Paste a Discord webhook of your group's channel (channel settings > Integrations > Webhooks). Every new "
               "version is then announced there with the list of changed mods."));
    // The address is a secret: the field never shows it.
    input_text("##discord-webhook", page.webhook_text, 320, "https://discord.com/api/webhooks/…", true);
    std::string trimmed(trim_unicode(page.webhook_text));
    // Trimmed in the same way as in save_webhook, so spaces around an unchanged address don't
    // enable Save.
    std::optional<std::string> typed = trimmed.empty() ? std::nullopt : std::optional(trimmed);
    ImGui::SameLine();
    if (button(tr("Save"), typed != page.stored_webhook)) save_webhook(page, s, profile);
    ImGui::SameLine();
    // The test needs a field equal to the stored address, so a newly pasted webhook has to be
    // saved before it can be tried.
    if (button(tr("Send a test message"), page.stored_webhook && typed == page.stored_webhook))
        start_task_discord_test(jobs, profile.id, std::string(trim_unicode(page.pack_name)), *page.stored_webhook);
}

// Picks the owner and repo for a profile without an owner link, for an owner moving to another
// repo, or for a server other than the linked one. Pressing the button starts the setup operation;
// the link itself is not changed here.
void repository_form(PublishPageState& page, AppState& s, Jobs& jobs, const Profile& profile, const Link* owner,
                     const std::string& server, const std::string& login) {
    strong(tr("Modpack repo"));
    auto key = std::make_pair(server, login);
    // The owner list belongs to one server and login, and is asked for again when either changes.
    // The login and the owner already in the field can be chosen at once, while the task runs.
    if (page.owner_list_key != key) {
        page.owner_list_key = key;
        page.owner_choices = {login};
        if (!page.owner.empty() && page.owner != login) page.owner_choices.push_back(page.owner);
        start_task_publish_owners(jobs, profile.id, s.credentials_path, server, login);
    }
    // A blank owner falls back to the login, so clearing it never leaves the form without one.
    if (trim_unicode(page.owner).empty()) page.owner = login;
    // ImGui's radio buttons work on an int, so the flag is turned into 1 or 0 and back.
    int create = page.create_new ? 1 : 0;
    ImGui::RadioButton(std::string(tr("Create a new modpack")).c_str(), &create, 1);
    ImGui::SameLine();
    ImGui::RadioButton(std::string(tr("Existing repo")).c_str(), &create, 0);
    page.create_new = create == 1;
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(pt(5), pt(3)));
    if (ImGui::BeginTable("publish-repo-grid", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Tulaj:");
        ImGui::TableNextColumn();
        ImGui::SetNextItemWidth(pt(260));
        if (ImGui::BeginCombo("##publish-owner", page.owner.c_str())) {
            for (const auto& o : page.owner_choices) {
                // The suffix is only for display; the plain name is compared and stored.
                std::string label = o == login ? o + " (te)" : o;
                if (ImGui::Selectable(label.c_str(), o == page.owner)) page.owner = o;
            }
            ImGui::EndCombo();
        }
        if (task_running(jobs, "publish:owners:" + profile.id)) {
            ImGui::SameLine();
            spinner();
        }
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(std::string(tr("Repo name:")).c_str());
        ImGui::TableNextColumn();
        input_text("##publish-repo", page.repo, 260, "pl. crew-modpack");
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted("Modpack neve:");
        ImGui::TableNextColumn();
        input_text("##publish-pack", page.pack_name, 260);
        if (page.create_new) {
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted(std::string(tr("Description:")).c_str());
            ImGui::TableNextColumn();
            std::string hint(tr("optional"));
            input_text("##publish-description", page.description, 260, hint.c_str());
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    std::string repo(trim_unicode(page.repo));
    auto check = check_repo_name(repo);
    // An empty name disables the button below without an error text, so a form not yet filled in
    // doesn't complain.
    if (!check.ok() && !repo.empty()) {
        ImGui::PushFont(ui_font(FontRole::Small));
        colored_wrapped(kRed, check.error().full());
        ImGui::PopFont();
    }
    if (page.create_new)
        small_weak(tr("The repo will be public so your friends can update without logging in. It contains no password "
                      "or token."));
    vspace(4);
    bool enabled = check.ok() && !trim_unicode(page.owner).empty() && !jobs.operation;
    // The radio button above can have the same text. The part after "##" isn't shown but makes the
    // ImGui id different, so the two don't clash.
    if (button(std::string(page.create_new ? tr("Create a new modpack") : tr("Link")) + "##publish-setup", enabled)) {
        RemoteConfig remote = new_remote_config(server, page.owner, page.repo);
        // The remote carries the client id configured for this server, if there is one.
        remote.client_id = server_client_id(s.config, server);
        start_op_publish_setup(jobs, page.create_new, s.credentials_path, remote,
                               std::string(trim_unicode(page.description)), profile.id,
                               std::string(trim_unicode(page.pack_name)));
    }
    if (owner && page.another_repo) {
        ImGui::SameLine();
        if (button(tr("Cancel"))) return_to_linked_repo(page, owner->remote);
    }
}

}  // namespace

// Puts back only the server and repo fields. The pack name and description typed meanwhile stay.
void return_to_linked_repo(PublishPageState& page, const RemoteConfig& linked) {
    page.another_repo = false;
    page.server = linked.server;
    page.owner = linked.owner;
    page.repo = linked.repo;
    page.create_new = false;
}

void draw_publish_page(PublishPageState& page, AppState& s, Jobs& jobs) {
    const Profile* selected = s.selected_profile();
    if (!selected) return;
    // The frame works on a copy, because owner points into it and has to stay valid even if the
    // configuration changes while the page is drawn.
    const Profile profile = *selected;
    // Another profile resets the whole page. The same profile with a changed link takes the
    // lighter path below, and with neither change the typed fields are left alone.
    if (page.profile_id != profile.id) {
        set_up_for(page, s.config, profile);
    } else if (page.set_up_link != publish_setup_link(profile)) {
        // Linked, pushed or changed here or by another program: the fields and
        // what was made for the former link follow; the login, the texts being
        // written and the checks keyed by what they checked stay.
        fill_from_link(page, s.config, profile);
        // The new link ends a search for another repo, and a review or invite code made for the
        // former link would be wrong for it.
        page.another_repo = false;
        page.preview.reset();
        page.changes_check.reset();
        page.invite_code.reset();
    }
    const Link* owner = owner_link(profile);

    heading(tr("Publish"));
    weak(std::string(tr("Profile")) + ": " + profile.name);
    vspace(6);
    if (profile.link && profile.link->role == Role::Subscriber) {
        wrapped(tr("This profile is a copy of a subscribed modpack; the modpack's owner publishes it."));
        wrapped(tr("If you want your own modpack, make a copy on the Profiles page and publish that."));
        return;
    }
    if (profile.kind.is_gale()) {
        if (auto src = publish_gale_sync_source(s.gale_profiles, profile))
            colored_wrapped(kAmber, "⚠ Gale may overwrite this profile on launch (synced from: " + *src + ").");
        small_weak(tr("Gale profile: the upload only reads it, it writes nothing into it."));
        vspace(4);
    }
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(std::string(tr("Server:")).c_str());
    ImGui::SameLine();
    // The server of a linked repo is fixed; it can be edited only for a profile without an owner
    // link or while another repo is chosen.
    bool editable = !owner || page.another_repo;
    if (!editable) ImGui::BeginDisabled();
    input_text("##publish-server", page.server, 320, "https://git.example.com");
    if (!editable) ImGui::EndDisabled();

    draw_login_panel(page.login, s, jobs, page.server);
    // Both are needed: an address that fails validation clears the key but leaves the name.
    const bool logged_in = page.login.login_cache_key && page.login.login_name;
    if (!logged_in) {
        draw_back_to_linked_repo(page, owner);
        // The invite code is made from the linked remote alone, so an owner can still create one
        // without being logged in.
        if (owner && !page.another_repo) {
            vspace(8);
            ImGui::TextUnformatted((std::string(tr("Modpack")) + ": " + repo_label(owner->remote)).c_str());
            draw_invite_code(page, owner->remote);
        }
        return;
    }
    auto server = validate_server_address(page.server);
    if (!server.ok()) return draw_back_to_linked_repo(page, owner);
    ImGui::Separator();
    // The linked address is normalized before the comparison, so a mere difference in spelling
    // doesn't hide the owner's view. If the servers really differ, the repository form is shown,
    // even for an owner.
    if (owner && !page.another_repo && normalize_server_address(owner->remote.server) == server.value()) {
        draw_repo_visibility(page, jobs, profile.id, *owner);
        ImGui::Separator();
        draw_push_review(page, s, jobs, profile, *owner);
        ImGui::Separator();
        draw_invite_code(page, owner->remote);
        draw_scheduled_publish(page, s, profile);
        draw_discord_announcement(page, s, jobs, profile);
    } else {
        repository_form(page, s, jobs, profile, owner, server.value(), *page.login.login_name);
    }
}

}  // namespace vorda
