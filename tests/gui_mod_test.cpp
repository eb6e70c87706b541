// The frame's draw functions in a headless toolkit context.
#include <gtest/gtest.h>

#include "support/gui_harness.hpp"

using namespace vorda;

TEST(GuiHarness, DrawsAWindow) {
    test::GuiHarness h;
    h.frames(2, [] {
        ImGui::Begin("w");
        ImGui::TextUnformatted("hello");
        ImGui::End();
    });
    EXPECT_TRUE(h.shows("hello"));
}
