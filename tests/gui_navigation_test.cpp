// The window driven without a mouse: the keyboard's arrows, Space and Enter,
// Escape, and a gamepad's A, B, d-pad and shoulder buttons, as the toolkit
// release this build has reads them (gui/shell/imgui_compat.hpp).
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <set>
#include <string>

#include "gui/jobs/jobs.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/imgui_compat.hpp"
#include "gui/shell/main_window.hpp"
#include "gui/shell/widgets.hpp"
#include "lib/i18n.hpp"
#include "lib/translations.hpp"
#include "support/gui_harness.hpp"
#include "support/temp_home.hpp"

using namespace vorda;

namespace {

Profile own_profile(std::string id, std::string name) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.path = "/tmp/vorda-nav-test-" + p.id;
    return p;
}

struct NavFixture : ::testing::Test {
    vorda::testing::TempHome home;
    GuiApp app;
    NavFixture() {
        register_translation_table(builtin_translation_table());
        app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };  // start nothing real
        app.state.config.profiles = {own_profile("aaaaaaaa", "Crew"), own_profile("bbbbbbbb", "Solo")};
        // A loopback port nobody listens on, never the internet.
        app.state.config.settings.update_repo = "http://127.0.0.1:1/pelmark/vorda";
    }
};

std::string focused_label(const test::GuiHarness& h) {
    auto it = h.item_by_id(h.focused_id());
    return it ? it->label : std::string();
}

// Presses `key` until the focus lands on the item labelled `label` (at most
// `limit` presses); whether it got there.
bool walk_to(test::GuiHarness& h, ImGuiKey key, std::string_view label, const test::GuiHarness::Draw& draw, int limit = 40) {
    for (int i = 0; i < limit; ++i) {
        if (focused_label(h) == label) return true;
        h.press_key(key, draw);
    }
    return focused_label(h) == label;
}

// Presses each key of the list in turn, each until the focus stops moving
// or lands on `label`; whether it got there.
bool reach(test::GuiHarness& h, std::initializer_list<ImGuiKey> keys, std::string_view label,
           const test::GuiHarness::Draw& draw) {
    for (ImGuiKey key : keys) {
        for (int i = 0; i < 40 && focused_label(h) != label; ++i) {
            ImGuiID before = h.focused_id();
            h.press_key(key, draw);
            if (h.focused_id() == before) break;
        }
        if (focused_label(h) == label) return true;
    }
    return false;
}

}  // namespace

// From the first key on, the focus is on an item and shown; the arrows go
// from the profile list to its button and over to the tabs and the page, and
// Space and Enter press what they reach.
TEST_F(NavFixture, TheArrowsReachTheProfileRowsTheTabsAndThePageAndEnterPresses) {
    test::GuiHarness h;
    app.state.page = Page::Profiles;
    auto draw = [&] { draw_main_window(app); };
    h.frames(3, draw);
    EXPECT_FALSE(h.focus_shown()) << "no highlight before a key";

    h.press_key(ImGuiKey_DownArrow, draw);
    ASSERT_NE(h.focused_id(), 0u);
    EXPECT_TRUE(h.focus_shown());

    // Over to the profile rows, and Space on a row selects its profile.
    ASSERT_TRUE(reach(h, {ImGuiKey_LeftArrow, ImGuiKey_UpArrow}, "##row", draw)) << focused_label(h);
    ASSERT_FALSE(app.state.config.active_profile.has_value());
    h.press_key(ImGuiKey_Space, draw);
    EXPECT_TRUE(app.state.config.active_profile.has_value()) << "Space selected the row's profile";

    // "+ New profile" under the list; Enter presses it as a click does.
    ASSERT_TRUE(walk_to(h, ImGuiKey_DownArrow, "+ New profile", draw)) << focused_label(h);
    app.state.page = Page::Settings;
    h.press_key(ImGuiKey_Enter, draw);
    EXPECT_EQ(app.state.page, Page::Profiles);

    // Up to the tabs, along them, and Enter opens the one reached.
    ASSERT_TRUE(reach(h, {ImGuiKey_UpArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow, ImGuiKey_RightArrow},
                      std::string(page_label(Page::Settings)), draw))
        << focused_label(h);
    h.press_key(ImGuiKey_Enter, draw);
    EXPECT_EQ(app.state.page, Page::Settings);
    // Down from the tabs goes into the page.
    h.press_key(ImGuiKey_DownArrow, draw);
    h.press_key(ImGuiKey_DownArrow, draw);
    for (int i = 0; i < 10; ++i) {
        auto at = h.item_by_id(h.focused_id());
        if (at && at->min.x > ImGui::GetIO().DisplaySize.x * 0.15f) break;
        h.press_key(ImGuiKey_RightArrow, draw);
    }
    auto in_page = h.item_by_id(h.focused_id());
    ASSERT_TRUE(in_page.has_value());
    EXPECT_GT(in_page->min.x, ImGui::GetIO().DisplaySize.x * 0.15f) << "an item right of the profile list";
    EXPECT_TRUE(h.focus_shown());

    // Tab alone goes round the whole window: the tabs, the profile rows, the
    // button under them and the page.
    std::set<std::string> reached;
    bool page_reached = false;
    for (int i = 0; i < 80; ++i) {
        h.press_key(ImGuiKey_Tab, draw);
        reached.insert(focused_label(h));
        auto at = h.item_by_id(h.focused_id());
        if (at && at->clip_min.x > pt(200)) page_reached = true;  // inside the page's panel
    }
    for (std::string label : {std::string("##row"), std::string(tr("+ New profile")),
                              std::string(page_label(Page::Profiles)), std::string(page_label(Page::Settings))})
        EXPECT_TRUE(reached.count(label)) << "Tab reaches " << label;
    EXPECT_TRUE(page_reached) << "Tab reaches the page's items";
}

