/*
 * Drives an ImGui context frame by frame and keeps what each frame drew. The constructor prepares
 * everything NewFrame needs: display size, time step, font atlas and style. frame() then runs the
 * drawing between the start and stop of the recorder and copies out its text and items, which the
 * lookups search. The input helpers change the IO state and call frame() themselves, so after them
 * the lookups describe the last frame they drew.
 */
#include "support/gui_harness.hpp"

#include <imgui_internal.h>

#include "gui/shell/fonts.hpp"
#include "gui/shell/imgui_config.hpp"

namespace vorda::test {

namespace {

// Throwing unwinds out of the toolkit call that failed, so a test can catch or report the
// assertion and the process is not aborted.
[[noreturn]] void throw_on_assert(const char* expr, const char* file, int line) {
    throw ImguiAssertion(std::string("toolkit assertion: ") + expr + " at " + file + ":" + std::to_string(line));
}

// Keyboard input, the one place where the toolkit's releases differ for the
// tests: up to 1.86 the keys are an array the caller indexes through its key
// map, from 1.87 they are events (Ctrl a key of its own, read back into
// io.KeyCtrl each frame).
// On 1.86 the keys go the window's way, through the events noted for the
// toolkit (imgui_compat.hpp), and into io as the platform backend sets them.
#if IMGUI_VERSION_NUM < 18700
constexpr int kKeyBase = 256;  // keys are mapped onto the same indices in io.KeysDown
// Ctrl and Shift take the two indices just past the mapped keys, so they cannot coincide with one
// of them.
constexpr int kCtrlKey = kKeyBase + ImGuiKey_COUNT, kShiftKey = kCtrlKey + 1;

// Key k is looked up at KeysDown[256 + k]: key 3, for instance, at index 259. set_key must write
// to the same index.
void map_keys(ImGuiIO& io) {
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = kKeyBase + k;
}
void set_key(ImGuiIO& io, ImGuiKey key, bool down) {
    note_key_event(kKeyBase + key, down, ModifierKey::None);
    io.KeysDown[kKeyBase + key] = down;
}
void set_ctrl(ImGuiIO& io, bool down) {
    note_key_event(kCtrlKey, down, ModifierKey::Ctrl);
    io.KeyCtrl = down;
}
void set_shift(ImGuiIO& io, bool down) {
    note_key_event(kShiftKey, down, ModifierKey::Shift);
    io.KeyShift = down;
}
bool input_waiting() { return key_events_waiting(); }
#else
void map_keys(ImGuiIO&) {}
void set_key(ImGuiIO& io, ImGuiKey key, bool down) { io.AddKeyEvent(key, down); }
void set_ctrl(ImGuiIO& io, bool down) { io.AddKeyEvent(ImGuiMod_Ctrl, down); }
void set_shift(ImGuiIO& io, bool down) { io.AddKeyEvent(ImGuiMod_Shift, down); }
// From 1.87 the toolkit may spread queued events over several frames, so a press and release
// queued together can leave events here after one NewFrame.
bool input_waiting() { return GImGui->InputEventsQueue.Size > 0; }
#endif

}  // namespace

GuiHarness::GuiHarness(ImVec2 display, float zoom) {
    set_imgui_assert_handler(throw_on_assert);
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    // Null names keep the toolkit from reading or writing its settings and log files, so no state
    // passes from one test to another.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    // Each frame counts as 1/60 s whatever the real time, so 60 frames are one second of toolkit
    // time on a slow machine too.
    io.DeltaTime = 1.0f / 60.0f;
    map_keys(io);
    enable_navigation(io);
    build_fonts(*io.Fonts, find_font_files(), zoom);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Fetching the pixels builds the atlas, which NewFrame requires. Nothing is uploaded; the id 1
    // is only a non-null handle.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.ScaleAllSizes(zoom);
    ImGui::GetStyle() = style;
    // The toolkit reads this position as no mouse, so nothing is hovered until a test moves the
    // pointer.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

GuiHarness::~GuiHarness() {
    ImGui::DestroyContext(ctx_);
    set_imgui_assert_handler(nullptr);
}

void GuiHarness::frame(const Draw& draw) {
    ImGui::SetCurrentContext(ctx_);
    feed_navigation_input(pad_);
    ImGui::NewFrame();
    start_item_recording();
    draw();
    stop_item_recording();
    text_ = recorded_text();
    items_ = recorded_items();
    ImGui::Render();
}

void GuiHarness::frames(int n, const Draw& draw) {
    for (int i = 0; i < n; ++i) frame(draw);
}

std::optional<RecordedItem> GuiHarness::item(std::string_view label) const {
    for (const RecordedItem& it : items_) {
        std::string_view l = it.label;
        // "Delete##3" is compared as "Delete". Where several items share the visible part, the
        // first one drawn is returned.
        if (auto hash = l.find("##"); hash != std::string_view::npos) l = l.substr(0, hash);
        if (l == label) return it;
    }
    return std::nullopt;
}

std::optional<RecordedItem> GuiHarness::item_with_id(std::string_view label) const {
    for (const RecordedItem& it : items_)
        if (it.label == label) return it;
    return std::nullopt;
}

void GuiHarness::click_at(ImVec2 pos, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pos;
    frame(draw);  // hover first
    // Press and release need a frame each, since the toolkit finds a click by comparing the button
    // with the frame before. The pointer stays at pos afterwards.
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
}

// The position comes from the last frame's items, so the label must have been drawn before this
// call; otherwise it throws. A box from x 10 to 50 is clicked at x 30.
void GuiHarness::click(std::string_view label, const Draw& draw) {
    auto it = item(label);
    if (!it) throw std::runtime_error("no item labelled " + std::string(label));
    click_at(ImVec2((it->min.x + it->max.x) / 2, (it->min.y + it->max.y) / 2), draw);
}

void GuiHarness::press_key(ImGuiKey key, const Draw& draw, bool with_ctrl, bool with_shift) {
    ImGuiIO& io = ImGui::GetIO();
    // Modifiers go down before the key and come up after it, so the frame that sees the press sees
    // them held.
    if (with_ctrl) set_ctrl(io, true);
    if (with_shift) set_shift(io, true);
    set_key(io, key, true);
    frame(draw);
    set_key(io, key, false);
    if (with_ctrl) set_ctrl(io, false);
    if (with_shift) set_shift(io, false);
    frame(draw);
}

void GuiHarness::tap_keys(std::initializer_list<ImGuiKey> keys, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    for (ImGuiKey key : keys) {
        set_key(io, key, true);
        set_key(io, key, false);
    }
    // The limit of 100 frames keeps a queue that never empties from hanging the test.
    for (int i = 0; i < 100 && input_waiting(); ++i) frame(draw);
    frame(draw);  // a move lands in the frame after the press
}

void GuiHarness::press_pad(int button, const Draw& draw) {
    // The pad exists from the first press on; until then frames are fed an empty optional.
    if (!pad_) pad_.emplace();
    pad_->buttons[static_cast<size_t>(button)] = true;
    frame(draw);
    pad_->buttons[static_cast<size_t>(button)] = false;
    frame(draw);
}

ImGuiID GuiHarness::focused_id() const { return GImGui->NavId; }

bool GuiHarness::focus_shown() const { return GImGui->NavId != 0 && !GImGui->NavDisableHighlight; }

std::optional<RecordedItem> GuiHarness::item_by_id(ImGuiID id) const {
    for (const RecordedItem& it : items_)
        if (it.id == id) return it;
    return std::nullopt;
}

}  // namespace vorda::test
