// The crash banner above the page: the last game session's errors of the
// selected profile, the mod most of them name, and "Open {mod}" / "Hide".
#pragma once

#include <string>

#include "diagnostics/crash.hpp"

namespace vorda {

struct AppState;

// The banner's text for a report (translated and filled).
std::string crash_banner_text(const CrashReport& report);

// Draws the banner for AppState's crash report (the caller checked it belongs
// to the selected profile and names a mod).
void draw_crash_banner(AppState& s);

// "Hide": remembers the log as seen and clears the report. While another
// program holds crash_seen.json's lock past the short wait, nothing changes
// and the error line says so.
void hide_crash_report(AppState& s);

}  // namespace vorda
