/*
 * Draws the modpack Update page each frame from the cached check status and applies the results of
 * checks to that cache. Drawing starts a check when a profile has no status and no mark in
 * `started`, `failed` or `no_status`; apply_pack_status later stores either a status or one of the
 * latter two marks. Changes to a link or to the kept patterns forget the cached data and clear the
 * marks, which lets a later frame check again. The page draws from a copy of the profile, while
 * edits go to the live one in the config.
 */
#include "gui/update/update_page.hpp"

#include <imgui.h>

#include "gui/history/history_page.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "gui/publish/publish_logic.hpp"
#include "gui/update/pack_ui.hpp"
#include "gui/settings/settings_page.hpp"
#include "gui/update/update_logic.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "mods/mods.hpp"
#include "scan/filesets.hpp"

namespace vorda {

using namespace packui;

// Starts nothing itself: it removes the three marks that hold back the automatic check in
// draw_update_page, and the `recheck` entry permits that check even with check_on_start off. The
// check also needs an empty status cache, which is why callers that changed the profile call
// forget_profile_caches first.
void request_pack_recheck(UpdatePageState& page, const std::string& profile_id) {
    page.recheck.insert(profile_id);
    page.started.erase(profile_id);
    page.no_status.erase(profile_id);
    page.failed.erase(profile_id);
}

// Finds changes by comparing each profile's link with the copy noted at the previous call, so it
// notices them whoever made them.
bool follow_link_changes(AppState& s, PageStates& pages) {
    std::map<std::string, std::optional<Link>>& seen = pages.update.links;
    bool forgot = false;
    // After this loop each current profile has an entry in `seen`, so a difference in size further
    // down means that entries of deleted profiles are left.
    for (const Profile& p : s.config.profiles) {
        // try_emplace leaves an existing entry alone, so `at->second` is still the old link when
        // the two are compared.
        auto [at, first] = seen.try_emplace(p.id, p.link);
        if (first || at->second == p.link) continue;
        // The History page starts afresh only when the link names another
        // modpack, as the Publish page's fields do: an update's installed
        // version leaves its list and the login being typed alone.
        if (pages.history.profile_key == p.id && publish_setup_link(at->second) != publish_setup_link(p.link))
            reset_history_list(pages.history);
        // Noted after the History comparison, which needs the old link. Without this line the same
        // change would be found again at every call and the caches forgotten each time.
        at->second = p.link;
        forget_profile_caches(s, p.id);
        request_pack_recheck(pages.update, p.id);
        forgot = true;
    }
    // Deleted profiles' entries go (the lists rarely differ in length).
    if (seen.size() != s.config.profiles.size())
        std::erase_if(seen, [&](const auto& entry) { return !s.config.find_profile(entry.first); });
    return forgot;
}

// Sorts a check result into one of four cases: outdated, failed, nothing published, or a status
// with a plan. The `failed` and `no_status` marks are kept exclusive of each other where a case
// succeeds, since the page reads them to choose its text and to decide whether to check again.
void apply_pack_status(AppState& s, PageStates& pages, const std::string& profile_id,
                       std::chrono::steady_clock::time_point requested, PackCheckOutcome outcome, bool show_error) {
    auto changed = s.profile_changed_at.find(profile_id);
    // Tested before the outcome is looked at, so an outdated error or an outdated empty answer is
    // dropped as well.
    if (is_stale_check(changed == s.profile_changed_at.end() ? std::nullopt : std::optional(changed->second),
                       requested)) {
        request_pack_recheck(pages.update, profile_id);
        return;
    }
    // A failure leaves an earlier status and its update_available entry in place, so the page can
    // show the error above the last known plan. The log gets the message in any case; `show_error`
    // decides about the status text.
    if (!outcome.ok()) {
        std::string text = outcome.error().full();
        push_log(s, std::string(kPackRecheckTitle) + ": " + text);
        if (show_error) set_error_string(s, text);
        pages.update.failed[profile_id] = text;
        return;
    }
    // The check succeeded but the modpack has no published state. The old status must go, because
    // the page shows its text about an empty modpack only when no status is cached.
    if (!outcome.value()) {
        s.update_available.erase(profile_id);
        s.pack_status.erase(profile_id);
        pages.update.failed.erase(profile_id);
        pages.update.no_status.insert(profile_id);
        return;
    }
    // Shared and const, so a frame or an operation that holds this status keeps it unchanged even
    // after the cache entry is replaced or erased.
    auto state = std::make_shared<const RemoteState>(std::move(*outcome.value()));
    if (state->plan.has_work()) {
        s.update_available.insert(profile_id);
    } else {
        s.update_available.erase(profile_id);
        Profile* p = s.config.find_profile(profile_id);
        // With no work left the files already match the manifest, so its version is recorded as
        // installed without a download: a link at 1.2.0 checked against a matching 1.3.0 becomes
        // 1.3.0. A link with no installed version also differs here and gets one.
        if (p && p->link && p->link->installed_version != state->manifest.version) {
            // The noted copy in `links` receives the same version below; otherwise
            // follow_link_changes would take this for a change of link and forget the status being
            // stored.
            p->link->installed_version = state->manifest.version;
            save_settings(s);
            // Recorded from this very status, which stays (a change the save brought in still counts).
            if (auto seen = pages.update.links.find(profile_id); seen != pages.update.links.end() && seen->second)
                seen->second->installed_version = state->manifest.version;
        }
    }
    s.pack_status[profile_id] = state;
    pages.update.failed.erase(profile_id);
    pages.update.no_status.erase(profile_id);
}

// Passes on the very status the user saw, with the present moment on the same clock that
// is_stale_check compares.
void start_pack_update(Jobs& jobs, const Profile& profile, std::shared_ptr<const RemoteState> shown) {
    start_op_pack_update(jobs, profile, std::move(shown), std::chrono::steady_clock::now());
}

void add_kept_pattern(UpdatePageState& page, AppState& s, const std::string& profile_id, const std::string& pattern) {
    if (Profile* p = s.config.find_profile(profile_id)) {
        // Exact text comparison prevents a duplicate. A pattern already in the list still leads to
        // the save and the new check below.
        if (std::find(p->keep_local.begin(), p->keep_local.end(), pattern) == p->keep_local.end())
            p->keep_local.push_back(pattern);
    }
    save_settings(s);
    // Forgetting comes with the recheck request because the cached plan was worked out with the
    // old patterns, and a cached status would hold back the automatic check.
    forget_profile_caches(s, profile_id);
    request_pack_recheck(page, profile_id);
    request_another_frame();  // the new check starts at the next frame
}

namespace {

constexpr ImU32 kGreen = kColorGood, kRed = kColorError, kAmber = kColorWarning;

void pack_title_row(const Link& link) {
    heading(pack_heading(link));
    ImGui::SameLine();
    // Trailing slashes are trimmed so that a server address ending in one does not give a double
    // slash before the owner.
    small_weak(trim_trailing_slashes(link.remote.server) + "/" + link.remote.owner + "/" + link.remote.repo);
}

void status_summary(const RemoteState& st) {
    const Manifest& m = st.manifest;
    strong(m.pack + " – " + m.version);
    if (!trim_unicode(m.message).empty()) wrapped(m.message);
    std::string details = manifest_details_line(m);
    if (!details.empty()) small_text(details);
    if (m.description && !trim_unicode(*m.description).empty()) {
        // A wrap position of 0 means the right edge of the window's content area; each push needs
        // its pop, or later text would wrap too.
        ImGui::PushTextWrapPos(0.0f);
        italic(*m.description);
        ImGui::PopTextWrapPos();
    }
}

void mod_row(AppState& s, const char* prefix, ImU32 color, const ModRef& m, const std::string& note) {
    // Scopes the row's widget ids to the mod, and must be matched by the PopID at the end.
    ImGui::PushID(m.full_name().c_str());
    colored(color, prefix);
    ImGui::SameLine();
    // The click is queued in pending_actions, so the page is not switched while it is still being
    // drawn.
    if (ImGui::SmallButton(m.full_name().c_str())) s.pending_actions.push_back(BrowseMod{m.namespace_, m.name});
    hover_text(tr("Open in the Mod browser"));
    if (!note.empty()) {
        ImGui::SameLine();
        weak(note);
    }
    ImGui::PopID();
}

void modpack_mod_list(AppState& s, const Manifest& m) {
    // The dot is drawn with zero alpha: it cannot be seen but takes up room, which indents the
    // names as a visible sign would.
    for (const auto& mod : sorted_pack_mods(m.mods))
        mod_row(s, "·", IM_COL32(0, 0, 0, 0), mod, mod.enabled ? "" : std::string(tr("disabled")));
}

void mod_change_list(AppState& s, const ModListDiff& d) {
    for (const auto& m : d.added) mod_row(s, "+", kGreen, m, "");
    for (const auto& m : d.removed) mod_row(s, "−", kRed, m, "");
    // The row is built from the new entry and the note from the old one, so an update from 1.0.0
    // is noted as "was 1.0.0".
    for (const auto& [old, now] : d.updated) mod_row(s, "⬆", kAmber, now, fill_placeholder(tr("was {old}"), "{old}", old.version));
    for (const auto& m : d.toggled) mod_row(s, "~", kAmber, m, std::string(m.enabled ? tr("enabled") : tr("disabled")));
}

// Draws the plan's downloads and deletions as grouped rows with counts, then the config files at
// risk one by one. A click on "Keep mine" is only written to `keep_slot`; the caller acts on it
// once the section is finished.
void file_change_list(const UpdatePlan& plan, std::optional<std::string>& keep_slot) {
    std::vector<std::string> downloads;
    for (const auto& f : plan.download) downloads.push_back(f.path);
    for (const auto& [label, n] : group_paths_for_display(downloads)) {
        colored(kGreen, "⬇");
        ImGui::SameLine();
        ImGui::Text("%s (%llu)", label.c_str(), static_cast<unsigned long long>(n));
    }
    for (const auto& [label, n] : group_paths_for_display(plan.delete_)) {
        colored(kRed, "🗑");
        ImGui::SameLine();
        ImGui::Text("%s (%llu)", label.c_str(), static_cast<unsigned long long>(n));
    }
    auto configs = overwritten_config_paths(plan.download);
    if (!configs.empty()) {
        vspace(4);
        small_text(tr("Config files that would be overwritten – you can keep yours:"));
        for (const auto& path : configs) {
            // The buttons below share one label, so the path is what tells their ids apart.
            ImGui::PushID(path.c_str());
            small_text(path);
            ImGui::SameLine();
            if (ImGui::SmallButton(std::string(tr("Keep mine")).c_str())) keep_slot = path;
            hover_text(tr("The update will not overwrite this file"));
            ImGui::PopID();
        }
    }
    // These paths are listed for information and have no button; their patterns are edited in
    // kept_files_section.
    if (!plan.kept.empty()) {
        vspace(4);
        small_text(fill_placeholder(tr("Kept own files ({n}):"), "{n}", std::to_string(plan.kept.size())));
        for (const auto& path : plan.kept) small_text(path);
    }
}

void kept_files_section(UpdatePageState& page, AppState& s, const Profile& profile) {
    wrapped(tr("The update does not overwrite or delete these files – for example your own key bindings."));
    small_weak(tr("Pattern: BepInEx/config/MyMod/*   (* means anything inside one folder, ** across folders)"));
    vspace(4);
    // Remembered here and carried out after the loop, so the list is not changed while its rows
    // are drawn.
    std::optional<size_t> remove;
    for (size_t i = 0; i < profile.keep_local.size(); ++i) {
        // The index keeps the delete buttons apart, as they all have the same label.
        ImGui::PushID(static_cast<int>(i));
        mono(profile.keep_local[i]);
        ImGui::SameLine();
        if (ImGui::SmallButton("🗑")) remove = i;
        hover_text(tr("Remove from the list"));
        ImGui::PopID();
    }
    bool enter = false;
    std::string hint(tr("BepInEx/config/…"));
    input_text("##update-keep-input", page.kept_input, 360, hint.c_str(), false, &enter);
    ImGui::SameLine();
    bool add = button(tr("Add"));
    // The button and the Enter key take the same path. A refused pattern stays in the field for
    // correction with its error below, while an accepted one clears both.
    if (add || enter) {
        auto r = read_kept_pattern(page.kept_input);
        if (!r.pattern) {
            page.kept_error = r.error;
        } else {
            page.kept_input.clear();
            page.kept_error.reset();
            add_kept_pattern(page, s, profile.id, *r.pattern);
        }
    }
    if (page.kept_error) colored_wrapped(kRed, *page.kept_error);
    if (remove) {
        Profile* p = s.config.find_profile(profile.id);
        // The index comes from the page's copy but the erase hits the live list, hence the range
        // check. A pattern added in the same frame goes to the end, so with three entries index 2
        // still names the same one.
        if (p && *remove < p->keep_local.size()) p->keep_local.erase(p->keep_local.begin() + static_cast<long>(*remove));
        // The same save, forget and recheck sequence as in add_kept_pattern, because removing a
        // pattern can put files back into the plan.
        save_settings(s);
        forget_profile_caches(s, profile.id);
        request_pack_recheck(page, profile.id);
        request_another_frame();
    }
}

// A section whose initial state applies afresh for every `scope` (a profile,
// or a profile's modpack version): the toolkit keeps open states per id.
bool collapsing(const std::string& title, const char* id, bool open_at_start, const std::string& scope) {
    ImGui::PushID(scope.c_str());
    // ImGui applies this the first time it meets an id and afterwards keeps what the user chose; a
    // new `scope` makes a new id.
    ImGui::SetNextItemOpen(open_at_start, ImGuiCond_Once);
    // The part from `###` on is what ImGui hashes for the id, so a title going from "Mods (3)" to
    // "Mods (4)" does not reset the section.
    bool open = ImGui::CollapsingHeader((title + "###" + id).c_str());
    ImGui::PopID();
    return open;
}

}  // namespace

void draw_update_page(UpdatePageState& page, AppState& s, Jobs& jobs) {
    const Profile* selected = s.selected_profile();
    if (!selected) return;
    // A copy, because the handlers below edit the live profile in the config. An edit made in this
    // frame therefore shows in the next one.
    const Profile profile = *selected;

    // Clears the typed pattern and open confirmations when another profile is selected, so that a
    // question asked about one profile cannot be answered for another.
    if (page.shown_profile != profile.id) {
        page.shown_profile = profile.id;
        page.kept_input.clear();
        page.kept_error.reset();
        page.owner_confirm_open = false;
        page.gale_confirm_open = false;
    }
    // The flag is set even when check_on_start is off, so switching the setting on later does not
    // trigger this call.
    if (!page.first_draw_done) {
        page.first_draw_done = true;
        if (s.config.settings.check_on_start) parse_update_repo(jobs, s);
    }
    if (page.new_release && !page.later) {
        ImGui::PushID("update-new-version");
        draw_new_version_notice(*page.new_release);
        ImGui::SameLine();
        if (button(tr("Later"))) page.later = true;
        ImGui::PopID();
        vspace(8);
    }

    // An unlinked profile has nothing to compare with: the page offers two ways to get a link and
    // stops before the check and the kept files.
    if (!profile.link) {
        heading(tr("This profile is not linked to a modpack"));
        vspace(6);
        wrapped(tr("Join a friend's modpack with their invite code, or publish this profile as your own modpack."));
        vspace(8);
        if (button(tr("Join with an invite code"))) s.page = Page::Join;
        ImGui::SameLine();
        if (button(tr("⬆ Publish"))) s.page = Page::Publish;
        return;
    }
    const Link& link = *profile.link;
    const std::string key = "check:" + profile.id;
    const bool op_running = jobs.operation.has_value();
    // True for this profile's background task and also for a running recheck operation, which is
    // recognised by its title alone and so counts whichever profile it is for.
    const bool checking = task_running(jobs, key) ||
                          (op_running && jobs.operation->title == kPackRecheckTitle);
    auto cached = s.pack_status.find(profile.id);
    // Holding the pointer keeps the status alive for the whole frame, even if a handler below
    // empties the cache entry.
    std::shared_ptr<const RemoteState> shown = cached == s.pack_status.end() ? nullptr : cached->second;

    // The page is drawn every frame, so the marks limit this to one attempt: without them a failed
    // check or an empty modpack would start a new check again and again.
    if (!shown && !checking && (s.config.settings.check_on_start || page.recheck.count(profile.id)) &&
        !page.started.count(profile.id) && !page.failed.count(profile.id) && !page.no_status.count(profile.id)) {
        page.started.insert(profile.id);
        start_task_pack_check(jobs, profile, std::chrono::steady_clock::now());
    }

    pack_title_row(link);
    if (link.installed_version) ImGui::Text("%s %s", std::string(tr("Installed version:")).c_str(), link.installed_version->c_str());
    if (link.role == Role::Owner) {
        FlowRow row;
        row.item(text_width(tr("This is your own modpack.")));
        colored(kAmber, tr("This is your own modpack."));
        row.item(text_width(tr("The update downloads the latest published state on the server.")));
        ImGui::TextUnformatted(std::string(tr("The update downloads the latest published state on the server.")).c_str());
        if (row_button(row, tr("⬆ Publish"))) s.page = Page::Publish;
    }
    vspace(6);

    const bool gale = profile.kind.is_gale();
    if (gale) {
        if (profile.allow_write) {
            colored_wrapped(kAmber, tr("Gale profile: the update writes the files directly into it. Gale will not see the "
                                       "changes in its own list."));
            if (auto src = gale_overwrite_source(s.gale_profiles, profile.path))
                colored_wrapped(kAmber, fill_placeholder(tr("Gale may overwrite this profile on launch (synced from: {})."),
                                                         "{}", *src));
        } else {
            colored_wrapped(kAmber, tr(kReadOnlyProfileMessage));
            if (button(tr("Allow writing…"))) page.gale_confirm_open = true;
            ImGui::SameLine();
            if (button(tr("Profiles"))) s.page = Page::Profiles;
            hover_text(tr("Import as a copy"));
            if (confirm_dialog("update-gale-write", page.gale_confirm_open, tr("Writing into the Gale profile"),
                               gale_write_warning_text(s.gale_profiles, profile), tr("Allow writing"))) {
                // The live profile is looked up again because `profile` is a copy; the update
                // button, which reads the copy, becomes usable in the next frame.
                if (Profile* p = s.config.find_profile(profile.id)) p->allow_write = true;
                save_settings(s);
                set_status(s, tr("Writing is allowed. Gale will not see the changes in its own list."));
            }
        }
        vspace(6);
    }

    if (button(tr("🔄 Verify"), !op_running && !checking)) {
        // Clears an old error or empty mark before the new result arrives.
        request_pack_recheck(page, profile.id);
        // Must follow the request, which erases this mark. It keeps the automatic check from
        // starting one of its own if the operation ends without leaving a status or a mark.
        page.started.insert(profile.id);
        start_op_pack_recheck(jobs, profile, std::chrono::steady_clock::now());
    }
    if (checking) {
        ImGui::SameLine();
        spinner();
        ImGui::SameLine();
        ImGui::TextUnformatted(std::string(tr("Verifying…")).c_str());
    }
    vspace(6);

    // Shown above any older status, which a failed check does not remove.
    auto failed = page.failed.find(profile.id);
    if (failed != page.failed.end()) {
        error_label(failed->second);
        vspace(6);
    }
    if (page.no_status.count(profile.id) && !shown)
        wrapped(tr("The modpack is still empty: the owner has not uploaded anything yet."));

    if (shown) {
        const RemoteState& st = *shown;
        frame_begin();
        status_summary(st);
        frame_end();
        vspace(6);
        if (st.plan.has_work()) {
            PlanCounts c = plan_counts(st.plan);
            // The placeholders are filled one after another: two new files, one modified and none
            // deleted read "+2 new, ~1 modified, −0 deleted".
            std::string line = fill_placeholder(tr("Files: +{n} new, ~{c} modified, −{d} deleted · download: {size}"),
                                                "{n}", std::to_string(c.added));
            line = fill_placeholder(line, "{c}", std::to_string(c.modified));
            line = fill_placeholder(line, "{d}", std::to_string(c.deleted));
            line = fill_placeholder(line, "{size}", format_size(c.bytes));
            ImGui::TextUnformatted(line.c_str());
        } else {
            filled_box(tr("✔ Everything is up to date, you can start the game!"), kBannerGreen);
        }
        if (st.mod_changes)
            ImGui::Text("%s: %s", std::string(tr("Mods")).c_str(), tr_owned(mod_changes_summary(*st.mod_changes)).c_str());
        vspace(6);
        if (st.plan.has_work()) {
            // Only Gale profiles need the explicit permission; for others `allow_write` is not
            // consulted.
            bool writable = !gale || profile.allow_write;
            if (primary_button(tr("⬇ Update now"), !op_running && writable)) {
                // An owner may have local changes that are not uploaded yet, so the click opens
                // the confirmation near the end of this branch, and the update starts from there.
                if (link.role == Role::Owner) page.owner_confirm_open = true;
                else start_pack_update(jobs, profile, shown);
            }
            vspace(8);
        }
        // Including the version lets the mod and file sections take their initial open state
        // afresh when a new version is published.
        const std::string version_scope = profile.id + "@" + st.manifest.version;
        const ModListDiff* d = st.mod_changes ? &*st.mod_changes : nullptr;
        size_t changes = d ? d->added.size() + d->removed.size() + d->updated.size() + d->toggled.size() : 0;
        // Zero stands for a missing comparison as well as for one without differences; both show
        // the modpack's full mod list instead.
        if (changes == 0) {
            if (!st.manifest.mods.empty()) {
                size_t off = 0;
                for (const auto& m : st.manifest.mods) off += m.enabled ? 0 : 1;
                std::string title = fill_placeholder(
                    fill_placeholder(tr("Mods in the modpack ({n}, {off} disabled)"), "{n}",
                                     std::to_string(st.manifest.mods.size())),
                    "{off}", std::to_string(off));
                if (collapsing(title, "update-mods-all", false, version_scope)) modpack_mod_list(s, st.manifest);
            }
        } else {
            std::string title = fill_placeholder(tr("Mods ({n})"), "{n}", std::to_string(changes));
            // Up to 10 changes the list starts open, from 11 on it starts closed.
            if (collapsing(title, "update-mods", changes < 11, version_scope)) mod_change_list(s, *d);
        }
        std::optional<std::string> keep_slot;
        // Kept files alone are enough to show the section, though its title counts downloads and
        // deletions: with just kept files it reads "Files (0)".
        if (st.plan.has_work() || !st.plan.kept.empty()) {
            std::string title = fill_placeholder(tr("Files ({n})"), "{n}",
                                                 std::to_string(st.plan.download.size() + st.plan.delete_.size()));
            if (collapsing(title, "update-files", false, version_scope)) file_change_list(st.plan, keep_slot);
        }
        // Carried out after the list is drawn, since it forgets the profile's cached data and asks
        // for a new plan.
        if (keep_slot) add_kept_pattern(page, s, profile.id, *keep_slot);
        if (confirm_dialog("update-owner-pull", page.owner_confirm_open, tr("Update your own modpack"),
                           tr("This is your own modpack: the update overwrites and deletes your local changes that are "
                              "not uploaded yet; they are kept in a snapshot first (Profiles page). Are you sure?"),
                           tr("⬇ Update")))
            start_pack_update(jobs, profile, shown);
    } else if (!checking && !page.failed.count(profile.id) && !page.no_status.count(profile.id)) {
        // Reached, for example, when check_on_start is off and no check has been asked for.
        weak(tr("Not verified yet."));
    }

    vspace(14);
    std::string title = fill_placeholder(tr("Keep own files ({n})"), "{n}", std::to_string(profile.keep_local.size()));
    // Drawn with or without a status, so patterns can be set before the first check. It starts
    // open when the profile has patterns, and its scope is the profile alone, so a new modpack
    // version leaves it as the user set it.
    if (collapsing(title, "update-keep-local", !profile.keep_local.empty(), profile.id)) kept_files_section(page, s, profile);
}

}  // namespace vorda
