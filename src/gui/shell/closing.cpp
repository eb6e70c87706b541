/*
 * Decides whether the window may close, and words what a close would lose. close_pending works
 * this out afresh from the application state on each call, so the dialog, the per-frame check and
 * the exit report follow the same facts. The step in AppState's `closing` is the only thing
 * remembered between frames: ask_to_close starts the wait, the dialog's buttons move the step, and
 * follow_closing ends it once nothing is pending. closing_view turns step and pending items into
 * text and button targets without touching the state.
 */
#include "gui/shell/closing.hpp"

#include <imgui.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui/jobs/jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/i18n.hpp"

namespace vorda {

namespace {

// The one file whose busy lock holds a change back.
constexpr const char* kHeldBackFile = "config.json";

std::string named(const char* text, const std::string& name) {
    return fill_placeholder(tr(text), "{name}", name);
}

// Two absent links are equal, and one absent link differs from a present one. Otherwise the copy
// takes b's version, so that Link's own == decides on everything else.
bool link_equal_but_version(const std::optional<Link>& a, const std::optional<Link>& b) {
    if (!a || !b) return !a && !b;
    Link x = *a;
    x.installed_version = b->installed_version;
    return x == *b;
}

// Same method as link_equal_but_version: the copy takes b's link, which leaves the other fields to
// Profile's ==.
bool profile_equal_but_link(const Profile& a, const Profile& b) {
    Profile x = a;
    x.link = b.link;
    return x == b;
}

// Every code but "hu", an unset one included, is named English.
std::string language_name(const std::optional<std::string>& code) {
    if (code && *code == "hu") return "Magyar";
    return "English";
}

}  // namespace

// Compares field by field and names the new value where an item shows one. Profiles are matched by
// id, so a renamed profile counts as changed settings under its new name, not as a removal and an
// addition. The order of the items is fixed: settings, profiles, removals, selection, sign-in
// data.
std::vector<std::string> unsaved_config_changes(const AppConfig& base, const AppConfig& now) {
    std::vector<std::string> out;
    const Settings &b = base.settings, &n = now.settings;
    if (b.language != n.language)
        out.push_back(fill_placeholder(tr("the language ({language})"), "{language}", language_name(n.language)));
    if (b.zoom != n.zoom) out.emplace_back(tr("the zoom"));
    if (b.game_dir_override != n.game_dir_override) out.emplace_back(tr("the game folder"));
    if (b.check_on_start != n.check_on_start) out.emplace_back(tr("the check for updates at start"));
    if (b.update_repo != n.update_repo) out.emplace_back(tr("the address of the program's updates"));
    if (b.mcp_autostart != n.mcp_autostart) out.emplace_back(tr("the MCP server's start"));
    if (b.download_limit_kib != n.download_limit_kib) out.emplace_back(tr("the download limit"));
    for (const Profile& p : now.profiles) {
        const Profile* was = base.find_profile(p.id);
        // A new profile gives this one item; there is no earlier state to compare its link or
        // settings with.
        if (!was) {
            out.push_back(named("the new profile “{name}”", p.name));
            continue;
        }
        if (*was == p) continue;
        const std::optional<std::string> before = was->link ? was->link->installed_version : std::nullopt;
        const std::optional<std::string> after = p.link ? p.link->installed_version : std::nullopt;
        // Applies when both sides have a link and the new one has a version: 1.0.0 to 1.1.0 gives
        // "the installed version of … (1.1.0)". A version that was cleared has nothing to show and
        // is reported as a link change below.
        if (p.link && was->link && before != after && after) {
            out.push_back(fill_placeholder(named("the installed version of “{name}” ({version})", p.name), "{version}",
                                           *after));
        }
        // The second half catches version differences the item above did not name. With 1.0.0 to
        // 1.1.0 on an otherwise equal link both halves are false, so the change is not listed
        // twice; with 1.0.0 to no version the second half is true.
        if (!link_equal_but_version(was->link, p.link) || (before != after && !(p.link && was->link && after)))
            out.push_back(named("the modpack link of “{name}”", p.name));
        // Independent of the two tests above: one profile can give a version, a link and a
        // settings item together.
        if (!profile_equal_but_link(*was, p)) out.push_back(named("the settings of profile “{name}”", p.name));
    }
    for (const Profile& p : base.profiles)
        if (!now.find_profile(p.id)) out.push_back(named("the removal of profile “{name}”", p.name));
    if (base.active_profile != now.active_profile) {
        // No selection, or an id that the list lacks, leaves p null, and the item is then worded
        // without a name.
        const Profile* p = now.active_profile ? now.find_profile(*now.active_profile) : nullptr;
        out.push_back(p ? named("the selected profile (“{name}”)", p->name) : std::string(tr("the selected profile")));
    }
    if (base.servers != now.servers) out.emplace_back(tr("the servers' sign-in settings"));
    if (base.legacy_write_token != now.legacy_write_token || base.legacy_write_server != now.legacy_write_server)
        out.emplace_back(tr("the removal of the old token"));
    return out;
}

// The operation is left out on purpose of the count of lost items: closing_view gives it a line of
// its own, because its outcome is unknown or rescheduled rather than unsaved.
std::vector<std::string> ClosePending::lost() const {
    std::vector<std::string> out = unsaved;
    if (editor_file) out.push_back(fill_placeholder(tr("the edits to {file} in the config editor"), "{file}", *editor_file));
    return out;
}

// Reads the state and changes nothing, so it can be called several times in a frame. Unsaved
// changes are found by comparing config_base with config, not by a flag: a change set back to its
// old value stops being pending by itself.
ClosePending close_pending(const GuiApp& app) {
    const AppState& s = app.state;
    ClosePending p;
    p.unsaved = unsaved_config_changes(s.config_base, s.config);
    if (!p.unsaved.empty()) {
        // A set retry time means the save is still being tried. Without one it counts as refused,
        // and an empty reason stands for "none recorded"; closing_view then uses the sentence
        // without a reason.
        p.save_retrying = s.held_back_retry_at.has_value();
        if (!p.save_retrying) p.save_refused = s.unsaved_failure ? *s.unsaved_failure : std::string();
    }
    if (const auto& ed = app.pages.mods.config_editor; ed && ed->edited_text != ed->saved_text)
        p.editor_file = ed->display_path.empty() ? ed->path : ed->display_path;
    // Guards the dereference of the operation below. The operation's own close text is preferred,
    // with its title as the fallback when that text is empty.
    if (operation_holds_close(app.jobs)) {
        const OperationHandle& op = *app.jobs.operation;
        p.operation = ClosingOperation{op.close_wait.what.empty() ? op.title : op.close_wait.what,
                                       operation_past_no_return(app.jobs)};
    }
    return p;
}

// Can be called again while the dialog is up: the pending save is tried once more and the step is
// otherwise kept.
bool ask_to_close(GuiApp& app) {
    AppState& s = app.state;
    if (s.closing == ClosingStep::Close) return true;
    ClosePending pending = close_pending(app);
    // released_for_close is asked only when nothing is pending, as && stops at the first false.
    if (pending.nothing() && released_for_close(app.jobs)) {
        s.closing = ClosingStep::Close;
        return true;
    }
    pending = close_pending(app);
    // A change held back by a busy lock, or kept after a save that failed
    // otherwise: the close tries it once more. A lock that is free by now
    // lets the window close at once; a failure keeps the dialog, saying why.
    if (!pending.unsaved.empty()) {
        const auto now = monotonic_now();
        // The retry time is set to the very instant passed on, so this try does not wait for a
        // later scheduled one.
        s.held_back_retry_at = now;
        retry_held_back_save(s, now);
    }
    // Only Open moves on, so a second close request does not throw the user back from ConfirmLoss
    // to the first question. The step has to be set before follow_closing, which ignores Open; if
    // the retry saved the change, that call can close the window at once.
    if (s.closing == ClosingStep::Open) s.closing = ClosingStep::Waiting;
    follow_closing(app);
    return s.closing == ClosingStep::Close;
}

// Does nothing in Open or Close, so a window nobody asked to close never closes here when its last
// change is saved. It acts in ConfirmLoss too: if the wait ends while the second question is up,
// the window closes without an answer.
void follow_closing(GuiApp& app) {
    AppState& s = app.state;
    if (!closing_dialog_shown(s)) return;
    // Saved, and the operation's outcome recorded: nothing is lost by closing.
    if (close_pending(app).nothing() && released_for_close(app.jobs)) s.closing = ClosingStep::Close;
}

bool closing_done(const AppState& s) { return s.closing == ClosingStep::Close; }

bool closing_dialog_shown(const AppState& s) {
    return s.closing == ClosingStep::Waiting || s.closing == ClosingStep::ConfirmLoss;
}

namespace {

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, "; ")); }

