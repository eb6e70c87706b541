/*
 * Turns pasted invite text into a linked profile, redrawing the page from JoinPageState each
 * frame. An edit of the text goes through start_join_preview, which parses it and starts a
 * background preview; apply_invite_preview later puts the answer into the page, provided its key
 * still matches. Once that answer is a modpack or an empty one, the target choices appear and the
 * Join button leads to start_join, through a confirmation when join_confirmation has a question.
 * New and existing profiles finish in link_joined_profile, which stores the link, saves, switches
 * profile and clears the page, while a Gale copy is handed to a background operation.
 */
#include "gui/join/join_page.hpp"

#include <imgui.h>

#include "auth/credentials.hpp"
#include "lib/http.hpp"
#include "gui/jobs/pack_jobs.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/profiles/profile_code_logic.hpp"
#include "gui/shell/main_window.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "gui/update/pack_ui.hpp"
#include "gui/update/update_page.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "profiles/folders.hpp"
#include "profiles/profile_copy.hpp"
#include "profiles/profiles.hpp"
#include "remote/remote.hpp"

namespace vorda {

using namespace packui;


void start_join_preview(JoinPageState& page, Jobs& jobs) {
    // An open question belongs to the text as it was before this edit, so it must not stay up to
    // be confirmed for a different invite.
    page.confirm_open = false;
    std::string trimmed(trim_unicode(page.invite_code));
    // Empty text drops the invite and the error but leaves preview and preview_key alone, so
    // pasting the same code again shows the answer already held.
    if (trimmed.empty()) {
        page.invite.reset();
        page.invite_error.reset();
        return;
    }
    // Whitespace inside the code is removed as well, so a code broken over several lines by a mail
    // or chat program still parses.
    auto invite = parse_invite_code(strip_whitespace(trimmed));
    if (!invite.ok()) {
        page.invite.reset();
        page.invite_error = invite.error().short_text();
        return;
    }
    page.invite_error.reset();
    const RemoteConfig& r = invite.value();
    // Trailing slashes are cut from the server, so "host/" and "host" with owner "a" and repo "b"
    // both give "host/a/b" and count as the same preview.
    std::string key = trim_trailing_slashes(r.server) + "/" + r.owner + "/" + r.repo;
    // With an unchanged key, a held answer is reused, even a failed one; only a pending slot
    // starts the task again, which is what the Retry button relies on. A restart also clears
    // name_edited, so the new answer may suggest a profile name again.
    if (key != page.preview_key || std::holds_alternative<PreviewPending>(page.preview)) {
        page.preview_key = key;
        page.preview = PreviewPending{};
        page.name_edited = false;
        start_task_join_preview(jobs, r, key);
    }
    // The move comes last because r refers into this result and is still read for the key and the
    // task above.
    page.invite = std::move(invite).value();
}

void apply_invite_preview(AppState& s, JoinPageState& page, const std::string& key, PreviewSlot answer,
                          std::optional<ServerKind> kind) {
    // Logged before the key is compared, so a failure reaches the log even when the user has since
    // moved on to another invite.
    if (const auto* f = std::get_if<PreviewFailed>(&answer))
        push_log(s, fill_placeholder(fill_placeholder(tr("Invite preview ({label}): {err}"), "{label}", key), "{err}",
                                     f->full));
    // A late answer for an earlier invite stops here; otherwise it would overwrite the preview and
    // the suggested name of the invite now on the page.
    if (key != page.preview_key) return;
    // The invite may be gone by now, since emptying the text resets it without changing
    // preview_key, hence the check before its kind is filled in.
    if (page.invite && !page.invite->kind) page.invite->kind = kind;
    if (const auto* p = std::get_if<InvitePreview>(&answer); p && !page.name_edited)
        page.new_profile_name = free_profile_name(p->pack, s.config.profiles);
    page.preview = std::move(answer);
}

void adopt_pack_client_id_logged(AppState& s, const RemoteConfig& remote) {
    // Reading *remote.client_id depends on the true result: it means an id was there and was taken
    // over.
    if (adopt_pack_client_id(s.config, remote))
        push_log(s, "OAuth client id of " + normalize_server_address(remote.server) + " taken from the invite: " +
                        *remote.client_id);
}

void show_joined_profile(AppState& s, const std::string& profile_id, const std::string& pack_name) {
    // Saving comes first so that the link, the write permission and the client id set by
    // link_joined_profile are part of what is saved. The page changes to Update only if the switch
    // succeeds.
    save_settings(s);
    if (switch_profile(s, profile_id)) s.page = Page::Update;
    set_status_string(s, fill_placeholder(tr("Joined: {pack}. Press \"⬇ Update now\", then you can start the game!"),
                                          "{pack}", pack_name));
}

void link_joined_profile(JoinPageState& page, AppState& s, const std::string& profile_id, const Link& link,
                         bool allow_write, const std::string& pack_name) {
    // The pointer is looked up here by id rather than passed in, and a profile that no longer
    // exists ends the join with an error before anything is changed.
    Profile* p = s.config.find_profile(profile_id);
    if (!p) return set_error(s, tr("Profile not found."));
    p->link = link;
    // The flag is only ever raised: false means "leave as it is", so a profile that already allows
    // writing keeps that permission.
    if (allow_write) p->allow_write = true;
    adopt_pack_client_id_logged(s, link.remote);
    // Whatever was cached for this profile may describe its previous link, so it is dropped before
    // the Update page is shown and the check is queued.
    forget_profile_caches(s, profile_id);
    show_joined_profile(s, profile_id, pack_name);
    s.pending_actions.push_back(CheckModpack{profile_id});
    // This reset must stay last. For an existing profile, profile_id refers to
    // page.existing.profile_id, so using it after this line would read the cleared value.
    page = JoinPageState{};
}

void start_join(JoinPageState& page, AppState& s, Jobs& jobs, const RemoteConfig& invite) {
    // Pack name, link and profile name are copied out of the page up front, because
    // link_joined_profile clears the page.
    const std::string pack = join_pack_name(page.preview, invite);
    const Link link = join_link(invite, pack);
    const std::string name(trim_unicode(page.new_profile_name));
    switch (page.target) {
        case JoinTarget::NewProfile: {
            // The folder and its record with the link, saved at once; nothing
            // stays when the save fails.
            std::string made;
            // The callback puts the link into the record while it is being created and notes the
            // new id. On failure the page keeps its input, so the user can try again.
            if (!create_new_profile(s, name, [&](Profile& p) {
                    p.link = link;
                    made = p.id;
                }))
                return;
            // The link is already set, so assigning it again changes nothing; the call is made for
            // the remaining steps it shares with the other targets: client id, caches, saving,
            // switching and the queued check.
            link_joined_profile(page, s, made, link, false, pack);
            return;
        }
        case JoinTarget::GaleCopy: {
            // The page holds a folder, not a pointer, because the Gale list can change between
            // frames; the folder is looked up again here and may no longer be found.
            const GaleProfile* g = page.gale_source ? find_gale_by_folder(s.gale_profiles, *page.gale_source) : nullptr;
            if (!g) return set_error(s, tr("Pick a Gale profile."));
            if (!config_saveable_for_new_profile(s)) return;
            // Only the start happens here: the link and pack name travel with the operation, and
            // the page is not cleared in this branch.
            start_op_join_gale_copy(jobs, s.config, *g, name, link, pack);
            return;
        }
        case JoinTarget::ExistingProfile: {
            if (page.existing.kind == ExistingTarget::Kind::ProfileId) {
                const Profile* p = s.config.find_profile(page.existing.profile_id);
                // Write permission is requested just for a Gale profile that lacks it. If the
                // profile has vanished, p is null, allow stays false and link_joined_profile
                // reports the error.
                bool allow = p && p->kind.is_gale() && !p->allow_write;
                link_joined_profile(page, s, page.existing.profile_id, link, allow, pack);
            } else if (page.existing.kind == ExistingTarget::Kind::GaleFolder) {
                const GaleProfile* g = find_gale_by_folder(s.gale_profiles, page.existing.folder);
                if (!g) return set_error(s, tr("The Gale profile disappeared – reload it on the Profiles screen."));
                GaleProfile copy = *g;
                // A bare Gale folder has no profile id yet, so it is imported into the
                // configuration first, and the id from that import is then linked with writing
                // allowed.
                auto id = import_profile(s.config, copy);
                if (!id.ok()) return set_error_string(s, id.error().full());
                link_joined_profile(page, s, id.value(), link, true, pack);
            }
            return;
        }
    }
}

namespace {

constexpr ImU32 kAmber = kColorWarning, kRed = kColorError;

void name_row(JoinPageState& page) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("A profil neve:");
    ImGui::SameLine();
    // Typing here stops apply_invite_preview from replacing the name with its suggestion. Names
    // set by the program do not raise the flag.
    if (input_text("##join-name", page.new_profile_name, 260)) page.name_edited = true;
}

void draw_invite_preview(const RemoteConfig& invite, JoinPageState& page, Jobs& jobs) {
    weak(trim_trailing_slashes(invite.server) + "/" + invite.owner + "/" + invite.repo);
    if (is_insecure_http_address(invite.server)) colored_wrapped(kAmber, std::string("⚠ ") + kInsecureHttpWarning);
    // The branches cover the four alternatives of PreviewSlot, so a new alternative needs a branch
    // here and a decision in draw_join_page on whether joining may go on.
    if (std::holds_alternative<PreviewPending>(page.preview)) {
        spinner();
        ImGui::SameLine();
        ImGui::TextUnformatted(std::string(tr("Fetching the modpack details…")).c_str());
    } else if (const auto* f = std::get_if<PreviewFailed>(&page.preview)) {
        colored_wrapped(kRed, fill_placeholder(tr("The modpack is not reachable: {err}"), "{err}", f->message));
        hover_text(f->full);
        if (button(tr("Retry"))) {
            // The key has not changed, so setting the slot to pending is what makes
            // start_join_preview ask again. The assignment destroys the PreviewFailed that f
            // points to, so f must not be used afterwards.
            page.preview = PreviewPending{};
            start_join_preview(page, jobs);
        }
    } else if (std::holds_alternative<PreviewEmpty>(page.preview)) {
        text_in(FontRole::Strong, invite.repo);
        wrapped(tr("The modpack is still empty: the owner hasn't uploaded anything. You can join already, and update "
                   "once they have."));
    } else if (const auto* p = std::get_if<InvitePreview>(&page.preview)) {
        text_in(FontRole::Strong, p->pack);
        if (p->description) {
            ImGui::PushTextWrapPos(0.0f);
            italic(*p->description);
            ImGui::PopTextWrapPos();
        }
        ImGui::Text("%s: %s", std::string(tr("Version")).c_str(), p->version.c_str());
        if (!trim_unicode(p->message).empty()) wrapped(p->message);
        // Parts that are zero or absent are left out: 12 files and 3 mods without an author read
        // "12 files, {size} · 3 mod".
        std::string line = std::to_string(p->files) + " files, " + format_size(p->total_size);
        if (p->mods) line += " · " + std::to_string(p->mods) + " mod";
        if (p->author) line += " · uploaded by: " + *p->author;
        small_text(line);
    }
}

// The target's section; true when joining is possible.
bool target_section(JoinPageState& page, AppState& s) {
    switch (page.target) {
        case JoinTarget::NewProfile:
            name_row(page);
            small_text(tr("A new, empty profile in VORDA's own folder. Your Gale profiles and other profiles are untouched."));
            return !trim_unicode(page.new_profile_name).empty();
        case JoinTarget::GaleCopy: {
            auto choices = existing_gale_profiles(s.gale_profiles);
            // The earlier choice is kept while its folder is still listed. Otherwise the profile
            // active in Gale is taken, then the first one: with A and B listed and B active the
            // result is B, with neither active it is A, and an empty list leaves nothing chosen,
            // which blocks joining.
            bool keep = false;
            if (page.gale_source)
                for (const auto* g : choices)
                    if (same_path(g->path, *page.gale_source)) keep = true;
            if (!keep) {
                page.gale_source.reset();
                for (const auto* g : choices)
                    if (g->active_in_gale) {
                        page.gale_source = g->path;
                        break;
                    }
                if (!page.gale_source && !choices.empty()) page.gale_source = choices.front()->path;
            }
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted("Gale profil:");
            ImGui::SameLine();
            const GaleProfile* current =
                page.gale_source ? find_gale_by_folder(s.gale_profiles, *page.gale_source) : nullptr;
            ImGui::SetNextItemWidth(pt(300));
            // The label is a temporary string that lives until the whole condition has been
            // evaluated, so its c_str() stays valid during BeginCombo.
            if (ImGui::BeginCombo("##join-gale", current ? gale_choice_label(*current).c_str() : "")) {
                for (const auto* g : choices) {
                    bool sel = page.gale_source && same_path(g->path, *page.gale_source);
                    if (ImGui::Selectable(gale_choice_label(*g).c_str(), sel)) page.gale_source = g->path;
                }
                ImGui::EndCombo();
            }
            name_row(page);
            small_text(tr("Makes a copy of the Gale profile (doesn't re-download the mod files, no double disk usage), "
                          "then downloads only the difference. Your Gale profile stays as it is."));
            return page.gale_source && !trim_unicode(page.new_profile_name).empty();
        }
        case JoinTarget::ExistingProfile: {
            auto entries = existing_target_entries(s.config, s.gale_profiles);
            bool keep = false;
            for (const auto& e : entries)
                if (e.same_as(page.existing)) keep = true;
            // An unset choice matches no entry either, so this default is tried on every frame
            // until something is selected. An active profile that already has a link is not
            // preselected, since joining would replace that link.
            if (!keep) {
                page.existing = ExistingTarget::none();
                if (s.config.active_profile) {
                    const Profile* a = s.config.find_profile(*s.config.active_profile);
                    if (a && !a->link) page.existing = ExistingTarget::profile(a->id);
                }
            }
            if (entries.empty()) {
                weak(tr("You have no profiles yet. Choose \"New profile\"."));
                return false;
            }
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted("Profil:");
            ImGui::SameLine();
            std::string shown = page.existing.kind == ExistingTarget::Kind::None
                                    ? std::string(tr("Choose…"))
                                    : existing_target_label(s.config, s.gale_profiles, page.existing);
            ImGui::SetNextItemWidth(pt(340));
            if (ImGui::BeginCombo("##join-existing", shown.c_str())) {
                for (size_t i = 0; i < entries.size(); ++i) {
                    // Entries can share a label, and ImGui derives an item's identity from it; the
                    // index keeps equal labels apart.
                    ImGui::PushID(static_cast<int>(i));
                    if (ImGui::Selectable(existing_target_label(s.config, s.gale_profiles, entries[i]).c_str(),
                                          entries[i].same_as(page.existing)))
                        page.existing = entries[i];
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
            const std::string gale_note(
                tr("Gale profile: after joining, VORDA will write into it. Gale won't see the changes in its own list."));
            if (page.existing.kind == ExistingTarget::Kind::GaleFolder) {
                copyable_text(path_display(page.existing.folder));
                colored_wrapped(kAmber, gale_note);
            } else if (page.existing.kind == ExistingTarget::Kind::ProfileId) {
                if (const Profile* p = s.config.find_profile(page.existing.profile_id)) {
                    copyable_text(path_display(p->path));
                    if (is_read_only(*p)) colored_wrapped(kAmber, gale_note);
                    // Joining replaces the present link, so the user is told what it points to,
                    // with a stronger text for an owner. These notes do not block the join.
                    if (p->link) {
                        std::string repo = remote_label(p->link->remote);
                        colored_wrapped(kAmber, p->link->role == Role::Owner
                                                    ? fill_placeholder(tr("This is your own modpack ({repo}). If you "
                                                                          "subscribe, the update overwrites your local "
                                                                          "changes."),
                                                                       "{repo}", repo)
                                                    : fill_placeholder(tr("This profile is currently linked to: {repo}"),
                                                                       "{repo}", repo));
                    }
                }
            }
            return page.existing.kind != ExistingTarget::Kind::None;
        }
    }
    return false;
}

}  // namespace

void draw_join_page(JoinPageState& page, AppState& s, Jobs& jobs) {
    const bool op_running = jobs.operation.has_value();
    heading(tr("Join a modpack"));
    vspace(4);
    ImGui::TextUnformatted(std::string(tr("Paste the invite code you got from the modpack owner.")).c_str());
    vspace(6);
    strong(tr("Invite code"));
    if (input_multiline("##join-invite", page.invite_code,
                        ImVec2(-1, ImGui::GetTextLineHeight() * 2 + ImGui::GetStyle().FramePadding.y * 2)))
        start_join_preview(page, jobs);
    // IsItemActive and GetItemRectMin refer to the last item submitted, so this must directly
    // follow the input box. The hint is drawn by hand over the empty box and disappears once the
    // box is active.
    if (page.invite_code.empty() && !ImGui::IsItemActive()) {
        ImVec2 min = ImGui::GetItemRectMin();
        ImGui::GetWindowDrawList()->AddText(
            ImVec2(min.x + ImGui::GetStyle().FramePadding.x, min.y + ImGui::GetStyle().FramePadding.y),
            ImGui::GetColorU32(ImGuiCol_TextDisabled), "brevik1:…");
    }
    // Tested before invite_error is shown, because such text has also been through the invite
    // parser and its error would hide the useful offer to import.
    if (is_profile_code_text(page.invite_code)) {
        // Another mod manager's profile code: no invite, but a profile to import.
        vspace(4);
        wrapped(tr("This is a profile code of a Thunderstore mod manager, not an invite: it makes a new profile of "
                   "your own, with no modpack to follow."));
        if (button(tr("Import it as a new profile…"))) {
            offer_profile_code(std::string(trim_unicode(page.invite_code)));
            raise_new_profile_request();
            s.page = Page::Profiles;
        }
        return;
    }
    if (page.invite_error) colored_wrapped(kRed, *page.invite_error);

    if (!page.invite) {
        if (s.config.profiles.empty()) {
            vspace(12);
            weak(tr("Are you the modpack owner? Create or import a profile on the Profiles screen and publish it."));
            if (button(tr("Profiles"))) s.page = Page::Profiles;
        }
        return;
    }
    // A copy, because Retry can replace page.invite and a finished join clears the whole page
    // while this value is still passed by reference.
    const RemoteConfig invite = *page.invite;
    vspace(6);
    frame_begin();
    draw_invite_preview(invite, page, jobs);
    frame_end();
    // An empty modpack passes and can be joined. The slot is read after drawing, so a Retry
    // pressed in this frame already counts as pending.
    if (std::holds_alternative<PreviewPending>(page.preview) || std::holds_alternative<PreviewFailed>(page.preview))
        return;
    vspace(10);

    // Only the first matching profile is shown, and it is a notice rather than a barrier: the
    // choices below still allow a second profile for the same modpack.
    for (const auto& p : s.config.profiles) {
        if (!p.link || !same_modpack(p.link->remote, invite)) continue;
        colored_wrapped(kAmber, fill_placeholder(tr("You already joined this modpack: {name}"), "{name}", p.name));
        std::string id = p.id;
        if (primary_button(tr("Open"), !op_running) && switch_profile(s, id)) s.page = Page::Update;
        small_text(tr("If you still want a second profile for the same modpack, you can do it below."));
        vspace(10);
        break;
    }

    strong(tr("Where should it go?"));
    // ImGui's radio buttons work on an int, so the 0, 1 and 2 below must match the values of
    // JoinTarget.
    int target = static_cast<int>(page.target);
    ImGui::RadioButton(std::string(tr("New profile (recommended)")).c_str(), &target, 0);
    bool gale_ok = !existing_gale_profiles(s.gale_profiles).empty();
    // Disabling stops a new selection but does not undo one made earlier; in that case
    // target_section finds no Gale profile and returns false, which keeps Join disabled.
    if (!gale_ok) ImGui::BeginDisabled();
    ImGui::RadioButton(std::string(tr("Copy of an existing Gale profile (fast)")).c_str(), &target, 1);
    if (!gale_ok) ImGui::EndDisabled();
    ImGui::RadioButton(std::string(tr("Existing profile")).c_str(), &target, 2);
    page.target = static_cast<JoinTarget>(target);
    vspace(6);

    bool possible = target_section(page, s);
    vspace(10);
    if (is_insecure_http_address(invite.server)) colored_wrapped(kAmber, std::string("⚠ ") + kInsecureHttpWarning);
    if (primary_button(std::string(tr("Join")) + "##join-go", possible && !op_running)) {
        // Without a question the join starts at once, and returning avoids drawing the rest from a
        // page that may just have been cleared.
        if (!join_confirmation(page.target, page.existing, s.config, s.gale_profiles, invite))
            return start_join(page, s, jobs, invite);
        page.confirm_open = true;
    }
    // The question is worked out anew each frame, so an open dialog follows the current target and
    // configuration, and it closes when no confirmation is needed any more.
    auto question = join_confirmation(page.target, page.existing, s.config, s.gale_profiles, invite);
    if (!question) {
        page.confirm_open = false;
    } else if (confirm_dialog("join-confirm", page.confirm_open, question->title, question->message, question->confirm)) {
        start_join(page, s, jobs, invite);
    }
}

}  // namespace vorda
