/*
 * Draws the launch buttons and their popups, and carries a launch from the click to the start. A
 * click starts the check task; its result waits in the panel state until a later frame turns it
 * into an error, a launch or the popup. "Launch anyway" tests the target once more, because the
 * popup can stay open over many frames. The panel state holds what must outlive a frame: the
 * result, the open popup, the game watcher and the theme colour to restore.
 */
#include "gui/launch/launch_panel.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "gui/jobs/profile_jobs.hpp"
#include "gui/launch/launch_logic.hpp"
#include "gui/launch/launch_state.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "lib/applog.hpp"
#include "lib/i18n.hpp"

namespace fs = std::filesystem;

namespace vorda {

namespace {

// Black with alpha 100 of 255, which is an opacity of about 0.39.
constexpr ImU32 kLaunchPopupBackdrop = IM_COL32(0, 0, 0, 100);

std::string trs(std::string_view s) { return std::string(tr(s)); }

void handle_check_result(LaunchPanelState& panel, AppState& s, Jobs& jobs) {
    // The result is taken out and cleared first, so one check is acted on once and not again in
    // the next frame.
    LaunchCheckResult result = std::move(*panel.pending_check);
    panel.pending_check.reset();
    // Looked up before the result is moved away in the next call, because the profile id goes with
    // it.
    bool pending = s.update_available.count(result.profile_id) > 0;
    auto d = decide_launch_check(std::move(result), s.config, s.game_dir, pending);
    const Profile* p = s.selected_profile();
    if (d.kind == LaunchDecision::Kind::Drop || !p) {
        set_error(s, tr(kLaunchTargetChanged));
        return;
    }
    if (d.warning) log_line(fmt::format("Launch check of \"{}\": {}", p->name, *d.warning));
    if (d.kind == LaunchDecision::Kind::LaunchNow) {
        Profile copy = *p;
        start_launch(panel, jobs, s, copy, d.popup.game_dir, d.popup.vanilla);
        return;
    }
    // The popup stored here is drawn later in this same frame.
    panel.popup = std::move(d.popup);
}

// Needs panel.popup to be set. Presses are gathered in flags and carried out after EndPopup, since
// the drawing code holds a reference into panel.popup that a reset would leave dangling.
void draw_popup(LaunchPanelState& panel, AppState& s, Jobs& jobs) {
    const char* id = "launch-popup";
    bool update_first = false, launch_anyway = false, close = false;
    if (begin_modal_dialog(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
        modal_settling();
        const LaunchPopup& p = *panel.popup;
        bool blocked = p.blocked();
        heading_text(blocked ? tr("Cannot launch right now") : tr("Warning"));
        ImGui::Dummy(ImVec2(pt(460), pt(6)));
        for (const auto& issue : p.issues) {
            colored_text(issue.severe ? kColorError : kColorWarning, issue.severe ? "✖" : "⚠");
            ImGui::SameLine();
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(430));
            text_view(issue.text);
            ImGui::PopTextWrapPos();
        }
        ImGui::Dummy(ImVec2(0, pt(10)));
        if (p.offer_update_first) {
            ImGui::PushFont(ui_font(FontRole::Strong));
            update_first = ImGui::Button(trs("⬇ Update first").c_str());
            ImGui::PopFont();
            ImGui::SameLine();
        }
        if (blocked) {
            close = ImGui::Button(trs("Close").c_str());
        } else {
            // The strong font marks the suggested button. When the update is offered that one has
            // it, so this button gets it otherwise, and the pop below must repeat the same
            // condition.
            if (!p.offer_update_first) ImGui::PushFont(ui_font(FontRole::Strong));
            launch_anyway = ImGui::Button(trs("Launch anyway").c_str());
            if (!p.offer_update_first) ImGui::PopFont();
            ImGui::SameLine();
            close = ImGui::Button(trs("Cancel").c_str());
        }
        if (modal_dismissed())
            close = true;
        if (update_first || launch_anyway || close) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    if (update_first) {
        panel.popup.reset();
        s.pending_actions.push_back(OpenPage{Page::Update});
    } else if (launch_anyway) {
        // Moved out before the reset because the target is still needed to start the launch.
        LaunchPopup p = std::move(*panel.popup);
        panel.popup.reset();
        // The configuration or folder may have changed while the popup was open. A true answer
        // also means the active profile still exists, which the dereference of selected_profile()
        // relies on.
        if (launch_target_still_valid(s.config, p.profile_id, p.game_dir, s.game_dir)) {
            Profile copy = *s.selected_profile();
            start_launch(panel, jobs, s, copy, p.game_dir, p.vanilla);
        } else {
            set_error(s, tr(kLaunchTargetChanged));
        }
    } else if (close) {
        panel.popup.reset();
    }
}

void draw_steam_options_popup(LaunchPanelState& panel) {
    const char* id = "steam-options-popup";
    bool close = false;
    if (begin_modal_dialog(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
        modal_settling();
        heading_text(tr("Steam launch options"));
        ImGui::Dummy(ImVec2(pt(520), pt(6)));
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(520));
        text_view(tr(kSteamLaunchOptionsNote));
        ImGui::Dummy(ImVec2(0, pt(6)));
        ImGui::PushFont(ui_font(FontRole::Mono));
        text_view(*panel.steam_options);
        ImGui::PopFont();
        ImGui::PopTextWrapPos();
        ImGui::Dummy(ImVec2(0, pt(10)));
        // Copying leaves the popup open; the text remains in the panel state until the popup is
        // closed.
        if (ImGui::Button(trs("📋 Copy").c_str())) ImGui::SetClipboardText(panel.steam_options->c_str());
        ImGui::SameLine();
        close = ImGui::Button(trs("Close").c_str());
        if (modal_dismissed()) close = true;
        if (close) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    // Cleared after the popup has been drawn, since the text view and the copy button read this
    // string.
    if (close) panel.steam_options.reset();
}

// The toolkit reads the backdrop colour when it renders the frame, after the
// panel has drawn: the popup's black backdrop is set in the style while it is
// open, and the theme's colour comes back once it has closed.
void set_popup_backdrop(LaunchPanelState& panel, bool open) {
    ImVec4& colour = ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg];
    // The saved colour doubles as the mark that the swap was made. Without that test, the second
    // open frame would save the popup's black as the theme's colour.
    if (open && !panel.saved_backdrop) {
        panel.saved_backdrop = std::array<float, 4>{colour.x, colour.y, colour.z, colour.w};
        colour = ImGui::ColorConvertU32ToFloat4(kLaunchPopupBackdrop);
    } else if (!open && panel.saved_backdrop) {
        const auto& c = *panel.saved_backdrop;
        colour = ImVec4(c[0], c[1], c[2], c[3]);
        panel.saved_backdrop.reset();
    }
}

}  // namespace

void start_launch(LaunchPanelState& panel, Jobs& jobs, AppState& s, const Profile& profile, const fs::path& game_dir,
                  bool vanilla) {
    std::string title = vanilla ? trs("Launch vanilla") : trs("Launch");
    // A refused start is shown as an error and nothing is queued for later.
    if (!start_op_launch(jobs, std::move(title), profile, game_dir, vanilla)) set_error(s, tr(kAnotherOperationRunning));
    // The watcher is missing if its thread could not be started; launching works without it.
    if (panel.watcher) panel.watcher->look_now();
}

float launch_panel_width() {
    // Three buttons in a row have two gaps, so a spacing of 8 adds 16. Labels and fonts must match
    // those in draw_launch_panel, or the reserved width will be wrong.
    return button_width(trs("📋 Copy Steam launch options")) + button_width(trs("Launch vanilla")) +
           2 * ImGui::GetStyle().ItemSpacing.x + button_width(trs("▶ Launch"), FontRole::Strong);
}

void draw_launch_panel(LaunchPanelState& panel, AppState& s, Jobs& jobs) {
    if (!panel.watcher_tried) {
        // Set before the attempt, so a failure is logged once and not retried in each frame.
        panel.watcher_tried = true;
        auto w = start_game_watcher(jobs);
        if (w.ok())
            panel.watcher = std::move(w).value();
        else
            log_line(fmt::format("Cannot start a thread (is the game running): {}", w.error().full()));
    }
    // Handled before the button inputs are gathered, so the buttons already reflect what the
    // result changed.
    if (panel.pending_check) handle_check_result(panel, s, jobs);

    LaunchButtonInputs in;
    const Profile* selected = s.selected_profile();
    in.profile_selected = selected != nullptr;
    in.operation_running = jobs.operation.has_value();
    in.busy = s.busy;
    // Without a watcher the game counts as not running, and the buttons stay usable.
    in.game_running = panel.watcher && panel.watcher->game_running();
    in.game_dir = s.game_dir;
    in.game_dir_error = s.game_dir_error;
    in.preflight_running = task_running(jobs, "launch:preflight");
    auto reason = launch_disabled_reason(in);

    auto copy_reason = steam_options_disabled_reason(in);
    // Besides the button state, the profile and folder are tested because both are dereferenced
    // inside.
    if (plain_button(trs("📋 Copy Steam launch options"), !copy_reason) && !copy_reason && selected && s.game_dir) {
        SteamOptionsShown shown = steam_options_for(*selected, *s.game_dir);
        if (shown.text) {
            ImGui::SetClipboardText(shown.text->c_str());
            set_status(s, tr("The text for Steam's launch options was copied to the clipboard."));
            // Moved only after the clipboard has read the text. Setting it also opens the options
            // popup.
            panel.steam_options = std::move(shown.text);
        } else {
            set_error(s, shown.error.value_or(""));
        }
    }
    hover_tip(copy_reason ? *copy_reason : trs("Copies the text that starts the game from Steam with this profile's mods."));
    ImGui::SameLine();

    // Three states: empty for no press, true for vanilla, false for a modded launch. The test
    // below asks whether a value is present, so a stored false still starts a check.
    std::optional<bool> pressed;  // the vanilla flag of the pressed button
    const bool enabled = !reason;
    if (plain_button(trs("Launch vanilla"), enabled)) pressed = true;
    hover_tip(reason ? *reason : trs("The game starts without mods."));
    ImGui::SameLine();
    ImGui::PushFont(ui_font(FontRole::Strong));
    if (plain_button(trs("▶ Launch"), enabled)) pressed = false;
    ImGui::PopFont();
    hover_tip(reason ? *reason : trs("The game starts with this profile through Steam."));
    if (pressed && !reason && selected && s.game_dir)
        start_task_launch_preflight(jobs, *selected, *s.game_dir, *pressed);

    // One popup is drawn per frame and the launch popup comes first; stored Steam options wait
    // until it is gone.
    if (panel.popup) draw_popup(panel, s, jobs);
    else if (panel.steam_options) draw_steam_options_popup(panel);
    // Runs after the drawing, which may have cleared the popup, so the theme's colour returns in
    // the frame that closes it.
    set_popup_backdrop(panel, panel.popup.has_value());
}

}  // namespace vorda
