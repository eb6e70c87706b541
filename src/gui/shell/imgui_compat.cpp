#include "gui/shell/imgui_compat.hpp"

#include <imgui_internal.h>

namespace vorda {

namespace {

float stick(float v, float from, float to) {
    float t = (v - from) / (to - from);
    return t < 0 ? 0 : t > 1 ? 1 : t;
}

}  // namespace

void enable_navigation(ImGuiIO& io) {
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
}

bool named_key_pressed(ImGuiKey key, bool repeat) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), repeat); }

#if IMGUI_VERSION_NUM < 18700

bool backend_reads_gamepad() { return false; }

void feed_navigation_input(const std::optional<GamepadState>& pad) {
    ImGuiIO& io = ImGui::GetIO();
    // The backend's reading of the raw buttons is replaced by the mapping's.
    for (float& v : io.NavInputs) v = 0;
    if (pad) {
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        auto button = [&](ImGuiNavInput_ input, int b) {
            if (pad->buttons[static_cast<size_t>(b)]) io.NavInputs[input] = 1.0f;
        };
        button(ImGuiNavInput_Activate, kPadA);
        button(ImGuiNavInput_Cancel, kPadB);
        button(ImGuiNavInput_Menu, kPadX);
        button(ImGuiNavInput_Input, kPadY);
        button(ImGuiNavInput_DpadLeft, kPadDpadLeft);
        button(ImGuiNavInput_DpadRight, kPadDpadRight);
        button(ImGuiNavInput_DpadUp, kPadDpadUp);
        button(ImGuiNavInput_DpadDown, kPadDpadDown);
        button(ImGuiNavInput_FocusPrev, kPadLeftShoulder);
        button(ImGuiNavInput_FocusNext, kPadRightShoulder);
        // GLFW's sticks point down with positive values.
        io.NavInputs[ImGuiNavInput_LStickLeft] = stick(pad->axes[0], -0.3f, -0.9f);
        io.NavInputs[ImGuiNavInput_LStickRight] = stick(pad->axes[0], 0.3f, 0.9f);
        io.NavInputs[ImGuiNavInput_LStickUp] = stick(pad->axes[1], -0.3f, -0.9f);
        io.NavInputs[ImGuiNavInput_LStickDown] = stick(pad->axes[1], 0.3f, 0.9f);
    } else {
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
    }
    // Enter presses the focused button; in a field it stays the field's.
    auto down = [&](ImGuiKey k) {
        int index = io.KeyMap[k];
        return index >= 0 && index < IM_ARRAYSIZE(io.KeysDown) && io.KeysDown[index];
    };
    if (!io.WantTextInput && (down(ImGuiKey_Enter) || down(ImGuiKey_KeyPadEnter)))
        io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
}

bool cancel_key_pressed() {
    if (ImGui::GetIO().WantTextInput) return false;
    return named_key_pressed(ImGuiKey_Escape) ||
           ImGui::IsNavInputTest(ImGuiNavInput_Cancel, ImGuiInputReadMode_Pressed);
}

int shoulder_step() {
    if (ImGui::GetIO().WantTextInput) return 0;
    if (ImGui::IsNavInputTest(ImGuiNavInput_FocusPrev, ImGuiInputReadMode_Pressed)) return -1;
    if (ImGui::IsNavInputTest(ImGuiNavInput_FocusNext, ImGuiInputReadMode_Pressed)) return 1;
    return 0;
}

#else

bool backend_reads_gamepad() { return true; }

void feed_navigation_input(const std::optional<GamepadState>& pad) {
    if (!pad) return;
    ImGuiIO& io = ImGui::GetIO();
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    const std::pair<ImGuiKey, int> buttons[] = {
        {ImGuiKey_GamepadFaceDown, kPadA},        {ImGuiKey_GamepadFaceRight, kPadB},
        {ImGuiKey_GamepadFaceLeft, kPadX},        {ImGuiKey_GamepadFaceUp, kPadY},
        {ImGuiKey_GamepadL1, kPadLeftShoulder},   {ImGuiKey_GamepadR1, kPadRightShoulder},
        {ImGuiKey_GamepadBack, kPadBack},         {ImGuiKey_GamepadStart, kPadStart},
        {ImGuiKey_GamepadDpadUp, kPadDpadUp},     {ImGuiKey_GamepadDpadRight, kPadDpadRight},
        {ImGuiKey_GamepadDpadDown, kPadDpadDown}, {ImGuiKey_GamepadDpadLeft, kPadDpadLeft},
    };
    for (auto [key, b] : buttons) io.AddKeyEvent(key, pad->buttons[static_cast<size_t>(b)]);
    auto analog = [&](ImGuiKey key, float v, float from, float to) {
        float t = stick(v, from, to);
        io.AddKeyAnalogEvent(key, t > 0.1f, t);
    };
    analog(ImGuiKey_GamepadLStickLeft, pad->axes[0], -0.25f, -1.0f);
    analog(ImGuiKey_GamepadLStickRight, pad->axes[0], 0.25f, 1.0f);
    analog(ImGuiKey_GamepadLStickUp, pad->axes[1], -0.25f, -1.0f);
    analog(ImGuiKey_GamepadLStickDown, pad->axes[1], 0.25f, 1.0f);
}

bool cancel_key_pressed() {
    if (ImGui::GetIO().WantTextInput) return false;
    return ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false);
}

int shoulder_step() {
    if (ImGui::GetIO().WantTextInput) return 0;
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadL1, false)) return -1;
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadR1, false)) return 1;
    return 0;
}

#endif

}  // namespace vorda
