// The per-frame update of the desktop program: outside edits of config.json,
// the job results, the deferred actions, the crash-scan and scheduled-publish
// timers, the zoom, and the window's panels.
#pragma once

#include <chrono>

#include "lib/localtime.hpp"

namespace vorda {

struct GuiApp;

inline constexpr std::chrono::seconds kCrashScanPeriod{15};
inline constexpr std::chrono::seconds kScheduleCheckPeriod{30};

struct FrameInput {
    bool focused = true;
    std::chrono::steady_clock::time_point now;
    LocalDateTime local_now;
};

// Everything of a frame before drawing (steps that need no toolkit).
void frame_logic(GuiApp& app, const FrameInput& in);
// After drawing: actions queued by the drawing are applied at once. True when
// the next frame should follow without waiting for input.
bool frame_after_draw(GuiApp& app);

// One whole frame inside the toolkit's NewFrame/Render.
void update_frame(GuiApp& app, const FrameInput& in);

}  // namespace vorda
