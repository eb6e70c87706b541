// A record of the widgets drawn in a frame, for the draw tests: each item's
// box, id, label and whether it was disabled. Off unless a test switches it
// on (the program never does).
#pragma once

#include <string>
#include <vector>

#include <imgui.h>

namespace vorda {

struct RecordedItem {
    ImGuiID id = 0;
    ImVec2 min, max;
    std::string label;
    bool disabled = false;  // inert: drawn inside a disabled block
    float alpha = 1.0f;     // the opacity it was drawn with (a disabled block dims it)
    ImVec2 clip_min, clip_max;  // where its window let it be seen
    float text_width = 0;       // its label's width in the font it was drawn with
};

// Called for every item the toolkit adds while its item hooks are on, after
// the toolkit has taken the item in (imgui_compat.cpp's Tab on 1.86).
using ItemAddedHook = void (*)(ImGuiContext* ctx);
void set_item_added_hook(ItemAddedHook hook);

// Starts a fresh record for the current context (recording stays on).
void start_item_recording();
void stop_item_recording();
const std::vector<RecordedItem>& recorded_items();
// The text drawn while recording (the toolkit's log format: one line per row).
const std::string& recorded_text();

}  // namespace vorda
