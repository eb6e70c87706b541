/*
 * Draws the profiles page from top to bottom: the ways to get a new profile, a card for each
 * configured profile, the snapshots of the selected one, the profiles found in Gale, and last the
 * modal dialogs. Buttons for copying, deleting and restoring only leave a request in
 * ProfilesPageState; the dialog functions at the end of draw_profiles_page ask the user and carry
 * it out. Longer work is handed to jobs, while small edits change s.config and are followed by
 * save_settings. Mod counts and the snapshot list are cached in the page state and dropped when an
 * operation ends or the page comes back into view.
 */
#include "gui/profiles/profiles_page.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "gui/jobs/frame_jobs.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/main_window.hpp"
#include "gui/shell/path_prompt.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/profiles/profile_card.hpp"
#include "gui/profiles/profile_code_panel.hpp"
#include "gui/profiles/profiles_state.hpp"
#include "lib/error.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "profiles/folders.hpp"
#include "profiles/profiles.hpp"

namespace fs = std::filesystem;

namespace vorda {

namespace {

std::string trs(std::string_view s) { return std::string(tr(s)); }
// Takes the untranslated text: the translation is looked up first and the name filled in after,
// since a text with the name already in it would not match a translation. Other placeholders stay
// for a later fill.
std::string with_name(std::string_view text, std::string_view name) { return fill_placeholder(tr(text), "{name}", name); }
void gap(float points) { ImGui::Dummy(ImVec2(0, pt(points))); }
void weak(std::string_view t) { colored_text(ImGui::GetColorU32(ImGuiCol_TextDisabled), t); }
void wrapped_colored(ImU32 c, std::string_view t) {
    ImGui::PushTextWrapPos(0);
    colored_text(c, t);
    ImGui::PopTextWrapPos();
}
void strong(std::string_view t) {
    ImGui::PushFont(ui_font(FontRole::Strong));
    text_view(t);
    ImGui::PopFont();
}

// Callers compute this once and pass it down, so the controls that share the value agree within a
// frame.
bool is_busy(const AppState& s, const Jobs& jobs) { return jobs.operation.has_value() || s.busy; }

// The pointer leads into s.config.profiles and holds only until that list changes; null means the
// profile is gone. Cards need this lookup for edits, because the profile they are given is a copy.
Profile* find_profile(AppState& s, const std::string& id) {
    for (auto& p : s.config.profiles)
        if (p.id == id) return &p;
    return nullptr;
}

// The error_code overload makes an unreadable path count as missing; the other overload would
// throw in the middle of drawing.
bool folder_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The folder chooser and the chosen folder of one form.
void folder_form_chooser(AppState& s, const char* id, std::string_view title, std::optional<fs::path>& folder,
                         std::string& name, PathPromptState& prompt) {
    ChooserRequest req;
    req.title = std::string(title);
    req.directory = true;
    if (auto chosen = path_prompt(s, id, tr("📁 Choose a folder…"), req, prompt)) {
        // The folder suggests a name only while the field is blank, so a name the user typed is
        // kept.
        if (trim_unicode(name).empty()) name = folder_name_suggestion(*chosen);
        folder = *chosen;
    }
    if (folder) {
        ImGui::SameLine();
        copyable_text(path_display(*folder));
    }
}

// The folder forms below show their name field and buttons only once a folder is chosen. On a
// click they move their input into locals and empty the page state first, so the form is already
// closed when the job starts.
void draw_new_profile_section(ProfilesPageState& page, AppState& s, Jobs& jobs, bool busy) {
    strong(tr("Empty profile"));
    // The focus call applies to the next widget, so it has to stand before the text field. The
    // flag is cleared at once, or the field would take the keyboard back in every frame.
    if (page.focus_new_profile_name) {
        ImGui::SetKeyboardFocusHere();
        page.focus_new_profile_name = false;
    }
    text_field("##new-profile-name", page.new_profile_name, pt(200), trs("Profile name").c_str());
    ImGui::SameLine();
    // A name of blanks alone counts as empty here and in the forms below.
    bool can_create = !busy && !trim_unicode(page.new_profile_name).empty();
    if (plain_button(tr("Create"), can_create)) {
        // The name stays in the field when creation fails. After a success the new profile is
        // expected to be the selected one, and BepInEx is installed into it by a separate job; if
        // that job cannot start, the profile remains and the message says what is lacking.
        if (create_new_profile(s, page.new_profile_name)) {
            page.new_profile_name.clear();
            if (Profile* p = s.selected_profile()) {
                if (!start_op_profile_create(jobs, trs("Installing BepInEx"), *p, s.ts))
                    set_error(s, tr("The profile is ready, but installing BepInEx failed: another operation is running."));
            }
        }
    }
    hover_tip(tr("An empty profile with the latest BepInExPack version."));

    gap(8);
    strong(tr("With an invite code"));
    // Queued instead of switching pages in the middle of drawing this one.
    if (ImGui::Button(trs("Join a modpack…").c_str())) s.pending_actions.push_back(OpenPage{Page::Join});

    gap(8);
    strong(tr("From a profile code or file"));
    draw_profile_code_import_form(page, s, jobs, busy);

    gap(8);
    strong(tr("Import from a folder"));
    folder_form_chooser(s, "import-folder", tr("Which profile should I copy?"), page.import_folder, page.import_name,
                        page.import_prompt);
    if (page.import_folder) {
        // A folder without BepInEx can be chosen but not imported: the warning explains the
        // disabled button.
        bool has_bep = has_bepinex_dir(*page.import_folder);
        if (!has_bep)
            wrapped_colored(kColorWarning,
                            tr("There is no BepInEx folder in this folder – it does not look like a mod profile."));
        text_field("##import-name", page.import_name, pt(200), trs("Name of the new profile").c_str());
        ImGui::SameLine();
        if (plain_button(tr("Import"), !busy && has_bep && !trim_unicode(page.import_name).empty())) {
            std::string name = std::move(page.import_name);
            // A moved-from string has no defined content, so it is emptied explicitly.
            page.import_name.clear();
            // Copied out before the reset, which destroys the path the optional holds.
            fs::path folder = *page.import_folder;
            page.import_folder.reset();
            // A plain folder comes with no recorded BepInEx version; the copy of a Gale profile
            // passes one along.
            start_profile_import(s, jobs, std::move(name), std::move(folder), std::nullopt);
        }
        ImGui::SameLine();
        if (ImGui::Button(trs("Cancel").c_str())) page.import_folder.reset();
    }
    weak(tr("It does not copy the mod files again, so it does not take much space; the settings get their own copy."));

    gap(8);
    strong(tr("Existing folder (in place)"));
    folder_form_chooser(s, "existing-folder", tr("Which folder should VORDA manage?"), page.add_folder_path,
                        page.name_text, page.add_folder_prompt);
    if (page.add_folder_path) {
        // Only advice: unlike the import above, a warning here does not disable Add.
        if (auto warning = profile_folder_warning(*page.add_folder_path)) wrapped_colored(kColorWarning, *warning);
        text_field("##existing-name", page.name_text, pt(200), trs("Profile name").c_str());
        ImGui::SameLine();
        if (plain_button(tr("Add"), !busy && !trim_unicode(page.name_text).empty())) {
            std::string name = std::move(page.name_text);
            page.name_text.clear();
            fs::path folder = *page.add_folder_path;
            page.add_folder_path.reset();
            if (!start_op_add_folder(jobs, trs("Add folder"), std::move(folder), std::move(name)))
                set_error(s, tr(kAnotherOperationRunning));
        }
        ImGui::SameLine();
        if (ImGui::Button(trs("Cancel").c_str())) page.add_folder_path.reset();
    }
    weak(tr("Here too VORDA only manages the BepInEx folder and the three mod loader files."));
}

// Opens a padded group and must be paired with end_group_frame, which takes back the indent and
// closes the group.
void begin_group_frame() {
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(0, pt(6)));
    ImGui::Indent(pt(6));
}
void end_group_frame() {
    ImGui::Unindent(pt(6));
    ImGui::Dummy(ImVec2(0, pt(6)));
    ImGui::EndGroup();
    // The group's size is known only once it has ended, so the border is drawn after its content.
    // Its right edge comes from the free width and not from the content: a group from x = 10 to
    // 200 with 500 free gets a border up to x = 510, so frames of different content line up.
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    b.x = a.x + ImGui::GetContentRegionAvail().x;
    ImGui::GetWindowDrawList()->AddRect(a, b, ImGui::GetColorU32(ImGuiCol_Border), ImGui::GetStyle().FrameRounding);
}

// Draws one profile from a copy of its record. Edits therefore go to the live record through
// find_profile or the configuration, and the card shows them from the next frame on. The profile's
// id is pushed for the whole card, so that equal labels such as Rename do not collide between
// cards; leaving early would unbalance that stack.
void draw_profile_card(ProfilesPageState& page, AppState& s, Jobs& jobs, const Profile& p, bool selected, bool busy,
                       const std::vector<GaleProfile>& flagged) {
    ImGui::PushID(p.id.c_str());
    // Name row.
    if (page.rename && page.rename->first == p.id) {
        // page.rename holds a single id and text, so starting to rename another profile discards
        // what was typed here.
        text_field("##rename", page.rename->second, pt(220));
        // Leaving the field by a click elsewhere also counts as deactivated after an edit; the key
        // test lets only Enter save. Enter without an edit does nothing.
        bool enter = ImGui::IsItemDeactivatedAfterEdit() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
        ImGui::SameLine();
        bool save = ImGui::Button(trs("Save").c_str());
        if (save || enter) {
            auto r = rename_profile(s.config, p.id, page.rename->second);
            // A refused name leaves the field open with its text, so it can be corrected.
            if (!r.ok()) {
                set_error_string(s, r.error().full());
            } else {
                save_settings(s);
                page.rename.reset();
            }
        } else {
            ImGui::SameLine();
            if (ImGui::Button(trs("Cancel").c_str())) page.rename.reset();
        }
    } else {
        ImGui::PushFont(ui_font(FontRole::Strong));
        text_view(p.name);
        ImGui::PopFont();
    }
    ImGui::SameLine();
    weak(profile_kind_label(p.kind));
    if (p.link) {
        ImGui::SameLine();
        weak(p.link->role == Role::Owner ? tr("· modpack owner") : tr("· subscribed"));
    }
    if (selected) {
        ImGui::SameLine();
        colored_text(kColorGood, tr("· selected"));
    }
    if (s.update_available.count(p.id)) {
        ImGui::SameLine();
        colored_text(kColorGood, tr("• update available"));
    }
    copyable_text(path_display(p.path));
    // Stays at its default until the background count for this profile has arrived.
    ModCountEntry count;
    if (auto it = page.mod_counts.find(p.id); it != page.mod_counts.end()) count = it->second;
    bool exists = folder_exists(p.path);
    weak(profile_card_tags(p, count, exists));

    if (p.kind.is_gale()) {
        bool allow = p.allow_write;
        // Remembers the value before the click, so the warning below follows the stored permission
        // and not a tick that still waits for its confirmation.
        bool was = allow;
        if (ImGui::Checkbox(trs("Download updates into this Gale profile").c_str(), &allow)) {
            // Switching on only asks: the stored value stays false, and as the box is read from it
            // anew in each frame, it shows unticked until the user confirms. Switching off applies
            // and is saved at once.
            if (allow) {
                page.gale_write_confirm = p.id;
            } else if (Profile* live = find_profile(s, p.id)) {
                live->allow_write = false;
                save_settings(s);
            }
        }
        hover_tip(tr("Only allows updating the modpack. Mods cannot be installed or removed in a Gale profile."));
        if (was) colored_text(kColorWarning, tr("Gale will not see the changes in its own list."));
        // The warning needs a matching Gale record that has both a sync source and the pull before
        // launch; one without the other shows nothing.
        if (const GaleProfile* g = gale_record_at(flagged, p.path); g && g->synced_from && g->pull_before_launch) {
            wrapped_colored(kColorWarning,
                            fmt::format("Gale may overwrite this profile on launch (synced from: {}). {}", *g->synced_from,
                                        tr("If you want to update it, make a copy of it instead.")));
        }
    }

    // Launch options.
    auto [it, created] = page.launch_options.try_emplace(p.id, LaunchOptionsEditor{p.custom_args, p.custom_args});
    // An editor is inserted only when this profile has none yet, starting with edited equal to
    // saved. Later frames find the same one, which is how half-typed text survives.
    LaunchOptionsEditor& ed = it->second;
    sync_launch_options_editor(ed, p.custom_args);
    text_view(tr("Launch options:"));
    ImGui::SameLine();
    text_field("##launch-options", ed.edited, pt(260), trs("e.g. -screen-fullscreen 0").c_str());
    hover_tip(tr("Extra arguments passed to Steam, after the mod loader's arguments."));
    // Judged after the text field, so it covers what was typed in this frame. An error takes the
    // place of Save, so faulty options cannot be stored, while Cancel stays available.
    auto view = launch_options_view(ed, p.custom_args);
    if (view.changed) {
        ImGui::SameLine();
        if (view.error) {
            colored_text(kColorError, *view.error);
        } else if (ImGui::Button(trs("Save").c_str())) {
            std::string stored = launch_options_to_store(ed.edited);
            if (Profile* live = find_profile(s, p.id)) live->custom_args = stored;
            // The editor takes over the stored form too, which may differ from what was typed, so
            // the field shows what was saved and Cancel returns to it.
            ed.saved = ed.edited = stored;
            save_settings(s);
        }
        ImGui::SameLine();
        if (ImGui::Button(trs("Cancel").c_str())) ed.edited = ed.saved;
    }

    // Actions.
    if (!selected) {
        if (plain_button(tr("Select"), !busy)) switch_profile(s, p.id);
        if (busy) hover_tip(tr(kAnotherOperationRunning));
        ImGui::SameLine();
    }
    if (ImGui::Button(trs("Rename").c_str())) page.rename = std::make_pair(p.id, p.name);
    ImGui::SameLine();
    if (plain_button(tr("Make a copy"), !busy && has_bepinex_dir(p.path)))
        page.copy_dialog = CopyDialog{with_name("{name} (copy)", p.name), p.id};
    hover_tip(tr("A new VORDA profile of your own with the same mods and settings."));
    ImGui::SameLine();
    if (ImGui::Button(trs("📁 Open folder").c_str())) {
        auto r = open_folder(p.path);
        if (!r.ok()) set_error_string(s, r.error().full());
    }
    ImGui::SameLine();
    if (plain_button(tr("🗑 Delete"), !busy)) {
        page.delete_dialog = p.id;
        // Cleared at each opening, so a tick left from an earlier dialog cannot delete the files
        // of this profile.
        page.delete_files = false;
    }
    // Drawn before PopID, so the share and export widgets fall under this card's id too.
    draw_profile_share_buttons(page, s, jobs, p, busy);
    ImGui::PopID();
}

// Lists the snapshots of the profile it is given and starts new ones. Restoring and deleting are
// left to the dialogs, so the list does not change while it is being walked.
void draw_snapshots_panel(ProfilesPageState& page, Jobs& jobs, const Profile& p, bool busy) {
    ImGui::PushFont(ui_font(FontRole::Large));
    text_view(with_name("Snapshots of “{name}”", p.name));
    ImGui::PopFont();
    ImGui::PushTextWrapPos(0);
    text_view(tr("Save this profile's mods and configs before a bigger change, and return to that state with one click. "
                 "Mod files are hardlinked, so a snapshot takes little disk space. VORDA also takes one automatically "
                 "before every modpack update (the last 3 are kept)."));
    ImGui::PopTextWrapPos();
    // The list is read from disk only when there is none cached or the cached one belongs to
    // another profile. Resetting page.snapshots is therefore the way to make the panel read it
    // again.
    if (!page.snapshots || page.snapshots->first != p.id)
        page.snapshots = std::make_pair(p.id, list_snapshots(snapshots_dir(p.id)));
    FlowRow row;
    // The row is told the width of the field before the field is drawn, so both calls must use the
    // same width.
    row.item(FlowRow::fitted(pt(300)));
    text_field("##snapshot-label", page.snapshot_label, FlowRow::fitted(pt(300)),
               trs("Label (optional), e.g. before the new interiors").c_str());
    if (row_button(row, tr("📸 Take snapshot"), !busy)) {
        std::string label = std::move(page.snapshot_label);
        page.snapshot_label.clear();
        (void)start_op_snapshot_take(jobs, trs("Snapshot"), p, std::move(label));
    }
    const auto& list = page.snapshots->second;
    if (list.empty()) {
        italic_text(tr("No snapshot yet."));
        return;
    }
    // Restoring writes into the profile's folder, so a Gale profile also needs its write
    // permission: with allow_write off the button stays disabled even when nothing is running.
    bool can_restore = !busy && (!p.kind.is_gale() || p.allow_write);
    for (const auto& snap : list) {
        ImGui::PushID(snap.id.c_str());
        ImGui::PushFont(ui_font(FontRole::Mono));
        text_view(format_local_date(snap.created));
        ImGui::PopFont();
        ImGui::SameLine();
        std::string label = snap.label.empty() ? trs("(no label)") : snap.label;
        if (snap.auto_) label = "⟲ " + label;
        ImGui::PushFont(ui_font(FontRole::Strong));
        text_view(label);
        ImGui::PopFont();
        ImGui::SameLine();
        std::string files = fill_placeholder(tr("{n} files"), "{n}", std::to_string(snap.files));
        if (snap.pack_version) files += " · " + *snap.pack_version;
        weak(files);
        // Automatic, yet not among "the last 3": it holds files that lived nowhere else.
        if (snapshot_is_kept(snap)) {
            ImGui::SameLine();
            weak("📌");
            hover_tip(tr("Stays until you delete it: the automatic clean-up (the last 3 are kept) leaves it alone."));
        }
        ImGui::SameLine();
        // The dialog gets its own copy of the snapshot, so it still holds its data after the
        // cached list is dropped.
        if (plain_button(tr("Restore"), can_restore)) page.restore_dialog = snap;
        ImGui::SameLine();
        // Needs only that nothing is running; the write permission of a Gale profile plays no part
        // here.
        if (plain_button("🗑", !busy)) page.delete_snapshot_dialog = snap;
        hover_tip(tr("Delete this snapshot"));
        ImGui::PopID();
    }
}

void draw_gale_area(ProfilesPageState& page, AppState& s, Jobs& jobs) {
    ImGui::PushFont(ui_font(FontRole::Large));
    text_view(tr("Your Gale profiles"));
    ImGui::PopFont();
    ImGui::SameLine();
    // The spinner replaces the button while the scan runs, so a second one cannot be asked for
    // here.
    if (task_running(jobs, "startup:gale")) {
        spinner();
    } else {
        if (ImGui::Button("🔄##gale-refresh")) start_task_gale_scan(jobs);
        hover_tip(tr("Read the Gale profiles again"));
    }
    gap(4);
    // An error does not hide a list read earlier: both are shown. Without a list, the loading text
    // appears only when there is no error either.
    if (s.gale_error) colored_text(kColorError, fmt::format("{}: {}", tr("The Gale profiles cannot be read"), *s.gale_error));
    if (!s.gale_profiles) {
        if (!s.gale_error) weak(tr("Loading the Gale profiles…"));
        return;
    }
    const auto& list = *s.gale_profiles;
    if (list.empty()) {
        weak(tr("No Lethal Company profile found in Gale."));
        return;
    }
    // One profile without database data is enough for the note, and the loop ends there so that it
    // appears once.
    for (const auto& g : list)
        if (!g.from_database) {
            weak(tr("Gale's database cannot be read, so I only see the profile folders (without a mod list)."));
            break;
        }
    bool busy = is_busy(s, jobs);
    // Clicks are collected here and carried out after the loop, because adding a profile changes
    // the configured list that the loop looks into.
    std::optional<GaleProfile> add, publish;
    for (size_t i = 0; i < list.size(); ++i) {
        const GaleProfile& g = list[i];
        ImGui::PushID(static_cast<int>(i));
        begin_group_frame();
        ImGui::PushFont(ui_font(FontRole::Strong));
        text_view(g.name);
        ImGui::PopFont();
        if (g.from_database) {
            ImGui::SameLine();
            weak(fill_placeholder(tr("{n} mods"), "{n}", std::to_string(g.mods.size())));
        }
        if (g.active_in_gale) {
            ImGui::SameLine();
            colored_text(kColorGood, tr("active in Gale"));
        }
        if (g.synced_from) {
            ImGui::SameLine();
            weak(fmt::format("{}: {}", tr("sync"), *g.synced_from));
        }
        if (g.folder_missing) {
            ImGui::SameLine();
            colored_text(kColorError, tr("the folder is missing"));
        }
        copyable_text(path_display(g.path));
        if (g.synced_from && g.pull_before_launch)
            wrapped_colored(kColorWarning,
                            fmt::format("Gale may overwrite this profile on launch (synced from: {}).", *g.synced_from));
        // Three cases follow: a folder already added as a Gale profile shows a dead button, a
        // folder configured in another way can be turned into a read-only Gale profile, and an
        // unknown one can be added. Copying and publishing stay possible in all three.
        const Profile* configured = configured_profile_at(s.config.profiles, g.path);
        bool enabled = !g.folder_missing && !busy;
        if (configured && configured->kind.is_gale()) {
            plain_button(tr("✔ Added"), false);
        } else {
            if (plain_button(tr("Add (in place, read-only)"), enabled)) add = g;
            if (configured)
                hover_tip(with_name("This folder is already among your profiles as “{name}”, but as a writable folder. When "
                                "added, it becomes a read-only Gale profile.",
                                configured->name));
            else
                hover_tip(tr("The profile stays in Gale's folder; VORDA does not write into it."));
        }
        ImGui::SameLine();
        // Keeps a copy of the Gale record, so a new scan while the dialog is open does not matter
        // to it.
        if (plain_button(tr("Import as a copy"), enabled)) page.copy_dialog = CopyDialog{g.name, g};
        hover_tip(tr("Becomes your own VORDA profile: you can edit and update it freely."));
        ImGui::SameLine();
        if (plain_button(tr("⬆ Publish"), enabled)) publish = g;
        hover_tip(tr("Upload this profile as a modpack, so your friends can download it."));
        end_group_frame();
        gap(4);
        ImGui::PopID();
    }
    if (add) add_gale_profile_in_place(s, *add, false);
    if (publish) add_gale_profile_in_place(s, *publish, true);
}

// Asks for the name of a copy and starts it, for configured profiles and Gale profiles alike. The
// dialog is shown for as long as page.copy_dialog is set.
void draw_copy_dialog(ProfilesPageState& page, AppState& s, Jobs& jobs) {
    if (!page.copy_dialog) return;
    bool from_gale = std::holds_alternative<GaleProfile>(page.copy_dialog->source);
    std::string heading = from_gale ? trs("Import as a copy") : trs("Make a copy");
    const char* id = "profiles-copy";
    ImGui::SetNextWindowSizeConstraints(ImVec2(pt(420), 0), ImVec2(FLT_MAX, FLT_MAX));
    bool open = true;
    bool confirmed = false;
    if (begin_modal_dialog(id, &open, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
        modal_settling();
        heading_text(heading);
        gap(6);
        text_view(tr("Name of the new profile:"));
        text_field("##copy-name", page.copy_dialog->name, pt(300));
        // As with renaming, Enter counts only after an edit; the proposed name taken unchanged has
        // to be confirmed with the button.
        bool enter = ImGui::IsItemDeactivatedAfterEdit() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
        gap(4);
        weak(std::string(tr("It does not copy the mod files again, so it does not take much space; the settings get "
                            "their own copy.")) +
             " " + trs("The original profile stays the same."));
        gap(8);
        bool has_name = !trim_unicode(page.copy_dialog->name).empty();
        if (plain_button(heading, has_name) || (enter && has_name)) confirmed = true;
        ImGui::SameLine();
        bool cancel = ImGui::Button(trs("Cancel").c_str());
        bool dismiss = modal_dismissed();
        // The popup can be closed only from inside it, between begin and end; the request itself
        // is dealt with after EndPopup.
        if (confirmed || cancel || dismiss) ImGui::CloseCurrentPopup();
        if (cancel || dismiss) open = false;
        ImGui::EndPopup();
    }
    if (confirmed) {
        // Taken out and cleared before anything starts, so the dialog does not come back in the
        // next frame, even when the job is refused.
        CopyDialog d = std::move(*page.copy_dialog);
        page.copy_dialog.reset();
        std::string name(trim_unicode(d.name));
        if (auto* id_source = std::get_if<std::string>(&d.source)) {
            // Checked here for configured profiles only, because start_profile_import makes the
            // same check for the Gale branch.
            if (!config_saveable_for_new_profile(s)) return;
            if (!start_op_profile_copy(jobs, trs("Make a copy"), s.config, *id_source, name))
                set_error(s, tr(kAnotherOperationRunning));
        } else {
            const auto& g = std::get<GaleProfile>(d.source);
            start_profile_import(s, jobs, name, g.path, gale_bepinex_version(g));
        }
        return;
    }
    if (!open) page.copy_dialog.reset();
}

void draw_delete_dialog(ProfilesPageState& page, AppState& s, Jobs& jobs) {
    if (!page.delete_dialog) return;
    // Resolved by id in each frame, so a profile that has meanwhile left the list closes the
    // request instead of being used.
    Profile* p = find_profile(s, *page.delete_dialog);
    if (!p) {
        page.delete_dialog.reset();
        return;
    }
    const char* id = "profiles-delete";
    ImGui::SetNextWindowSizeConstraints(ImVec2(pt(440), 0), ImVec2(FLT_MAX, FLT_MAX));
    bool confirmed = false, closed = false;
    // What the dialog needs after drawing is copied out here, since p points into the list that
    // the deletion changes.
    bool managed = p->kind.is_managed();
    std::string name = p->name;
    std::string pid = p->id;
    if (begin_modal_dialog(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
        modal_settling();
        heading_text(with_name("Delete “{name}”", name));
        gap(6);
        text_view(tr("The profile is removed from the list."));
        // Only a managed profile offers to delete its files; for the others the dialog removes
        // nothing but the list entry.
        if (managed) {
            ImGui::Checkbox(trs("Also delete the files").c_str(), &page.delete_files);
            if (page.delete_files)
                colored_text(kColorError, tr("The profile folder is deleted permanently, with the mods and settings in it."));
            else
                weak(tr("The folder stays on the disk."));
        } else {
            weak(tr("The folder is not touched, it stays."));
        }
        gap(8);
        ImGui::PushStyleColor(ImGuiCol_Text, kColorError);
        confirmed = ImGui::Button(trs("Delete").c_str());
        ImGui::PopStyleColor();
        ImGui::SameLine();
        bool cancel = ImGui::Button(trs("Cancel").c_str());
        bool dismiss = modal_dismissed();
        closed = confirmed || cancel || dismiss;
        if (closed) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    // Still undecided: page.delete_dialog stays set and the dialog is drawn again in the next
    // frame.
    if (!closed) return;
    page.delete_dialog.reset();
    if (!confirmed) return;
    // The kind is tested once more beside the tick, so the folder of an unmanaged profile cannot
    // reach the deleting job.
    if (page.delete_files && managed) {
        (void)start_op_profile_delete(jobs, trs("Deleting profile"), s, page, pid);
        return;
    }
    remove_profile_from_list(s, page, pid);
}

// The restore and delete-snapshot dialogs close only through their buttons
// and Escape, which is their Cancel: a stray click outside must not decide
// about a profile's files.
void draw_restore_dialog(ProfilesPageState& page, AppState& s, Jobs& jobs) {
    if (!page.restore_dialog) return;
    // The snapshot was picked in the panel of the selected profile, so that profile is the target.
    // Without a selection the request is dropped.
    const Profile* p = s.selected_profile();
    if (!p) {
        page.restore_dialog.reset();
        return;
    }
    const char* id = "profiles-restore";
    ImGui::SetNextWindowSizeConstraints(ImVec2(pt(460), 0), ImVec2(FLT_MAX, FLT_MAX));
    bool restore = false, cancel = false;
    if (begin_modal_dialog(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
        modal_settling();
        heading_text(tr("Restore snapshot"));
        // The first fill leaves {date} in the text; the next statement puts the date in.
        std::string msg = with_name("“{name}” returns to the state of {date}: mods and configs added since then are "
                                    "removed, changed ones are put back. The current state is saved as a snapshot "
                                    "first, so this can be undone.",
                                    p->name);
        msg = fill_placeholder(msg, "{date}", format_local_date(page.restore_dialog->created));
        ImGui::PushTextWrapPos(pt(460));
        text_view(msg);
        ImGui::PopTextWrapPos();
        // Shown to subscribers only: for them the modpack's next update undoes the restore, while
        // an owner's profile is the source of the modpack.
        if (p->link && p->link->role != Role::Owner)
            wrapped_colored(kColorWarning, tr("This profile follows a modpack: its next update brings the modpack's state back."));
        gap(8);
        ImGui::PushFont(ui_font(FontRole::Strong));
        restore = ImGui::Button(trs("Restore").c_str());
        ImGui::PopFont();
        ImGui::SameLine();
        // Cancel counts only when Restore was not clicked in the same frame, so exactly one branch
        // below runs.
        cancel = ImGui::Button(trs("Cancel").c_str()) || (!restore && modal_cancel_pressed());
        if (restore || cancel) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    if (restore) {
        // Moved out before the reset, which would otherwise destroy the snapshot that the job
        // needs.
        Snapshot snap = std::move(*page.restore_dialog);
        page.restore_dialog.reset();
        (void)start_op_snapshot_restore(jobs, trs("Restore snapshot"), *p, std::move(snap));
    } else if (cancel) {
        page.restore_dialog.reset();
    }
}

void draw_delete_snapshot_dialog(ProfilesPageState& page, AppState& s, Jobs& jobs) {
    if (!page.delete_snapshot_dialog) return;
    const char* id = "profiles-delete-snapshot";
    ImGui::SetNextWindowSizeConstraints(ImVec2(pt(420), 0), ImVec2(FLT_MAX, FLT_MAX));
    bool del = false, cancel = false;
    // A running restore reads the snapshot: it cannot be deleted under it.
    bool busy = is_busy(s, jobs);
    if (begin_modal_dialog(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
        modal_settling();
        heading_text(tr("Delete snapshot"));
        text_view(fill_placeholder(tr("Delete the snapshot of {date}?"), "{date}",
                                   format_local_date(page.delete_snapshot_dialog->created)));
        gap(8);
        ImGui::PushFont(ui_font(FontRole::Strong));
        del = plain_button(tr("Delete"), !busy);
        ImGui::PopFont();
        if (busy) hover_tip(tr("Wait for the running operation to finish."));
        ImGui::SameLine();
        cancel = ImGui::Button(trs("Cancel").c_str()) || (!del && modal_cancel_pressed());
        if (del || cancel) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    if (del) {
        // Runs directly in this frame and not as a job, so its result can be reported at once.
        auto r = delete_snapshot(*page.delete_snapshot_dialog);
        if (!r.ok())
            set_error_string(s, r.error().full());
        else
            set_status(s, tr("Snapshot deleted."));
        // Dropped after a failure too, so the panel reads again what is really on the disk.
        page.snapshots.reset();
        page.delete_snapshot_dialog.reset();
    } else if (cancel) {
        page.delete_snapshot_dialog.reset();
    }
}

// The second half of the card's checkbox: permission to write is granted only here, after the
// question.
void draw_gale_write_confirmation(ProfilesPageState& page, AppState& s) {
    if (!page.gale_write_confirm) return;
    bool open = true;
    std::string body = fmt::format(
        "{} {} {}", tr("VORDA may then write files into this Gale profile when the modpack is updated."),
        tr("Gale will not see the changes in its own list."),
        tr("Installing or removing mods still cannot be done in it. If Gale syncs this profile, it may overwrite the "
           "changes at launch – in that case it is better to make a copy of it."));
    if (confirm_dialog("gale-allow-write", open, tr("Allow writing into the Gale profile"), body, tr("Allow"))) {
        // The profile may have left the list while the question was open; then nothing is changed
        // or saved.
        if (Profile* p = find_profile(s, *page.gale_write_confirm)) {
            p->allow_write = true;
            save_settings(s);
        }
    }
    if (!open) page.gale_write_confirm.reset();
}

}  // namespace

// Starts the import of a folder as a new profile, for the folder form and for copies of Gale
// profiles. The configuration is checked first, so no files are brought in for a profile that
// could not be recorded.
void start_profile_import(AppState& s, Jobs& jobs, std::string name, fs::path source,
                          std::optional<std::string> bepinex_version) {
    if (!config_saveable_for_new_profile(s)) return;
    if (!start_op_profile_import(jobs, trs("Importing profile"), s.config, std::move(name), std::move(source),
                                 std::move(bepinex_version)))
        set_error(s, tr(kAnotherOperationRunning));
}

// Registers a Gale folder as a profile without copying it, then either selects it or passes it on
// for publishing. A new folder is saved and reported as added; one configured as another kind is
// saved and reported as read-only from now on; one that is already a Gale profile needs no saving.
void add_gale_profile_in_place(AppState& s, const GaleProfile& gale, bool publish) {
    const Profile* before = configured_profile_at(s.config.profiles, gale.path);
    // Both facts are read before import_profile, which changes the list and may leave the pointer
    // dangling or the kind altered.
    bool found = before != nullptr;
    bool was_gale = found && before->kind.is_gale();
    auto id = import_profile(s.config, gale);
    if (!id.ok()) {
        set_error_string(s, id.error().full());
        return;
    }
    if (!was_gale) save_settings(s);
    if (publish) {
        // Publishing continues through the queued action; the selection stays as it is and no
        // status is set.
        s.pending_actions.push_back(PublishProfile{id.value()});
        return;
    }
    switch_profile(s, id.value());
    std::string name;
    // Read back under the returned id, so the message shows the name the configuration holds.
    for (const auto& p : s.config.profiles)
        if (p.id == id.value()) name = p.name;
    if (found && !was_gale)
        set_status(s, with_name("“{name}” is a read-only Gale profile from now on.", name));
    else
        set_status(s, with_name("“{name}” added (read-only).", name));
}

// Draws the page for one frame. The order matters: cached data is dropped before anything reads
// it, and the dialogs come after the lists whose buttons request them.
void draw_profiles_page(ProfilesPageState& page, AppState& s, Jobs& jobs) {
    int frame = ImGui::GetFrameCount();
    bool op_now = jobs.operation.has_value();
    // A gap in the frame numbers means the page was hidden: last drawn at 100, frame 101 keeps the
    // caches, while frame 105 drops them because 101 < 105. The second test catches the first
    // frame after an operation ended, when counts and snapshots may have changed.
    if ((page.last_drawn_frame && *page.last_drawn_frame + 1 < frame) || (!op_now && page.operation_was_running)) {
        page.mod_counts.clear();
        page.snapshots.reset();
    }
    page.last_drawn_frame = frame;
    // Updated only after the test above, which compares with the previous frame's value.
    page.operation_was_running = op_now;

    heading_text(tr("Profiles"));
    gap(6);
    bool busy = is_busy(s, jobs);
    // Taking the request also clears it, so the section is forced open once and can be collapsed
    // again afterwards.
    bool force_open = take_new_profile_request();
    if (force_open) {
        // Applies to the next item, so it must come right before the header. The focus flag is
        // consumed when the section is drawn below, in this same frame.
        ImGui::SetNextItemOpen(true);
        page.focus_new_profile_name = true;
    }
    else if (s.config.profiles.empty()) ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    // With ### the ID depends only on what follows it, so the header keeps its open state when the
    // translated title changes.
    if (ImGui::CollapsingHeader((trs("New profile") + "###profiles-new").c_str())) draw_new_profile_section(page, s, jobs, busy);

    gap(10);
    ImGui::Separator();
    ImGui::PushFont(ui_font(FontRole::Large));
    text_view(tr("Your profiles"));
    ImGui::PopFont();
    ImGui::SameLine();
    // Emptying the cache is enough: the card loop below finds the counts missing and asks for them
    // again.
    if (ImGui::Button("🔄##mod-counts")) page.mod_counts.clear();
    hover_tip(tr("Refresh the mod counts"));
    gap(4);
    if (s.config.profiles.empty()) {
        weak(tr("You have no profiles yet. Create one above, or add one of your Gale profiles below."));
    } else {
        // Drawn from a copy, because a card's buttons can change the configured list while the
        // loop still holds references into it.
        std::vector<Profile> profiles = s.config.profiles;
        auto flagged = flagged_gale_profiles(s.gale_profiles);
        for (const auto& p : profiles) {
            // A missing count alone would start a new task in every frame until the first one
            // answered, so a running task for the same id is checked as well.
            if (!page.mod_counts.count(p.id) && !task_running(jobs, "modcount:" + p.id))
                start_task_profile_mod_count(jobs, p.id, p.path);
            begin_group_frame();
            draw_profile_card(page, s, jobs, p, s.config.active_profile == p.id, busy, flagged);
            end_group_frame();
            gap(4);
        }
    }
    gap(10);
    ImGui::Separator();
    if (const Profile* sel = s.selected_profile()) {
        // The panel works on its own copy, independent of changes to the configured list.
        Profile copy = *sel;
        draw_snapshots_panel(page, jobs, copy, busy);
    }
    gap(10);
    ImGui::Separator();
    draw_gale_area(page, s, jobs);

    // The dialogs are drawn outside the cards' pushed ids, so their popup ids do not depend on
    // which card asked. A request made by a button above is seen in this same frame.
    draw_copy_dialog(page, s, jobs);
    draw_restore_dialog(page, s, jobs);
    draw_delete_snapshot_dialog(page, s, jobs);
    draw_delete_dialog(page, s, jobs);
    draw_gale_write_confirmation(page, s);
    draw_profile_share_dialogs(page, s, jobs);
}

}  // namespace vorda