std::string operation_line(const ClosingOperation& op) {
    return fill_placeholder(op.sent ? tr("{operation}: waiting for the server to confirm…")
                                    : tr("{operation}: the scheduled publish is running…"),
                            "{operation}", op.what);
}

std::string lost_line(const std::vector<std::string>& items) {
    return fill_placeholder(tr("If you quit now, this is not saved: {changes}."), "{changes}", joined(items));
}

// The dialog's words and buttons, as the step and what is pending make them.
struct ClosingView {
    std::string title;
    std::vector<std::string> lines;
    std::string quit_label, stay_label;
    // The step each button sets. closing_view overwrites both before it returns.
    ClosingStep on_quit = ClosingStep::Close, on_stay = ClosingStep::Open;
};

// Built anew for each drawn frame, so the words change as soon as an operation ends or a save
// fails. Example: a sent operation plus unsaved editor edits in Waiting gives the title "Waiting
// before closing", the operation's two lines, the line naming the edits, and a "Quit anyway"
// button that leads to ConfirmLoss.
ClosingView closing_view(ClosingStep step, const ClosePending& p) {
    ClosingView v;
    const bool wait = p.can_wait();
    if (step == ClosingStep::ConfirmLoss) {
        v.title = p.operation ? tr("Quit anyway?") : tr("Quit without saving?");
        if (std::vector<std::string> lost = p.lost(); !lost.empty()) v.lines.push_back(lost_line(lost));
        if (p.operation)
            v.lines.push_back(fill_placeholder(
                p.operation->sent ? tr("{operation}: whether the server finished it stays unknown here; the History "
                                       "page shows it after the next start.")
                                  : tr("{operation}: it stops before its commit, and the request goes back on the "
                                       "schedule."),
                "{operation}", p.operation->what));
        v.quit_label = tr("Quit");
        // What was waited for can end while this question is up. If only editor edits remain,
        // can_wait() is false, and staying then leads to Open instead of a wait that nothing would
        // end.
        v.stay_label = wait ? tr("Keep waiting") : tr("Keep the window open");
        v.on_stay = wait ? ClosingStep::Waiting : ClosingStep::Open;
        return v;
    }
    // The first match wins: a running operation sets the title even when a save is pending too.
    // The last case is reached when only the editor has unsaved edits.
    if (p.operation) v.title = tr("Waiting before closing");
    else if (p.save_retrying && !p.unsaved.empty()) v.title = tr("Saving before closing");
    else if (!p.unsaved.empty()) v.title = tr("Cannot save before closing");
    else v.title = tr("Quit without saving?");
    if (p.operation) {
        v.lines.push_back(operation_line(*p.operation));
        v.lines.emplace_back(tr("The window closes by itself once it has ended and its outcome is recorded."));
    }
    // Only what waiting cannot bring. Changes whose save is being retried get the "Not saved yet"
    // line instead, as p.lost() would count them as well.
    std::vector<std::string> lost_anyway;
    if (!p.unsaved.empty() && p.save_retrying) {
        v.lines.push_back(fill_placeholder(tr("{file} is busy: another vorda program is changing it. The window "
                                              "closes as soon as the change is saved."),
                                           "{file}", kHeldBackFile));
        v.lines.push_back(fill_placeholder(tr("Not saved yet: {changes}."), "{changes}", joined(p.unsaved)));
    } else if (!p.unsaved.empty()) {
        std::string why = p.save_refused.value_or(std::string());
        v.lines.push_back(why.empty() ? std::string(tr("The settings cannot be saved."))
                                      : fill_placeholder(tr("The settings cannot be saved: {reason}"), "{reason}", why));
        lost_anyway = p.unsaved;
    }
    if (p.editor_file)
        lost_anyway.push_back(fill_placeholder(tr("the edits to {file} in the config editor"), "{file}", *p.editor_file));
    if (!lost_anyway.empty()) v.lines.push_back(lost_line(lost_anyway));
    v.quit_label = p.operation ? tr("Quit anyway") : tr("Quit without saving");
    // Waiting could bring it: the quit is asked once more. Else the lines
    // above already said what it drops.
    v.on_quit = wait ? ClosingStep::ConfirmLoss : ClosingStep::Close;
    v.stay_label = tr("Keep the window open");
    // Open withdraws the close request altogether: the window no longer closes by itself when the
    // pending work ends, and has to be asked again.
    v.on_stay = ClosingStep::Open;
    return v;
}

}  // namespace

