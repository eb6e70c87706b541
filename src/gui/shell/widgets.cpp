/*
 * Small drawing helpers over Dear ImGui: text, buttons, message boxes, modal dialogs and rows that
 * wrap. The width helpers measure an item before it is drawn, so that a row can decide whether it
 * still fits the line. Dialogs pass through begin_modal_dialog, which one file-level flag can hold
 * back. Widgets that need further frames leave a request in file-level variables, and the take_
 * functions read and use up those requests. Nothing here locks, so all of it belongs to the thread
 * that draws.
 */
#include "gui/shell/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "gui/shell/fonts.hpp"
#include "gui/shell/imgui_compat.hpp"
#include "lib/clock.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

// `parsed` alone tells of failure; the empty string returned with it is no result to show.
// Whitespace around the stamp is tolerated.
std::string local_stamp(std::string_view stamp, std::string_view pattern, bool& parsed) {
    int64_t secs = 0;
    uint32_t nanos = 0;
    std::string trimmed = strip_whitespace(stamp);
    parsed = parse_rfc3339_instant(trimmed, secs, nanos);
    if (!parsed) return {};
    return format_local(to_local(secs, nanos), pattern);
}

}  // namespace

// Passing both ends means the view needs no terminating zero, and percent signs are drawn as they
// are.
void text_view(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

void colored_text(ImU32 color, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    text_view(text);
    ImGui::PopStyleColor();
}

// The bold face drawn at the small face's size (the toolkit sizes text by
// the font's scale when it is pushed).
void draw_badge(std::string_view text, ImU32 colour) {
    ImFont* bold = ui_font(FontRole::Strong);
    ImFont* small = ui_font(FontRole::Small);
    if (!bold || !small) {  // the fonts are not loaded: the default face
        colored_text(colour, text);
        return;
    }
    float scale = bold->Scale;
    // Pushing a font yields FontSize * Scale, so this ratio makes the bold face come out at the
    // small one's size: with a bold size of 18 and a small size of 13 at scale 1, the scale is
    // 13/18 and the text is 13 high.
    bold->Scale = small->FontSize * small->Scale / bold->FontSize;
    ImGui::PushFont(bold);
    colored_text(colour, text);
    ImGui::PopFont();
    // The font object is shared: without this, later text in the bold face would stay shrunk.
    bold->Scale = scale;
}

bool plain_button(std::string_view label, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    bool clicked = ImGui::Button(std::string(label).c_str());
    ImGui::EndDisabled();
    return clicked && enabled;
}

void hover_tip(std::string_view text) {
    // A disabled button still shows its tip, which can then say why it is disabled. The tip
    // belongs to the item drawn last, so call this right after it.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", std::string(text).c_str());
}

void heading_text(std::string_view text) {
    ImGui::PushFont(ui_font(FontRole::Heading));
    text_view(text);
    ImGui::PopFont();
}

void italic_text(std::string_view text) {
    ImGui::PushFont(ui_font(FontRole::Italic));
    text_view(text);
    ImGui::PopFont();
}

bool primary_button(std::string_view label, bool enabled) {
    std::string l(label);
    ImGui::PushFont(ui_font(FontRole::Button));
    // Measured while the button font is pushed, since another face would give another width. The
    // last argument leaves out what follows "##" in the label.
    ImVec2 text = ImGui::CalcTextSize(l.c_str(), nullptr, true);
    ImVec2 pad = ImGui::GetStyle().FramePadding;
    const float scale = ui_scale();
    // The minimum size grows with the scale, and a long label widens the button: at scale 1 with a
    // padding of 8, a text 100 wide gives 200, one 230 wide gives 246.
    ImVec2 size(std::max(200.0f * scale, text.x + pad.x * 2), std::max(38.0f * scale, text.y + pad.y * 2));
    ImGui::BeginDisabled(!enabled);
    bool clicked = ImGui::Button(l.c_str(), size);
    ImGui::EndDisabled();
    ImGui::PopFont();
    return clicked && enabled;
}

std::string format_local_date(std::string_view stamp) {
    bool parsed = false;
    std::string local = local_stamp(stamp, "%Y.%m.%d.", parsed);
    if (parsed) return local;
    // Not a stamp: its first 10 bytes, unless that would split a character.
    if (stamp.size() > 10 && (static_cast<unsigned char>(stamp[10]) & 0xC0) != 0x80) return std::string(stamp.substr(0, 10));
    // Reached by text of ten bytes or fewer, and by text whose eleventh byte continues a UTF-8
    // character, where a cut would leave half of it.
    return std::string(stamp);
}

std::string format_local_datetime(std::string_view stamp) {
    bool parsed = false;
    std::string local = local_stamp(stamp, "%Y.%m.%d. %H:%M", parsed);
    return parsed ? local : std::string(stamp);
}

void copyable_text(std::string_view text) {
    // Nothing to copy; an empty label would also have no id of its own.
    if (text.empty()) return;
    std::string t(text);
    // The text itself is the id, so a caller showing the same text twice in one place needs a
    // PushID of its own around each.
    ImGui::PushID(t.c_str());
    // The explicit size keeps the clickable area to the text; by default a Selectable would
    // stretch across the available width.
    bool clicked = ImGui::Selectable(t.c_str(), false, 0, ImGui::CalcTextSize(t.c_str(), nullptr, true));
    if (ImGui::IsItemHovered()) {
        std::string tip = fill_placeholder(tr("{s}\nClick to copy"), "{s}", t);
        ImGui::SetTooltip("%s", tip.c_str());
    }
    if (clicked) ImGui::SetClipboardText(t.c_str());
    ImGui::PopID();
}

namespace {

// The padding of a message box, around its wrapped text.
float box_padding() { return 8.0f * ui_scale(); }

}  // namespace

std::string error_line(std::string_view text) { return std::string(tr("Error")) + ": " + std::string(text); }

// Takes the finished line, as error_line returns it, and uses the padding and wrapping of
// error_label, so space can be reserved before drawing. At scale 1 a width of 300 wraps at 284;
// two lines of 13 give 26 + 16 = 42.
float text_box_height(std::string_view line, float width) {
    const float pad = box_padding();
    // A wrap width of zero or less would turn wrapping off, and a very narrow box would be
    // measured as unwrapped text.
    const float wrap = std::max(1.0f, width - 2 * pad);
    return ImGui::CalcTextSize(line.data(), line.data() + line.size(), false, wrap).y + 2 * pad;
}

void error_label(std::string_view text, float given_width) {
    std::string line = error_line(text);
    const float scale = ui_scale();
    float pad = box_padding();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 start = ImGui::GetCursorScreenPos();
    float width = given_width > 0 ? given_width : ImGui::GetContentRegionAvail().x;
    // The box's height is known only once the text has been wrapped, so the text is drawn first,
    // on the upper channel, and the background afterwards on the lower one. The merge puts them in
    // the right order.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + pad, start.y + pad));
    // The wrap position is relative to the window while `start` is in screen coordinates, hence
    // the subtraction.
    ImGui::PushTextWrapPos(start.x + width - pad - ImGui::GetWindowPos().x);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    text_view(line);
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + pad);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(start, end, IM_COL32(90, 30, 30, 255), 4.0f * scale);
    dl->ChannelsMerge();
    // The cursor goes back so that one Dummy covers the whole box: layout continues below the
    // padding, and a hover test after the call concerns the box, not just its text.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, end.y - start.y));
}

