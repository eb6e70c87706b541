// The per-frame update of the desktop program: outside edits of config.json,
// the job results, the deferred actions, the crash-scan and scheduled-publish
// timers, the zoom, and the window's panels.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>
#include <cstdint>
#include <optional>
#include <string>

#include "gui/shell/page.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"

namespace vorda {

struct GuiApp;
using FrameClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kCrashScanPeriod{15};
inline constexpr std::chrono::seconds kScheduleCheckPeriod{30};

struct FrameInput {
    bool focused = true;
    std::chrono::steady_clock::time_point now;
    LocalDateTime local_now;
    // Files dropped on the window since the last frame.
    std::vector<std::filesystem::path> dropped;
};

// Everything of a frame before drawing (steps that need no toolkit).
void frame_logic(GuiApp& app, const FrameInput& in);
// After drawing: actions queued by the drawing are applied at once. True when
// the next frame should follow without waiting for input.
bool frame_after_draw(GuiApp& app);

// One whole frame inside the toolkit's NewFrame/Render.
void update_frame(GuiApp& app, const FrameInput& in);

// When the application's own timers next fall due: the crash scan while a
// profile is selected, and the scheduled-publish check while no operation
// runs. None when neither waits.
std::optional<FrameClock::time_point> next_timer_deadline(const GuiApp& app);

// What a frame shows that drawing and the frame's steps can change: a frame
// that leaves it different from how it found it was drawn from the old state
// in part (a click on the page changes the page after the tabs were drawn),
// so another frame follows at once.
struct FrameMark {
    Page page = Page::Join;
    std::optional<std::string> profile;
    UiLanguage language = UiLanguage::English;
    float zoom = 0;
    float zoom_setting = 0;
    uint64_t applied = 0;
    bool operation = false;
    std::optional<std::string> status;
    std::optional<std::string> error;
    size_t profiles = 0;
    size_t updates = 0;
    bool crash_report = false;
    bool operator==(const FrameMark&) const = default;
};
FrameMark frame_mark(const GuiApp& app);

// How long the loop waits after a frame before the next one.
inline constexpr std::chrono::milliseconds kAnimationFrame{33};
struct FrameWait {
    bool poll = false;  // the next frame follows at once
    // Else: until input arrives or this time comes; none: until input.
    std::optional<FrameClock::time_point> until;
    bool operator==(const FrameWait&) const = default;
};
struct FrameWaitInput {
    bool changed = false;    // the frame changed what it shows
    bool animating = false;  // something drawn moves
    int extra_frames = 0;    // frames still owed to the last input (the toolkit settles hover over them)
    std::optional<FrameClock::time_point> deadline;  // the earliest timer or requested time
    FrameClock::time_point now;
};
// Takes one owed frame from extra_frames when it polls.
FrameWait plan_frame_wait(FrameWaitInput& in);

// Frames owed after the frame that took an input event: the toolkit answers
// some input a frame late (a click pressed and released between two frames
// is seen over two, and a combo's pick is made in its list, drawn after the
// combo's box).
inline constexpr int kFramesAfterInput = 2;
void owe_frames_to_input(FrameWaitInput& in);

}  // namespace vorda
