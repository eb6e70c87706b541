// Every button shows its whole label: the top bar and each page, in English
// and in Hungarian, at the window's first size and at a small one. An item
// counts as cut when its label is wider than its box, or when its box would
// fit in its window but reaches past what the window shows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gui/jobs/jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/item_hooks.hpp"
#include "gui/shell/main_window.hpp"
#include "lib/i18n.hpp"
#include "support/gui_harness.hpp"
#include "support/temp_home.hpp"

using namespace vorda;

namespace {

// The labels of the items of the last frame that do not show whole: the box
// is narrower than the label, or the label (centred in its box, as buttons
// and tabs draw it) reaches past what its window shows.
std::vector<std::string> cut_items(const std::vector<RecordedItem>& items) {
    std::vector<std::string> cut;
    for (const RecordedItem& it : items) {
        if (it.text_width <= 0) continue;
        float width = it.max.x - it.min.x;
        float centre = (it.min.x + it.max.x) / 2;
        bool narrower = width + 0.5f < it.text_width;
        bool outside = centre + it.text_width / 2 > it.clip_max.x + 0.5f ||
                       centre - it.text_width / 2 < it.clip_min.x - 0.5f;
        if (narrower || outside)
            cut.push_back(fmt::format("{} ({:.0f}..{:.0f} shown within {:.0f}..{:.0f}, text {:.0f})", it.label, it.min.x,
                                      it.max.x, it.clip_min.x, it.clip_max.x, it.text_width));
    }
    return cut;
}

Profile owned_profile(const std::filesystem::path& root) {
    Profile p;
    p.id = "aaaaaaaa";
    p.name = "Crew";
    p.path = root / "crew";
    std::filesystem::create_directories(p.path);
    Link l;
    l.role = Role::Owner;
    l.remote = new_remote_config("http://127.0.0.1:1", "crew", "pack");
    l.installed_version = "2026.12.01";
    p.link = l;
    return p;
}

struct Fit : ::testing::Test {
    vorda::testing::TempHome home;
    ~Fit() override {
        EXPECT_TRUE(wait_for_job_threads(std::chrono::seconds(60)));
        set_ui_language(UiLanguage::English);
    }
};

}  // namespace

// The top bar alone, in the frame right after the language changed: the
// launch panel is placed by the width of the labels it is about to draw.
TEST_F(Fit, TheTopBarFitsInTheFrameTheLanguageChanges) {
    for (float width : {1100.0f, 720.0f}) {
        SCOPED_TRACE(width);
        test::GuiHarness h(ImVec2(width, width > 1000 ? 720 : 480));
        GuiApp app;
        app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
        app.state.config.profiles = {owned_profile(home.root())};
        app.state.config.active_profile = "aaaaaaaa";
        app.state.page = Page::Profiles;
        set_ui_language(UiLanguage::English);
        h.frames(3, [&] { draw_main_window(app); });
        set_ui_language(UiLanguage::Hungarian);
        h.frames(1, [&] { draw_main_window(app); });
        ASSERT_TRUE(h.item("▶ Indítás")) << h.text();
        EXPECT_EQ(cut_items(recorded_items()), std::vector<std::string>{});
    }
}

TEST_F(Fit, EveryPageInBothLanguagesAtTwoWindowSizes) {
    const Page pages[] = {Page::Update,  Page::Mods,     Page::ModBrowser, Page::Publish, Page::History,
                          Page::Debug,   Page::Profiles, Page::Settings,   Page::Join};
    for (ImVec2 size : {ImVec2(1100, 720), ImVec2(720, 480)}) {
        for (UiLanguage lang : {UiLanguage::English, UiLanguage::Hungarian}) {
            set_ui_language(lang);
            for (Page page : pages) {
                SCOPED_TRACE(fmt::format("{}x{}, {}, page {}", size.x, size.y,
                                         lang == UiLanguage::Hungarian ? "hu" : "en", static_cast<int>(page)));
                test::GuiHarness h(size);
                GuiApp app;
                app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
                app.state.config.profiles = {owned_profile(home.root())};
                app.state.config.active_profile = "aaaaaaaa";
                app.state.config.settings.update_repo = "http://127.0.0.1:1/pelmark/vorda";
                app.state.credentials_path = home.config() / "credentials.json";
                app.state.page = page;
                h.frames(3, [&] { draw_main_window(app); });
                EXPECT_EQ(cut_items(recorded_items()), std::vector<std::string>{});
            }
        }
    }
}
