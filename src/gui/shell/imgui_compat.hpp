// Where Dear ImGui's releases differ for the program: navigation by keyboard
// and gamepad. Debian 12 has 1.86, whose keys are an array read through a key
// map and whose gamepad reaches navigation through io.NavInputs (its GLFW
// backend reads the raw joystick buttons, which are numbered differently on
// every pad); Debian 13 has 1.90, with keys as events and a GLFW backend that
// reads GLFW's gamepad mapping itself. The program calls these, the same on
// both; only imgui_compat.cpp knows the difference.
#pragma once

#include <array>
#include <optional>

#include <imgui.h>

namespace vorda {

// A gamepad as GLFW's gamepad mapping gives it: buttons and axes by the
// GLFW_GAMEPAD_BUTTON_* / GLFW_GAMEPAD_AXIS_* numbers (A is 0, B 1, X 2, Y 3,
// the shoulders 4 and 5, the d-pad 11 to 14; the left stick's axes 0 and 1).
struct GamepadState {
    std::array<bool, 15> buttons{};
    std::array<float, 6> axes{};
};
inline constexpr int kPadA = 0, kPadB = 1, kPadX = 2, kPadY = 3, kPadLeftShoulder = 4, kPadRightShoulder = 5,
                     kPadBack = 6, kPadStart = 7, kPadDpadUp = 11, kPadDpadRight = 12, kPadDpadDown = 13,
                     kPadDpadLeft = 14;

// Turns keyboard and gamepad navigation on, in the current context (whose
// io this is): the arrows, and Tab through every item, fields, buttons,
// checkboxes and rows alike.
void enable_navigation(ImGuiIO& io);

// Whether the platform backend of this release feeds GLFW's gamepad mapping
// to the toolkit itself: when not, the window reads the pad and hands it to
// feed_navigation_input.
bool backend_reads_gamepad();

// A key's press or release as the window system reports it, before the
// platform backend takes it (key: the backend's number for it, its index in
// the toolkit's key map); which modifier key it is, if one. On 1.86 each
// change of a key gets a frame of its own, so that a tap shorter than a frame
// still presses once.
enum class ModifierKey { None, Ctrl, Shift, Alt, Super };
void note_key_event(int key, bool down, ModifierKey modifier);
// Whether noted key events still wait for frames (the window draws on).
bool key_events_waiting();

// Between the platform backend's NewFrame and the toolkit's: the gamepad
// (when the backend does not read it, or a test plays one), and Enter
// pressing the focused button as Space does (on 1.86 Enter only enters
// fields).
void feed_navigation_input(const std::optional<GamepadState>& pad);

// This frame: Escape or the gamepad's B was pressed, outside a text field
// (Escape in a field only leaves the field).
bool cancel_key_pressed();
// This frame: a shoulder button was pressed (-1 the left one, +1 the right
// one, 0 none), for the page tabs.
int shoulder_step();

// A key pressed this frame, by the toolkit's name for it (ImGuiKey_Escape …).
bool named_key_pressed(ImGuiKey key, bool repeat = false);

}  // namespace vorda
