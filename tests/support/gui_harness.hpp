// A toolkit context without a window for the draw tests: the fonts' atlas is
// built, the display size set, frames are stepped by hand and input is fed
// through the toolkit's IO. Every frame records the text drawn and the items
// with their boxes and labels; a failed toolkit assertion throws.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/shell/imgui_compat.hpp"
#include "gui/shell/item_hooks.hpp"

namespace vorda::test {

struct ImguiAssertion : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class GuiHarness {
public:
    explicit GuiHarness(ImVec2 display = ImVec2(1100, 720), float zoom = 1.0f);
    ~GuiHarness();
    GuiHarness(const GuiHarness&) = delete;
    GuiHarness& operator=(const GuiHarness&) = delete;

    using Draw = std::function<void()>;

    // One frame: NewFrame, draw, Render. Input queued before applies to it.
    void frame(const Draw& draw);
    void frames(int n, const Draw& draw);

    // The text drawn in the last frame, one piece per line.
    const std::string& text() const { return text_; }
    bool shows(std::string_view s) const { return text_.find(s) != std::string::npos; }

    // The last frame's items, in the order they were drawn.
    const std::vector<RecordedItem>& items() const { return items_; }
    // The last frame's item whose label (the part before "##") is `label`.
    std::optional<RecordedItem> item(std::string_view label) const;
    // The last frame's item whose whole label, "##" part included, is `label`.
    std::optional<RecordedItem> item_with_id(std::string_view label) const;

    // Moves the pointer onto the item and clicks it over two frames.
    void click(std::string_view label, const Draw& draw);
    void click_at(ImVec2 pos, const Draw& draw);
    // Presses and releases a key over two frames (with Ctrl or Shift held, when asked).
    void press_key(ImGuiKey key, const Draw& draw, bool with_ctrl = false, bool with_shift = false);
    // Presses and releases each key in turn, all before the next frame (a
    // quick tap, a frame slowed by the machine), then draws until the
    // toolkit has taken them.
    void tap_keys(std::initializer_list<ImGuiKey> keys, const Draw& draw);
    // Presses and releases a gamepad button (GLFW's gamepad numbering,
    // gui/shell/imgui_compat.hpp) over two frames; the pad stays connected.
    void press_pad(int button, const Draw& draw);
    // The item that has the keyboard's and gamepad's focus (0: none), and
    // whether its highlight is shown.
    ImGuiID focused_id() const;
    bool focus_shown() const;
    // The last frame's item with that id.
    std::optional<RecordedItem> item_by_id(ImGuiID id) const;

private:
    ImGuiContext* ctx_ = nullptr;
    std::optional<GamepadState> pad_;
    std::string text_;
    std::vector<RecordedItem> items_;
};

}  // namespace vorda::test
