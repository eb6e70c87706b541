// The close of the window while something it holds is not done yet. What the
// window promised is never dropped unsaid: a settings change waiting behind
// another program's config.lock (the window keeps trying,
// retry_held_back_save, each try without waiting), and an operation past its
// point of no return (a commit or creation sent; a scheduled publish, whose
// request was taken off the schedule), whose outcome is recorded once it
// ends. Asked to close, the window stays open and says what it waits for;
// it closes by itself once nothing is left. What waiting cannot bring (a
// save refused for good, the config editor's unsaved edits) is named, and
// the user may quit without it, or keep the window open. The dialog takes
// the place of any other dialog that is open. GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace vorda {

struct AppState;
struct GuiApp;

// Where the close stands; AppState's `closing`.
enum class ClosingStep {
    Open,         // no close asked, or the user chose to keep the window
    Waiting,      // the close waits, or shows what a quit would lose
    ConfirmLoss,  // the user asked to quit while something is waited for: asked again
    Close,        // the window closes now
};

// The operation a close waits for.
struct ClosingOperation {
    std::string what;  // "Publishing “Crew Pack”"
    bool sent = false;  // past its point of no return (else: waited for from its start)
};

// What a close now would leave behind.
struct ClosePending {
    // The settings changes the window holds that config.json lacks.
    std::vector<std::string> unsaved;
    // Their save waits for another program's config.lock: it is tried again.
    bool save_retrying = false;
    // Their save failed in a way that trying again does not mend: why.
    std::optional<std::string> save_refused;
    // The config editor's file with edits not saved (its display path).
    std::optional<std::string> editor_file;
    std::optional<ClosingOperation> operation;

    // Nothing is lost or waited for: the window closes at once.
    bool nothing() const { return unsaved.empty() && !editor_file && !operation; }
    // Waiting can end it by itself.
    bool can_wait() const { return operation || (save_retrying && !unsaved.empty()); }
    // The items a quit now drops, one translated text each.
    std::vector<std::string> lost() const;
};

ClosePending close_pending(const GuiApp& app);

// The window's close was asked (its close button, the window manager). True:
// it closes now, nothing is lost. False: the window stays open and shows
// what it waits for, or what a quit would lose.
bool ask_to_close(GuiApp& app);
// Once per frame, after the frame's retry and the operation's result: a
// close that waited closes once nothing is left.
void follow_closing(GuiApp& app);
// Whether the window's loop ends now.
bool closing_done(const AppState& s);
// Whether the closing dialog is up: every other dialog gives it its place.
bool closing_dialog_shown(const AppState& s);

// What the window holds of `now` that config.json lacks, as `base` last
// matched the file: one translated item per change, such as the language or
// the installed version of a profile.
std::vector<std::string> unsaved_config_changes(const AppConfig& base, const AppConfig& now);

// The dialog of a close that waits (Waiting and ConfirmLoss); nothing
// otherwise. Its buttons move the step.
void draw_closing_dialog(GuiApp& app);

// At the end of the run, after a quit that left something: logged, and
// returned as lines for standard error; empty when nothing was left.
std::string report_left_at_exit(const GuiApp& app);

}  // namespace vorda
