// Widgets the pages share so that they look and behave alike. They hold no
// state between frames; a dialog's open flag belongs to its caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/shell/fonts.hpp"

namespace vorda {

// Colours of the program.
inline constexpr ImU32 kColorError = IM_COL32(230, 110, 110, 255);
inline constexpr ImU32 kColorWarning = IM_COL32(230, 170, 60, 255);
inline constexpr ImU32 kColorGood = IM_COL32(90, 200, 120, 255);
inline constexpr ImU32 kColorNote = IM_COL32(160, 160, 160, 255);

// The page's main action button; true in the frame it was clicked.
bool primary_button(std::string_view label, bool enabled);
// A plain button, drawn dimmed and inert while not enabled; true in the frame
// an enabled one was clicked.
bool plain_button(std::string_view label, bool enabled = true);
// The hover text of the last item, shown over a disabled item too.
void hover_tip(std::string_view text);
// One line in the heading font.
void heading_text(std::string_view text);

// Local date ("%Y.%m.%d.") / date and time ("%Y.%m.%d. %H:%M") of an RFC 3339 stamp.
std::string format_local_date(std::string_view stamp);
std::string format_local_datetime(std::string_view stamp);

// A label that copies its text to the clipboard when clicked.
void copyable_text(std::string_view text);

// One framed "Error: {}" line over the whole width (or the given width).
void error_label(std::string_view text, float width = 0);
// The line error_label draws for `text` ("Error: …").
std::string error_line(std::string_view text);
// The height of a box like error_label's (its padding, its text wrapped
// within it) holding `line` at `width`.
float text_box_height(std::string_view line, float width);

// The modal confirmation dialog while `open`; true in the frame the user
// confirmed. Cancel, Escape and a click outside close it as a cancel.
bool confirm_dialog(std::string_view id_salt, bool& open, std::string_view title, std::string_view text,
                    std::string_view confirm_label);

// Inside a modal popup: Escape was pressed, or a click landed outside it (a
// click on one of its own buttons is not outside, nor is the opening click).
bool modal_dismissed();
// Inside a modal popup on top of the others: Escape (outside a text field)
// or the gamepad's B was pressed, which close it as its Cancel does.
bool modal_cancel_pressed();

// Inside a modal popup: asks for further frames until it has appeared and its
// backdrop has faded in, which the toolkit does over frames of its own (the
// program would otherwise sleep until the next input with it still hidden).
void modal_settling();

// An invisible button over an area drawn by hand (a list row): true in the
// frame it was clicked or activated; the keyboard's focus on it is drawn as
// on any other item.
bool area_button(const char* id, ImVec2 size);

// A child window whose items keyboard and gamepad navigation reach with the
// arrows from the items around it (without it, the child is one item to
// enter and leave). Every child window of the program is begun so; end it
// with ImGui::EndChild.
bool begin_child(const char* id, ImVec2 size = ImVec2(0, 0), bool border = false, ImGuiWindowFlags flags = 0);
bool begin_child(ImGuiID id, ImVec2 size = ImVec2(0, 0), bool border = false, ImGuiWindowFlags flags = 0);

// Opens the modal dialog `id` when it is not open (the dialogs here are asked
// for again in every frame) and begins it, as the toolkit's BeginPopupModal.
// While the window's closing dialog is up, every other dialog gives it its
// place: nothing is opened or drawn, false is returned, and the dialog's own
// state waits unchanged until the closing dialog is gone.
bool begin_modal_dialog(const char* id, bool* p_open, ImGuiWindowFlags flags);
// Set by the main window around its drawing: whether dialogs give way now.
void set_dialogs_give_way(bool give_way);

// A row of items laid out left to right that goes on on a new line when the
// next item would pass the right edge of the content region (a toolbar in a
// narrow window or at a large zoom).
class FlowRow {
public:
    // Call before each item with its width; `gap` is the space before it
    // (negative: the style's item spacing). True when the item goes on the
    // line of the one before, false when it starts a line.
    bool item(float width, float gap = -1);
    // The width a field of `wanted` width gets so that it still fits on a line.
    static float fitted(float wanted);

private:
    bool first_ = true;
};
// Puts the next item, `width` wide, on the line of the item before when it
// fits there (`gap` as for FlowRow::item); true when it does.
bool same_line_if_fits(float width, float gap = -1);
// A plain button as the next item of a row, placed by the width its label
// takes: on the line of the item before, or on a new line where it would
// pass the right edge. True in the frame an enabled one was clicked.
bool row_button(FlowRow& row, std::string_view label, bool enabled = true);
// The widths of the usual items, as the toolkit will draw them.
float button_width(std::string_view label);
// A button drawn with that font pushed: the width it takes.
float button_width(std::string_view label, FontRole font);
float small_button_width(std::string_view label);
float checkbox_width(std::string_view label);
float text_width(std::string_view text);

// Text in a colour / in italics (empty lists and selections).
void colored_text(ImU32 color, std::string_view text);
// A small bold label in the colour (Installed, Deprecated, …).
void draw_badge(std::string_view text, ImU32 colour);
void italic_text(std::string_view text);
void text_view(std::string_view text);

// A turning spinner; while one is drawn the window keeps drawing frames.
void spinner();
// Whether a frame since the last call drew something that moves or asked
// for another frame.
bool take_animation_request();
// Asks for one more frame at once (a layout that settles in the next frame).
void request_another_frame();
// Asks for the next `n` frames, each one asked for in turn.
void request_frames(int n);
// Asks for a frame at that time at the latest (something drawn changes then:
// a delay that ends, a retry that falls due), also with nobody at the machine.
// A time already past is ignored.
void request_frame_at(std::chrono::steady_clock::time_point when);
// The earliest time asked for since the last call, and forgets it.
std::optional<std::chrono::steady_clock::time_point> take_frame_time_request();

}  // namespace vorda