// Every page of the row, opened from its tab with Enter: the arrows go down
// from the tab into the page (over the profile list when it is nearer), and
// Left from the page goes back over to the profile list.
TEST_F(NavFixture, EveryPageIsReachedFromItsTabAndLeftGoesBackToTheProfiles) {
    test::GuiHarness h;
    app.state.config.active_profile = "aaaaaaaa";
    auto draw = [&] { draw_main_window(app); };
    auto in_page = [&] {
        auto at = h.item_by_id(h.focused_id());
        return at && at->clip_min.x > pt(200);  // inside the page's panel, right of the profile list
    };
    auto in_tabs = [&] {
        auto at = h.item_by_id(h.focused_id());
        return at && at->max.y < pt(80) && !in_page();
    };
    h.frames(3, draw);
    h.press_key(ImGuiKey_DownArrow, draw);
    int pages_with_items = 0;
    for (Page page : visible_pages(app.state.selected_profile())) {
        const std::string tab(page_label(page));
        SCOPED_TRACE(tab);
        for (int i = 0; i < 20 && !in_tabs(); ++i) h.press_key(ImGuiKey_UpArrow, draw);
        ASSERT_TRUE(in_tabs()) << focused_label(h);
        ASSERT_TRUE(reach(h, {ImGuiKey_LeftArrow, ImGuiKey_RightArrow}, tab, draw)) << focused_label(h);
        h.press_key(ImGuiKey_Enter, draw);
        h.frames(2, draw);
        ASSERT_EQ(app.state.page, page);
        // A page that shows only text (History before the profile is shared) has nothing to reach.
        if (std::none_of(h.items().begin(), h.items().end(), [](const RecordedItem& it) {
                return it.clip_min.x > pt(200) && !it.disabled && !it.label.empty();
            }))
            continue;
        ++pages_with_items;
        for (int i = 0; i < 6 && !in_page(); ++i) {
            h.press_key(ImGuiKey_DownArrow, draw);
            for (int j = 0; j < 3 && !in_page() && !in_tabs(); ++j) h.press_key(ImGuiKey_RightArrow, draw);
        }
        ASSERT_TRUE(in_page()) << "an item of the page; at " << focused_label(h);
        EXPECT_TRUE(h.focus_shown());
        for (int i = 0; i < 10 && in_page(); ++i) h.press_key(ImGuiKey_LeftArrow, draw);
        EXPECT_FALSE(in_page()) << "Left leaves the page; at " << focused_label(h);
    }
    EXPECT_GE(pages_with_items, 6);
}