// Draws from one snapshot of the pending items. The view is made before the buttons run, so a new
// step shows its words in the next frame.
void draw_closing_dialog(GuiApp& app) {
    AppState& s = app.state;
    if (!closing_dialog_shown(s)) return;
    const ClosePending pending = close_pending(app);
    // Nothing left: the frame's follow_closing closes the window; no empty dialog meanwhile.
    if (pending.nothing()) return;
    // Opened at the root, it closes any other dialog, which stays away
    // (closing_dialog_shown) until this one is gone.
    const char* popup = "##closing";
    if (!ImGui::IsPopupOpen(popup)) ImGui::OpenPopup(popup);
    const float width = 440.0f * ui_scale();
    // The padding is added so that the text column keeps the full `width`; a height of 0 fits the
    // window to its lines.
    ImGui::SetNextWindowSize(ImVec2(width + ImGui::GetStyle().WindowPadding.x * 2, 0));
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Placed every frame with its middle as the pivot, so it stays centred when the window is
    // resized or the number of lines changes.
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(popup, nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings))
        return;
    modal_settling();
    const ClosingView view = closing_view(s.closing, pending);
    ImGui::PushFont(ui_font(FontRole::Large));
    text_view(view.title);
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 6.0f * ui_scale()));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    for (const std::string& line : view.lines) text_view(line);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 10.0f * ui_scale()));
    // Tested before the stay button, so if both fire in one frame, staying wins.
    if (ImGui::Button(view.quit_label.c_str())) s.closing = view.on_quit;
    ImGui::SameLine();
    // Escape (or the gamepad's B) stays, as the stay button does.
    if (ImGui::Button(view.stay_label.c_str()) || modal_cancel_pressed())
        s.closing = view.on_stay;
    // Between Waiting and ConfirmLoss the same popup stays open and only its content changes.
    if (s.closing == ClosingStep::Open) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// Asks close_pending once more at the end, so whatever was saved or finished after the user's
