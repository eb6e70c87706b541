// The crash banner above the page: the last game session's errors of the
// selected profile, the mod most of them name, and "Open {mod}" / "Hide".
#pragma once

#include <string>
#include <vector>

#include "diagnostics/crash.hpp"

namespace vorda {

struct AppState;

// The banner's text for a report (translated and filled).
std::string crash_banner_text(const CrashReport& report);
// The packages the banner offers to install, for the missing dependencies
// it names that no installed mod provides; once each.
std::vector<ModRef> crash_banner_installs(const CrashReport& report);

// Draws the banner for AppState's crash report (the caller checked it belongs
// to the selected profile and names a mod).
void draw_crash_banner(AppState& s);

// A Hide that could not record the log as seen; "{error}" is the reason.
inline constexpr const char* kCrashHideFailedMessage = "The crash report could not be hidden: {error}";

// "Hide": remembers the log as seen and clears the report. When that cannot
// be recorded (another program holds crash_seen.json's lock past the short
// wait, or the file cannot be written), the report stays and the error line
// says why; a later Hide that succeeds takes that line away.
void hide_crash_report(AppState& s);

}  // namespace vorda
