#include "support/gui_harness.hpp"

#include <imgui_internal.h>

#include "gui/shell/fonts.hpp"
#include "gui/shell/imgui_config.hpp"

namespace vorda::test {

namespace {

[[noreturn]] void throw_on_assert(const char* expr, const char* file, int line) {
    throw ImguiAssertion(std::string("toolkit assertion: ") + expr + " at " + file + ":" + std::to_string(line));
}

// Keys are mapped onto the same indices in io.KeysDown.
constexpr int kKeyBase = 256;

}  // namespace

GuiHarness::GuiHarness(ImVec2 display, float zoom) {
    set_imgui_assert_handler(throw_on_assert);
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = kKeyBase + k;
    build_fonts(*io.Fonts, find_font_files(), zoom);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.ScaleAllSizes(zoom);
    ImGui::GetStyle() = style;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

GuiHarness::~GuiHarness() {
    ImGui::DestroyContext(ctx_);
    set_imgui_assert_handler(nullptr);
}

void GuiHarness::frame(const Draw& draw) {
    ImGui::SetCurrentContext(ctx_);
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
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
}

void GuiHarness::click(std::string_view label, const Draw& draw) {
    auto it = item(label);
    if (!it) throw std::runtime_error("no item labelled " + std::string(label));
    click_at(ImVec2((it->min.x + it->max.x) / 2, (it->min.y + it->max.y) / 2), draw);
}

void GuiHarness::press_key(ImGuiKey key, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[kKeyBase + key] = true;
    frame(draw);
    io.KeysDown[kKeyBase + key] = false;
    frame(draw);
}

}  // namespace vorda::test
