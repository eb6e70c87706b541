// The close of the window while a settings change waits behind another
// program's config.lock. The window promised to save that change with the next
// save: it is never dropped unsaid. Asked to close, the window stays open and
// says that it saves the change first and which file is busy; it keeps trying
// (retry_held_back_save, each try without waiting) and closes as soon as the
// change is saved. The user may instead quit without it, after being told
// what is then not saved, or keep the window open. GUI thread only.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace vorda {

struct AppState;

// Where the close stands; AppState's `closing`.
enum class ClosingStep {
    Open,            // no close asked, or the user chose to keep the window
    SavingFirst,     // the close waits for the held-back change to be saved
    ConfirmLoss,     // the user asked to quit without it: told what is lost, asked again
    Close,           // the window closes now
};

// The window's close was asked (its close button, the window manager). True:
// it closes now, nothing waits. False: a change the window holds is still not
// in config.json (held back by a busy lock, or kept after a failed save); the
// window stays open and shows that it saves it first, or why it cannot.
bool ask_to_close(AppState& s);
// After the frame's retry: a close that waited for the save closes once the
// change is saved.
void follow_closing(AppState& s);
// Whether the window's loop ends now.
bool closing_done(const AppState& s);

// What the window holds of `now` that config.json lacks, as `base` last
// matched the file: one translated item per change, such as the language or
// the installed version of a profile.
std::vector<std::string> unsaved_config_changes(const AppConfig& base, const AppConfig& now);

// The dialog of a close that waits (SavingFirst and ConfirmLoss); nothing
// otherwise. Its buttons move the step.
void draw_closing_dialog(AppState& s);

// At the end of the run, after a quit without the held-back change: that
// change's items, logged and returned as a line for standard error; empty
// when nothing was lost.
std::string report_unsaved_at_exit(const AppState& s);

}  // namespace vorda