// A gamepad: the d-pad moves, A presses, the shoulder buttons step through
// the tabs round the row.
TEST_F(NavFixture, TheGamepadMovesPressesAndItsShouldersSwitchTabs) {
    test::GuiHarness h;
    app.state.config.active_profile = "aaaaaaaa";
    app.state.page = Page::Update;
    auto draw = [&] { draw_main_window(app); };
    h.frames(3, draw);
    const std::vector<Page> tabs = visible_pages(app.state.selected_profile());
    ASSERT_GE(tabs.size(), 3u);
    ASSERT_EQ(tabs.front(), Page::Update);

    h.press_pad(kPadRightShoulder, draw);
    EXPECT_EQ(app.state.page, tabs[1]);
    h.press_pad(kPadRightShoulder, draw);
    EXPECT_EQ(app.state.page, tabs[2]);
    h.press_pad(kPadLeftShoulder, draw);
    h.press_pad(kPadLeftShoulder, draw);
    h.press_pad(kPadLeftShoulder, draw);
    EXPECT_EQ(app.state.page, tabs.back()) << "round the row";

    // The d-pad over to the profile rows, and A on the other row switches to it.
    h.press_pad(kPadDpadDown, draw);
    ASSERT_NE(h.focused_id(), 0u);
    EXPECT_TRUE(h.focus_shown());
    for (int i = 0; i < 20 && focused_label(h) != "##row"; ++i) h.press_pad(kPadDpadLeft, draw);
    for (int i = 0; i < 20 && focused_label(h) != "##row"; ++i) h.press_pad(kPadDpadUp, draw);
    ASSERT_EQ(focused_label(h), "##row");
    h.press_pad(kPadDpadDown, draw);
    if (focused_label(h) != "##row") h.press_pad(kPadDpadUp, draw);
    ASSERT_EQ(focused_label(h), "##row");
    ImGuiID row = h.focused_id();
    h.press_pad(kPadA, draw);
    h.frames(2, draw);
    EXPECT_EQ(h.focused_id(), row) << "the press stays on the row";

    EXPECT_EQ(neighbour_page({Page::Update, Page::Mods}, Page::Join, 1), Page::Update) << "a page not in the row starts it";
    EXPECT_EQ(neighbour_page({}, Page::Join, 1), Page::Join);
}

// A dialog takes the focus when it opens, Escape and the gamepad's B close it
// as Cancel does, and the focus goes back to the button that opened it.
TEST(GuiNavigation, ADialogTakesTheFocusAndGivesItBackAndEscapeOrBCancels) {
    test::GuiHarness h;
    bool open = false;
    int confirmed = 0;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoSavedSettings);
        ImGui::Button("Before");
        if (ImGui::Button("Remove the mod…")) open = true;
        if (confirm_dialog("nav-confirm", open, "Remove?", "Remove the mod for good?", "Remove")) ++confirmed;
        ImGui::End();
    };
    h.frames(2, draw);
    h.press_key(ImGuiKey_DownArrow, draw);
    ASSERT_TRUE(walk_to(h, ImGuiKey_DownArrow, "Remove the mod…", draw)) << focused_label(h);
    const ImGuiID opener = h.focused_id();

    struct Way {
        const char* what;
        std::function<void()> cancel;
    } ways[] = {
        {"Escape", [&] { h.press_key(ImGuiKey_Escape, draw); }},
        {"the gamepad's B", [&] { h.press_pad(kPadB, draw); }},
    };
    for (const Way& way : ways) {
        h.press_key(ImGuiKey_Enter, draw);
        ASSERT_TRUE(open) << way.what;
        h.frames(2, draw);
        ASSERT_TRUE(h.shows("Remove?"));
        // The focus is in the dialog, on its first button.
        EXPECT_EQ(focused_label(h), "Remove") << way.what;
        EXPECT_TRUE(h.focus_shown());
        way.cancel();
        h.frames(2, draw);
        EXPECT_FALSE(open) << way.what;
        EXPECT_FALSE(h.shows("Remove?")) << way.what;
        EXPECT_EQ(confirmed, 0) << way.what << " cancels";
        EXPECT_EQ(h.focused_id(), opener) << way.what << ": the focus is back on the opener";
    }

    // Right to Cancel and Space presses it; A on the first button confirms.
    h.press_key(ImGuiKey_Enter, draw);
    h.frames(2, draw);
    h.press_key(ImGuiKey_RightArrow, draw);
    EXPECT_EQ(focused_label(h), "Cancel");
    h.press_key(ImGuiKey_Space, draw);
    h.frames(1, draw);
    EXPECT_FALSE(open);
    EXPECT_EQ(confirmed, 0);
    h.press_key(ImGuiKey_Enter, draw);
    h.frames(2, draw);
    h.press_pad(kPadA, draw);
    EXPECT_EQ(confirmed, 1);
    EXPECT_FALSE(open);
}

