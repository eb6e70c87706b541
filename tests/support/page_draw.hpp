// Drawing a page or panel for the draw tests as the main window does: inside
// one window at the top left of the display; and pressing a drawn item found
// by its whole label.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <utility>

#include <imgui.h>

#include "gui/shell/item_hooks.hpp"
#include "support/gui_harness.hpp"

namespace vorda::test {

// A frame's drawing: `body` inside the window "page" of the given size.
inline GuiHarness::Draw in_page_window(std::function<void()> body, ImVec2 size = ImVec2(1100, 2000)) {
    return [body = std::move(body), size] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size);
        ImGui::Begin("page");
        body();
        ImGui::End();
    };
}

// The last drawn item with exactly this label (ids included), or none: a
// dialog's button comes after the page's button of the same name.
inline const RecordedItem* last_item(std::string_view label) {
    const auto& items = recorded_items();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->label == label) return &*it;
    return nullptr;
}

// Clicks the middle of last_item(label) over two frames.
inline void click_last(GuiHarness& h, std::string_view label, const GuiHarness::Draw& draw) {
    const RecordedItem* it = last_item(label);
    if (!it) {
        ADD_FAILURE() << "no item " << label;
        return;
    }
    ImVec2 at((it->min.x + it->max.x) / 2, (it->min.y + it->max.y) / 2);
    h.click_at(at, draw);
}

}  // namespace vorda::test
