/*
 * Draws, frame by frame, the form that imports a shared profile from a code or an .r2z file, the
 * share and export buttons of a profile, and the dialogs around an upload. The form's code and
 * file exclude each other: setting one clears the other, and ask_preview then starts a background
 * read whose answer fills the preview. Import is offered only under a finished preview. The share
 * button merely records a profile id in page.share; draw_profile_share_dialogs turns that id into
 * a question and, once confirmed, an upload job. A job that refuses to start is reported as
 * another operation running.
 */
#include "gui/profiles/profile_code_panel.hpp"

#include <algorithm>

#include <imgui.h>

#include <fmt/format.h>

#include "gui/jobs/profile_code_jobs.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/profiles/profiles_state.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/path_prompt.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace fs = std::filesystem;

namespace vorda {

namespace {

// An owning copy of the translation, for callers that need c_str() or append an ID suffix.
std::string trs(std::string_view s) { return std::string(tr(s)); }
void weak(std::string_view t) { colored_text(ImGui::GetColorU32(ImGuiCol_TextDisabled), t); }
void wrapped_colored(ImU32 c, std::string_view t) {
    ImGui::PushTextWrapPos(0);
    colored_text(c, t);
    ImGui::PopTextWrapPos();
}

// The filter guides only the chooser; a path chosen for saving still goes through
// with_r2z_extension.
ChooserRequest r2z_request(std::string title, bool save, std::string current_name = {}) {
    ChooserRequest req;
    req.title = std::move(title);
    req.save = save;
    req.current_name = std::move(current_name);
    req.filters.push_back(ChooserFilter{"r2z", {"*.r2z"}});
    return req;
}

// Must follow each change of st.code or st.file. The request number travels with the task, so if
// request 5 is asked for while 4 still runs, the answer to 4 is dropped when it arrives.
void ask_preview(ProfileCodeImportState& st, AppState& s, Jobs& jobs) {
    auto request = begin_profile_code_preview(st);
    if (!request) return;
    ProfileCodeSource source;
    // The code is trimmed here because blanks around a pasted code are accepted by the form.
    if (st.file) source = *st.file;
    else source = std::string(trim_unicode(st.code));
    start_task_profile_code_preview(jobs, *request, std::move(source), s.ts);
}

// Needs st.preview to be set; it is read without a check.
void draw_preview(ProfileCodeImportState& st, AppState& s, Jobs& jobs, bool busy) {
    const SharedProfile& shared = st.preview->shared;
    ImGui::PushFont(ui_font(FontRole::Strong));
    text_view(shared.name.empty() ? trs("(no name)") : shared.name);
    ImGui::PopFont();
    ImGui::SameLine();
    weak(profile_code_preview_summary(shared));
    auto rows = profile_code_preview_rows(shared);
    const float line = ImGui::GetTextLineHeightWithSpacing();
    // One line per mod plus the padding above and below, with room for one line when the list is
    // empty. With 20-pixel lines and 8-pixel padding, 3 mods take 3 * 20 + 16 = 76; a list taller
    // than pt(220) scrolls inside the child.
    const float height = std::min(line * static_cast<float>(std::max<size_t>(rows.size(), 1)) +
                                      ImGui::GetStyle().WindowPadding.y * 2,
                                  pt(220));
    begin_child("##profile-code-mods", ImVec2(0, height), true);
    if (rows.empty()) italic_text(tr("No mods in the list."));
    for (const PreviewRow& row : rows) {
        if (row.disabled) weak(fmt::format("{}  ({})", row.text, tr("disabled")));
        else text_view(row.text);
    }
    ImGui::EndChild();
    for (const std::string& path : shared.left_out) weak(fmt::format("{}: {}", tr("Left out (only BepInEx/config is taken)"), path));

    text_field("##profile-code-name", st.name, pt(240), trs("Name of the new profile").c_str());
    // Worked out after the text field, so the button below already follows what was typed in this
    // frame. name.value() is read only on a click, which the disabled button must not report.
    auto name = profile_code_import_name(st);
    ImGui::SameLine();
    if (plain_button(tr("Import"), !busy && name.ok())) {
        if (!config_saveable_for_new_profile(s)) return;
        if (!start_op_profile_code_import(jobs, trs("Importing profile"), s.config, shared, name.value(), s.ts))
            set_error(s, tr(kAnotherOperationRunning));
    }
    // The tip belongs to the Import button, the last item drawn. A running operation is named
    // first, since a better name would not enable the button then.
    if (busy) hover_tip(tr(kAnotherOperationRunning));
    else if (!name.ok()) hover_tip(tr(name.error().message()));
}

}  // namespace

// Offers are taken before the check for a closed form, because they are what opens it. They are
// picked up only while this form is drawn. If a code and a file both wait, the file wins: its
// branch runs second, clears the code and asks for a newer preview.
void draw_profile_code_import_form(ProfilesPageState& page, AppState& s, Jobs& jobs, bool busy) {
    ProfileCodeImportState& st = page.code_import;
    if (auto offered = take_offered_profile_code()) {
        st.open = true;
        st.file.reset();
        st.code = std::move(*offered);
        ask_preview(st, s, jobs);
    }
    if (auto offered = take_offered_profile_file()) {
        st.open = true;
        st.code.clear();
        st.file = std::move(*offered);
        ask_preview(st, s, jobs);
    }
    if (!st.open) {
        if (ImGui::Button(trs("Import a profile code or file…").c_str())) st.open = true;
        hover_tip(tr("A profile that another mod manager shared: its mods at their versions and its config files."));
        return;
    }
    text_view(tr("Profile code:"));
    ImGui::SameLine();
    if (text_field("##profile-code", st.code, pt(320), "018f1a2b-…")) {
        st.file.reset();
        ask_preview(st, s, jobs);
    }
    ImGui::SameLine();
    text_view(tr("or"));
    ImGui::SameLine();
    // Gives a path only in the frame in which the choice arrives; until then st.file_prompt
    // carries the prompt's state between frames.
    if (auto chosen = path_prompt(s, "profile-code-file", tr("📁 Choose a file…"),
                                  r2z_request(trs("Which profile file should I import?"), false), st.file_prompt)) {
        st.file = *chosen;
        st.code.clear();
        ask_preview(st, s, jobs);
    }
    if (st.file) copyable_text(path_display(*st.file));
    if (st.loading) {
        spinner();
        ImGui::SameLine();
        weak(tr("Reading the profile…"));
    }
    if (st.error) wrapped_colored(kColorError, *st.error);
    if (st.preview) draw_preview(st, s, jobs, busy);
    // Drawn last, so the reset cannot empty the preview while draw_preview still uses it. The ID
    // suffix keeps it apart from the page's other Cancel buttons.
    if (ImGui::Button((trs("Cancel") + "##profile-code-cancel").c_str())) reset_profile_code_import(st);
}

void draw_profile_share_buttons(ProfilesPageState& page, AppState& s, Jobs& jobs, const Profile& p, bool busy) {
    // On the line of the card's other actions while they fit there.
    same_line_if_fits(button_width(tr("Share as profile code")));
    // An id is kept and not a pointer, because the profile list may change before the question is
    // answered.
    if (plain_button(tr("Share as profile code"), !busy)) page.share.confirm_profile = p.id;
    hover_tip(tr("Uploads the mod list and the config files to Thunderstore; other mod managers import it by the code."));
    same_line_if_fits(button_width(tr("Export profile file…")));
    // Each profile has its own prompt state, so a path chosen for one card is not taken by
    // another.
    PathPromptState& prompt = page.export_prompts[p.id];
    if (busy) {
        plain_button(tr("Export profile file…"), false);
        return;
    }
    if (auto chosen = path_prompt(s, "profile-export", tr("Export profile file…"),
                                  r2z_request(trs("Where should the profile file go?"), true, profile_export_file_name(p)),
                                  prompt)) {
        fs::path target = with_r2z_extension(*chosen);
        if (!start_op_profile_export_file(jobs, trs("Exporting profile"), p, std::move(target)))
            set_error(s, tr(kAnotherOperationRunning));
    }
}

void draw_profile_share_dialogs(ProfilesPageState& page, AppState& s, Jobs& jobs) {
    if (page.share.confirm_profile) {
        const Profile* p = nullptr;
        // Looked up again in each frame: if the profile has gone from the list while the question
        // was open, the request is dropped.
        for (const auto& candidate : s.config.profiles)
            if (candidate.id == *page.share.confirm_profile) p = &candidate;
        if (!p) {
            page.share.confirm_profile.reset();
        } else {
            bool open = true;
            std::string body = fill_placeholder(
                tr("Upload the mod list and the config files of “{name}” to Thunderstore? Anyone who has the code can "
                   "download them."),
                "{name}", p->name);
            if (confirm_dialog("profile-share", open, tr("Share as profile code"), body, tr("Upload"))) {
                // The upload outlives this frame, while p points into the configuration's list, so
                // the job gets its own copy.
                Profile copy = *p;
                open = false;
                if (!start_op_profile_share_code(jobs, trs("Sharing the profile"), std::move(copy), s.ts))
                    set_error(s, tr(kAnotherOperationRunning));
            }
            // Confirming cleared open as well, so the request is forgotten even when the upload
            // could not start.
            if (!open) page.share.confirm_profile.reset();
        }
    }
    if (page.share.code) {
        const char* id = "profile-share-code";
        ImGui::SetNextWindowSizeConstraints(ImVec2(pt(460), 0), ImVec2(FLT_MAX, FLT_MAX));
        bool close = false;
        if (begin_modal_dialog(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
            modal_settling();
            heading_text(fill_placeholder(tr("Profile code of “{name}”"), "{name}", page.share.code->first));
            ImGui::PushFont(ui_font(FontRole::Mono));
            text_view(page.share.code->second);
            ImGui::PopFont();
            ImGui::SameLine();
            if (ImGui::Button(trs("📋 Copy").c_str())) {
                ImGui::SetClipboardText(page.share.code->second.c_str());
                set_status(s, tr("Copied to the clipboard."));
            }
            // The window sizes itself to its content, so the text needs a fixed width to wrap at.
            ImGui::PushTextWrapPos(pt(460));
            weak(tr("Paste it into the other mod manager's profile import, or into vorda's Join page."));
            for (const std::string& line : page.share.left_out) colored_text(kColorWarning, line);
            ImGui::PopTextWrapPos();
            close = ImGui::Button(trs("Close").c_str()) || modal_cancel_pressed();
            if (close) ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        if (close) {
            // Both go together, or the next code would be shown with this profile's left-out mods.
            page.share.code.reset();
            page.share.left_out.clear();
        }
    }
}

}  // namespace vorda