// Called each frame while `open` is set. It returns true only on the frame the confirm button is
// pressed; any way of closing clears `open`. When the dialog is held back, `open` stays set, so it
// can appear later.
bool confirm_dialog(std::string_view id_salt, bool& open, std::string_view title, std::string_view text,
                    std::string_view confirm_label) {
    if (!open) return false;
    std::string id = std::string(id_salt);
    // The popup name is the same for all confirmations; the salt keeps their ids apart.
    ImGui::PushID(id.c_str());
    const char* popup = "##confirm";
    const float scale = ui_scale();
    ImGui::SetNextWindowSize(ImVec2(420.0f * scale + ImGui::GetStyle().WindowPadding.x * 2, 0));
    bool confirmed = false;
    bool still_open = true;
    if (begin_modal_dialog(popup, nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                               ImGuiWindowFlags_NoSavedSettings)) {
        modal_settling();
        ImGui::PushFont(ui_font(FontRole::Large));
        ImGui::TextWrapped("%s", std::string(title).c_str());
        ImGui::PopFont();
        ImGui::Dummy(ImVec2(0, 6.0f * scale));
        ImGui::PushTextWrapPos(420.0f * scale);
        text_view(text);
        ImGui::PopTextWrapPos();
        ImGui::Dummy(ImVec2(0, 10.0f * scale));
        if (ImGui::Button(std::string(confirm_label).c_str())) {
            confirmed = true;
            still_open = false;
        }
        ImGui::SameLine();
        if (ImGui::Button(std::string(tr("Cancel")).c_str())) still_open = false;
        // The click that opened the dialog is not a click outside it.
        bool outside_click = !ImGui::IsWindowAppearing() && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
                             !ImGui::IsWindowHovered(
                                 ImGuiHoveredFlags_AllowWhenBlockedByPopup | ImGuiHoveredFlags_ChildWindows |
                                 ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
        if (modal_cancel_pressed() || outside_click) still_open = false;
        if (!still_open) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::PopID();
    if (!still_open) open = false;
    return confirmed;
}

bool modal_cancel_pressed() {
    // A dialog under another one leaves the key to the one on top.
    ImGuiContext& g = *GImGui;
    // The first stack holds the open popups, the second those being drawn right now. With two
    // dialogs open, the lower one sees 2 against 1 and ignores the key. Call this between the
    // dialog's begin and EndPopup.
    if (g.OpenPopupStack.Size != g.BeginPopupStack.Size) return false;
    return cancel_key_pressed();
}

bool modal_dismissed() {
    // Pressing a button of the dialog makes that item active, which would by itself make the
    // window count as not hovered; the last flag keeps such a press from dismissing the dialog.
    // Child regions count as inside too.
    bool outside_click = !ImGui::IsWindowAppearing() && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
                         !ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup | ImGuiHoveredFlags_ChildWindows |
                                                 ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    return modal_cancel_pressed() || outside_click;
}

void modal_settling() {
    // Hidden on the frame it appears, it is first drawn in the next one, and
    // only the frame after that finds the pointer over it (hover highlights).
    if (ImGui::IsWindowAppearing()) request_frames(2);
    // The background behind a modal dims gradually, so frames are requested until the fade is
    // complete.
    if (GImGui->DimBgRatio < 1.0f) request_another_frame();
}

namespace {
// While set, begin_modal_dialog neither opens nor draws a dialog.
bool g_dialogs_give_way = false;
}  // namespace

void set_dialogs_give_way(bool give_way) { g_dialogs_give_way = give_way; }

// Neither side of `size` may be zero: InvisibleButton asserts on that.
bool area_button(const char* id, ImVec2 size) {
    bool pressed = ImGui::InvisibleButton(id, size);
    // The toolkit draws no focus frame for an invisible button.
    ImGui::RenderNavHighlight(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), ImGui::GetItemID());
    return pressed;
}

// Flattened navigation lets the keyboard and gamepad move between the child's items and the
// parent's. EndChild must follow whatever this returns.
bool begin_child(const char* id, ImVec2 size, bool border, ImGuiWindowFlags flags) {
    return ImGui::BeginChild(id, size, border, flags | ImGuiWindowFlags_NavFlattened);
}

bool begin_child(ImGuiID id, ImVec2 size, bool border, ImGuiWindowFlags flags) {
    return ImGui::BeginChild(id, size, border, flags | ImGuiWindowFlags_NavFlattened);
}

// Call EndPopup only after true.
bool begin_modal_dialog(const char* id, bool* p_open, ImGuiWindowFlags flags) {
    if (g_dialogs_give_way) {
        // What the caller set up for its window is not for the next one.
        GImGui->NextWindowData.ClearFlags();
        return false;
    }
    // The id is hashed with the current ID stack, so it must be the same here on every frame, or a
    // different popup would be opened.
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    if (!ImGui::BeginPopupModal(id, p_open, flags)) return false;
    // The keyboard's and the gamepad's focus goes to the dialog's first item
    // as it opens (a field is focused, not entered); the toolkit gives it
    // back to the item focused before when the dialog closes.
    ImGuiContext& g = *GImGui;
    // The focus check keeps a dialog that appears without being the focused window from taking the
    // navigation away from another.
    if (ImGui::IsWindowAppearing() && g.NavWindow == g.CurrentWindow) ImGui::NavInitWindow(g.CurrentWindow, true);
    return true;
}

// Call before drawing the item, with the width it will take. True means it continues the current
// line; the first item never does, as nothing of the row precedes it.
bool FlowRow::item(float width, float gap) {
    if (first_) {
        first_ = false;
        return false;
    }
    return same_line_if_fits(width, gap);
}

bool same_line_if_fits(float width, float gap) {
    float spacing = gap < 0 ? ImGui::GetStyle().ItemSpacing.x : gap;
    float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    // With the last item ending at 250, a spacing of 8 and a width of 100, the item needs 358: at
    // a right edge of 350 it starts a new line. A negative gap means the style's spacing.
    if (ImGui::GetItemRectMax().x + spacing + width > right) return false;
    ImGui::SameLine(0, spacing);
    return true;
}

bool row_button(FlowRow& row, std::string_view label, bool enabled) {
    row.item(button_width(label));
    return plain_button(label, enabled);
}

float FlowRow::fitted(float wanted) {
    float line = ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x;
    // A wish for 300 on a line of 240 gives 240. The floor of 1 matters because ImGui gives zero
    // and negative widths meanings of their own.
    return std::max(1.0f, std::min(wanted, line));
}

float text_width(std::string_view text) {
    return ImGui::CalcTextSize(text.data(), text.data() + text.size(), true).x;
}

float button_width(std::string_view label) { return text_width(label) + ImGui::GetStyle().FramePadding.x * 2; }

float button_width(std::string_view label, FontRole font) {
    ImGui::PushFont(ui_font(font));
    float w = button_width(label);
    ImGui::PopFont();
    return w;
}

// A small button drops only the vertical padding, so its width is that of a normal one.
float small_button_width(std::string_view label) { return button_width(label); }

float checkbox_width(std::string_view label) {
    float text = text_width(label);
    // The square is as wide as a frame is high; the inner gap counts only with a visible label: 20
    // + 4 + 60 = 84, or 20 alone.
    return ImGui::GetFrameHeight() + (text > 0 ? ImGui::GetStyle().ItemInnerSpacing.x + text : 0);
}

namespace {
bool g_animating = false;
int g_frames_asked = 0;
std::optional<std::chrono::steady_clock::time_point> g_frame_at;
}  // namespace

void spinner() {
    const float scale = ui_scale();
    float size = ImGui::GetTextLineHeight();
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    float r = size * 0.4f;
    ImVec2 c(pos.x + size * 0.5f, pos.y + size * 0.5f);
    // Six radians a second is about one turn per second; the arc spans 4.4 radians, leaving a gap
    // that makes the turning visible.
    float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, r, t, t + 4.4f, 16);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f * scale);
    g_animating = true;
}

void request_another_frame() { g_animating = true; }

// Requests overlap rather than add up: asking for 2 and then 1 leaves 2.
void request_frames(int n) { g_frames_asked = std::max(g_frames_asked, n); }

void request_frame_at(std::chrono::steady_clock::time_point when) {
    // A time already past would keep the window drawing without a pause.
    if (when <= monotonic_now()) return;
    // Only the earliest time is kept. Taking it clears it, so whoever waits for a later moment
    // must ask again on the next frame.
    if (!g_frame_at || when < *g_frame_at) g_frame_at = when;
}

std::optional<std::chrono::steady_clock::time_point> take_frame_time_request() {
    auto at = g_frame_at;
    g_frame_at.reset();
    return at;
}

// Call once per frame, as each call uses up one requested frame: after request_frames(2) it
// returns true twice, then false. An animation flag set at the same time is covered by the same
// call.
bool take_animation_request() {
    bool a = g_animating || g_frames_asked > 0;
    g_animating = false;
    if (g_frames_asked > 0) --g_frames_asked;
    return a;
}

}  // namespace vorda
