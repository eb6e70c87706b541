// Small drawing helpers shared by the modpack pages (GUI thread only).
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/shell/fonts.hpp"
#include "gui/shell/widgets.hpp"

namespace vorda::packui {

// The style's item spacing comes on top of this height, as around any item.
inline void vspace(float points) { ImGui::Dummy(ImVec2(0, pt(points))); }

// Both ends of the text are passed, so the view needs no terminator and a % in it is drawn as it
// stands.
inline void text_in(FontRole role, std::string_view text) {
    ImGui::PushFont(ui_font(role));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopFont();
}
inline void heading(std::string_view t) { text_in(FontRole::Heading, t); }
inline void strong(std::string_view t) { text_in(FontRole::Strong, t); }
inline void mono(std::string_view t) { text_in(FontRole::Mono, t); }
inline void italic(std::string_view t) { text_in(FontRole::Italic, t); }
inline void small_text(std::string_view t) { text_in(FontRole::Small, t); }
// Only the colour is that of disabled text; the font stays the current one, which lets small_weak
// push its own around this call.
inline void weak(std::string_view t) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    ImGui::PopStyleColor();
}
inline void small_weak(std::string_view t) {
    ImGui::PushFont(ui_font(FontRole::Small));
    weak(t);
    ImGui::PopFont();
}
inline void colored(ImU32 color, std::string_view t) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    ImGui::PopStyleColor();
}
inline void colored_wrapped(ImU32 color, std::string_view t) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    // A wrap position of 0 means the right edge of the content region.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}
inline void wrapped(std::string_view t) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    ImGui::PopTextWrapPos();
}

// The toolkit needs a terminated label, hence the copy. The label is also the button's ID: two
// alike in one ID scope need a "##" suffix or a pushed ID to stay apart.
inline bool button(std::string_view label, bool enabled = true) {
    if (!enabled) ImGui::BeginDisabled();
    bool clicked = ImGui::Button(std::string(label).c_str());
    if (!enabled) ImGui::EndDisabled();
    return clicked && enabled;
}
inline bool small_button(std::string_view label, bool enabled = true) {
    if (!enabled) ImGui::BeginDisabled();
    bool clicked = ImGui::SmallButton(std::string(label).c_str());
    if (!enabled) ImGui::EndDisabled();
    return clicked && enabled;
}
// Refers to the item submitted last, so it must directly follow that item's call.
inline void hover_text(std::string_view t) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", std::string(t).c_str());
}

// A text on a filled box over the available width (notices, banners).
inline void filled_box(std::string_view text, ImU32 fill) {
    const float margin = pt(8);
    float width = ImGui::GetContentRegionAvail().x;
    // Measured before anything is drawn, because the box must go into the draw list ahead of the
    // text to lie beneath it. With a width of 400 and a margin of 8 the text wraps at 384, and 40
    // of text height makes a box 56 high.
    ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, width - 2 * margin);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + width, p.y + size.y + 2 * margin), fill, pt(4));
    ImGui::SetCursorScreenPos(ImVec2(p.x + margin, p.y + margin));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    // Wrap positions are relative to the window, and the cursor already stands one margin in, so
    // this lands one margin short of the box's right edge.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    // Moves below the box whatever height the text item took; the empty item then makes the layout
    // count the full width.
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + size.y + 2 * margin));
    ImGui::Dummy(ImVec2(width, 0));
}
inline constexpr ImU32 kBannerGreen = IM_COL32(25, 70, 40, 255);

// A bordered group without fill, with an inner margin of 6 points.
inline void frame_begin() {
    // Opens a group and an indent that frame_end closes, so the two must be called in pairs within
    // the same window.
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(0, pt(6)));
    ImGui::Indent(pt(6));
}
inline void frame_end() {
    // The indent is undone first, so that the spacer starts at the group's left edge and stretches
    // the group to the right edge of the content region.
    ImGui::Unindent(pt(6));
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, pt(6)));
    ImGui::EndGroup();
    // After EndGroup the whole group is the last item, so these corners enclose all that was drawn
    // since frame_begin.
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRect(a, b, ImGui::GetColorU32(ImGuiCol_Border), ImGui::GetStyle().FrameRounding);
}

// A one-line text field bound to a std::string; true when its text changed.
bool input_text(const char* label, std::string& text, float width, const char* hint = nullptr, bool password = false,
                bool* enter_pressed = nullptr);
// True when the text changed. Unlike input_text's width, the size is handed on without pt.
bool input_multiline(const char* label, std::string& text, ImVec2 size, const char* hint = nullptr);

// A link that opens the address in the web browser.
void hyperlink(std::string_view label, const std::string& url);

// The forge's unencrypted-connection warning (shown as it stands in every language).
inline constexpr const char* kInsecureHttpWarning =
    "This server uses an unencrypted (http://) connection: the login, the tokens and the downloaded mods can be "
    "intercepted or replaced in transit. Use it only on a trusted network, or ask the server's host to set up https!";

}  // namespace vorda::packui
