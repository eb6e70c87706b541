// The Debug page: system information, log files with their last lines, the
// maintenance actions with the integrity report, and the session log.
#pragma once

namespace vorda {

struct DebugPageState;
struct AppState;
struct Jobs;

void draw_debug_page(DebugPageState& page, AppState& s, Jobs& jobs);

}  // namespace vorda