// Escape that leaves a text field in a dialog only leaves the field.
TEST(GuiNavigation, EscapeInADialogsFieldLeavesTheFieldOnly) {
    test::GuiHarness h;
    bool open = false, cancelled = false;
    std::string name = "Crew";
    char buf[64] = "Crew";
    auto draw = [&] {
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoSavedSettings);
        ImGui::Button("Host button");
        if (open && begin_modal_dialog("nav-field", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::InputText("##name", buf, sizeof buf);
            if (ImGui::Button("Cancel") || modal_cancel_pressed()) {
                cancelled = true;
                open = false;
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
        ImGui::End();
    };
    // A keyboard user opens it.
    h.frames(2, draw);
    h.press_key(ImGuiKey_DownArrow, draw);
    open = true;
    h.frames(3, draw);
    // The dialog's first item, the field, has the focus; Enter enters it.
    h.press_key(ImGuiKey_Enter, draw);
    h.frames(1, draw);
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the field takes typing";
    h.press_key(ImGuiKey_Escape, draw);
    h.frames(1, draw);
    EXPECT_FALSE(cancelled) << "the first Escape leaves the field";
    EXPECT_FALSE(ImGui::GetIO().WantTextInput);
    h.press_key(ImGuiKey_Escape, draw);
    EXPECT_TRUE(cancelled) << "the second closes the dialog";
}

// Tab stops at every item that takes a press, fields, buttons, checkboxes and
// rows alike, across child panels and round the end, passing over a disabled
// button and an item kept out of the Tab order; Shift+Tab walks back. A Tab
// that lands on a field enters it, and the next one leaves it for the button.
TEST(GuiNavigation, TabStopsAtEveryItemAndShiftTabGoesBack) {
    test::GuiHarness h;
    char name[32] = "", note[32] = "";
    bool enabled = false;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoSavedSettings);
        ImGui::InputText("Name", name, sizeof name);
        ImGui::Button("Save");
        ImGui::BeginDisabled();
        ImGui::Button("Greyed");
        ImGui::EndDisabled();
        begin_child("panel", ImVec2(0, 120), true);
        ImGui::Checkbox("Enabled", &enabled);
        ImGui::Selectable("Row");
        ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
        ImGui::Button("Not a stop");
        ImGui::PopItemFlag();
        ImGui::EndChild();
        ImGui::InputText("Note", note, sizeof note);
        ImGui::End();
    };
    h.frames(2, draw);
    std::vector<std::string> forward;
    for (int i = 0; i < 6; ++i) {
        h.press_key(ImGuiKey_Tab, draw);
        h.frame(draw);  // a field reached is entered in the next frame
        forward.push_back(focused_label(h));
        if (i == 0) {
            EXPECT_TRUE(ImGui::GetIO().WantTextInput) << "Tab onto a field enters it";
        }
        if (i == 1) {
            EXPECT_FALSE(ImGui::GetIO().WantTextInput) << "and the next Tab leaves it";
            EXPECT_TRUE(h.focus_shown()) << "the button's focus is shown";
        }
    }
    EXPECT_EQ(forward, (std::vector<std::string>{"Name", "Save", "Enabled", "Row", "Note", "Name"}));

    std::vector<std::string> back;
    for (int i = 0; i < 3; ++i) {
        h.press_key(ImGuiKey_Tab, draw, false, /*with_shift=*/true);
        back.push_back(focused_label(h));
    }
    EXPECT_EQ(back, (std::vector<std::string>{"Note", "Row", "Enabled"}));

    // Space presses what Tab reached.
    h.press_key(ImGuiKey_Space, draw);
    EXPECT_TRUE(enabled);
}

// Key taps quicker than a frame, or a frame slowed by the machine's load:
// each press and release that came between two frames still moves once, in
// the order they came.
TEST(GuiNavigation, KeyTapsBetweenFramesEachMoveOnceInOrder) {
    test::GuiHarness h;
    const std::vector<std::string> labels = {"One", "Two", "Three", "Four", "Five", "Six"};
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoSavedSettings);
        for (const std::string& l : labels) ImGui::Button(l.c_str());
        ImGui::End();
    };
    h.frames(2, draw);
    ASSERT_TRUE(walk_to(h, ImGuiKey_DownArrow, "One", draw)) << focused_label(h);
    h.tap_keys({ImGuiKey_DownArrow, ImGuiKey_DownArrow}, draw);
    EXPECT_EQ(focused_label(h), "Three");
    h.tap_keys({ImGuiKey_DownArrow, ImGuiKey_DownArrow, ImGuiKey_UpArrow}, draw);
    EXPECT_EQ(focused_label(h), "Four");
    h.tap_keys({ImGuiKey_UpArrow, ImGuiKey_UpArrow, ImGuiKey_UpArrow}, draw);
    EXPECT_EQ(focused_label(h), "One");
}