// answer is not reported. The log sentences are fixed English, while the returned lines are
// translated; with nothing left the join gives an empty string.
std::string report_left_at_exit(const GuiApp& app) {
    const ClosePending p = close_pending(app);
    std::vector<std::string> lines;
    if (!p.unsaved.empty()) {
        log_line(fmt::format("The settings change was not saved to {} at exit: {}", kHeldBackFile, joined(p.unsaved)));
        // {file} is filled first, so braces inside the text of the changes are not searched for
        // it.
        lines.push_back(fill_placeholder(fill_placeholder(tr("Not saved to {file}: {changes}."), "{file}", kHeldBackFile),
                                         "{changes}", joined(p.unsaved)));
    }
    if (p.editor_file) {
        log_line(fmt::format("Quit with unsaved edits to {} in the config editor", *p.editor_file));
        lines.push_back(fill_placeholder(tr("Not saved: the edits to {file} in the config editor."), "{file}",
                                         *p.editor_file));
    }
    if (p.operation) {
        if (p.operation->sent) {
            log_line(fmt::format("Quit while {} waited for the server to confirm: whether it was done is unknown",
                                 p.operation->what));
            lines.push_back(fill_placeholder(tr("{operation}: whether the server finished it is unknown."),
                                             "{operation}", p.operation->what));
        } else {
            log_line(fmt::format("Quit while {} ran, before its commit: it was cancelled", p.operation->what));
            lines.push_back(fill_placeholder(tr("{operation}: cancelled before its commit."), "{operation}",
                                             p.operation->what));
        }
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace vorda
