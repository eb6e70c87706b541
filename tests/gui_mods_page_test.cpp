// The Mods page, its details panel, the config editor's close rules and the
// Mod browser's install confirmation, drawn headless over fixture states.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/fake_thunderstore.hpp"
#include "gui/browse/browse_page.hpp"
#include "gui/jobs/browse_jobs.hpp"
#include "gui/jobs/mods_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/pending.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/mods/mods_page.hpp"
#include "diagnostics/maintenance.hpp"
#include "lib/clock.hpp"
#include "profiles/snapshots.hpp"
#include "pull/pull.hpp"
#include "support/gui_harness.hpp"
#include "support/mods_page_fixture.hpp"
#include "support/page_draw.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"
#include "mods/local_mod.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using test::GuiHarness;

using test::full_window;
using test::installed_mod;

struct Fixture : test::ModsPageFixture {
    Fixture()
        : ModsPageFixture({installed_mod("Acme", "Big_Tool", "1.0.0", {"Acme-Lib-1.0.0"}),
                           installed_mod("Acme", "Lib", "1.0.0", {})}) {}
    explicit Fixture(std::vector<InstalledMod> scan) : ModsPageFixture(std::move(scan)) {}

    void draw_mods() { draw_mods_page(pages.mods, s, jobs); }

    // Big Tool's .cfg file in the profile, holding `text`.
    ConfigFileEntry big_tool_cfg(const std::string& text) { return config_file("Acme.Big_Tool.cfg", text); }

    // A .cfg file of the profile's config folder, holding `text`.
    ConfigFileEntry config_file(const std::string& name, const std::string& text) {
        fs::path file = profile.path / "BepInEx" / "config" / name;
        {
            std::ofstream out(file);
            out << text;
        }
        ConfigFileEntry e;
        e.path = file;
        e.display_path = "BepInEx/config/" + name;
        e.kind = ConfigFileKind::Cfg;
        return e;
    }

    // The editor open on Big Tool's first file of `files`.
    void open_editor(std::vector<ConfigFileEntry> files) {
        pages.mods.config_files = std::move(files);
        ConfigEditorState ed;
        ed.mod_ref = new_mod_ref("Acme", "Big_Tool", "1.0.0");
        pages.mods.config_editor = ed;
    }
    void draw_editor() {
        full_window([&] { draw_config_editor(pages.mods, profile); });
    }
    ConfigEditorState& editor() { return *pages.mods.config_editor; }
};

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether any modal is open after the last frame: a close asked of the
// toolkit shows here before the editor would open its dialog again.
bool a_popup_is_open() { return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId); }

// What the window's loop draws after an input that the harness fed (its
// click or key took the first of the frames owed to the input): the rest of
// those, then on while a frame asks for another, as far as the loop would.
void draw_as_the_window_does(GuiHarness& h, const GuiHarness::Draw& draw) {
    (void)take_animation_request();  // asked during frames the loop drew anyway
    for (int i = 1; i < kFramesAfterInput; ++i) h.frame(draw);
    for (int i = 0; i < 300 && take_animation_request(); ++i) h.frame(draw);
}

// Whether the last frame showed the modal at the top of the popup stack,
// whose window's name starts with `name`: not hidden (the toolkit hides a
// popup on the frame it opens) and over a backdrop that has faded in.
bool top_modal_in_sight(std::string_view name) {
    ImGuiContext& g = *GImGui;
    if (g.OpenPopupStack.Size == 0) return false;
    ImGuiWindow* w = g.OpenPopupStack.back().Window;
    return w && std::string_view(w->Name).starts_with(name) && w->Active && !w->Hidden && g.DimBgRatio >= 1.0f;
}

TEST(ModsPage, ListsRowsAndShowsTheDetailsPanel) {
    Fixture f;
    GuiHarness h(ImVec2(1400, 800));
    auto draw = [&] { full_window([&] { f.draw_mods(); }); };
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Big Tool")) << h.text();
    EXPECT_TRUE(h.shows("Mods: 2 (0 disabled), 4.0 KB in total"));
    EXPECT_FALSE(f.jobs.running_keys.count("mods:0000abcd")) << "a fresh scan is not started again";

    // Details of an installed mod with a newer version: the picker offers the update.
    f.pages.mods.details_mod = new_mod_ref("Acme", "Big_Tool", "1.0.0");
    PackageDetail d;
    d.namespace_ = "Acme";
    d.name = "Big_Tool";
    d.download_count = 1234567;
    d.latest_version_number = "1.2.0";
    d.website_url = "https://github.com/acme/big-tool";
    f.pages.mods.details = d;
    f.pages.mods.versions = std::vector<VersionInfo>{{"1.2.0", "2024-05-01T10:00:00Z", 5}, {"1.0.0", "2024-01-01T10:00:00Z", 9}};
    f.pages.mods.version_choice = "1.2.0";
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Mod details"));
    EXPECT_TRUE(h.shows("1 234 567"));
    EXPECT_TRUE(h.shows("Installed: 1.0.0, latest: 1.2.0"));
    EXPECT_TRUE(h.shows("⬆ Update to 1.2.0"));
    EXPECT_TRUE(h.shows("🐞 Bug reports (GitHub)"));
    EXPECT_TRUE(h.shows("Versions (2)"));
    // The list still stands beside the details at this width.
    EXPECT_TRUE(h.shows("Big Tool"));

    h.click("✖ Close", draw);
    h.frame(draw);
    EXPECT_FALSE(f.pages.mods.details_mod);
    EXPECT_FALSE(h.shows("Mod details"));
}

// The plugin GUIDs come from the profile's own files: the details panel
// shows them at once, while Thunderstore's details load, when they fail, and
// once they arrive; a mod not installed has none.
TEST(ModsPage, PluginGuidsShowWithoutWaitingForTheDetails) {
    Fixture f;
    const ModRef tool = new_mod_ref("Acme", "Big_Tool", "1.0.0");
    f.pages.mods.plugin_index = std::make_shared<const PluginIndex>(std::vector<ModPlugins>{
        ModPlugins{tool, {DeclaredPlugin{"acme.bigtool", "Big Tool", "1.0.0", "BigTool.Plugin", {}, {}},
                          DeclaredPlugin{"acme.bigtool.extra", "Extra", "1.0.0", "BigTool.Extra", {}, {}}},
                   {"BigTool"}, {}, {}}});
    GuiHarness h(ImVec2(1400, 800));
    auto draw = [&] { full_window([&] { f.draw_mods(); }); };
    const std::string guids = "Plugin GUIDs: acme.bigtool, acme.bigtool.extra";
    f.pages.mods.details_mod = tool;
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Loading details…")) << h.text();
    EXPECT_TRUE(h.shows(guids)) << h.text();

    apply_mods_detail_result(f.pages, "Acme-Big_Tool", Result<PackageDetail>(Error("HTTP 500")),
                             Result<std::vector<VersionInfo>>(Error("HTTP 500")));
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Error: HTTP 500")) << h.text();
    EXPECT_TRUE(h.shows(guids));

    PackageDetail d;
    d.namespace_ = "Acme";
    d.name = "Big_Tool";
    f.pages.mods.details_error.reset();
    f.pages.mods.details = d;
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Installed: 1.0.0")) << h.text();
    EXPECT_TRUE(h.shows(guids));

    f.pages.mods.details_mod = new_mod_ref("Other", "Thing", "1.0.0");
    f.pages.mods.details.reset();
    h.frames(2, draw);
    EXPECT_FALSE(h.shows("Plugin GUIDs:")) << h.text();
}

// A mod installed from a zip file: its row says "local", a newer version of
// its name is never offered, and its details come from its own manifest,
// not from a Thunderstore package of the same name.
TEST(ModsPage, ALocalModIsMarkedAndNeverOfferedAnUpdate) {
    InstalledMod fix = installed_mod("Jane", "Fix", "1.0.0", {"Acme-Lib-1.0.0"});
    fix.local = true;
    fix.description = "A private fix";
    Fixture f({fix, installed_mod("Acme", "Lib", "1.0.0", {})});
    f.pages.mods.latest_versions.edit() = {{"Jane-Fix", "2.0.0"}, {"Acme-Lib", "1.1.0"}};
    GuiHarness h(ImVec2(1400, 800));
    auto draw = [&] { full_window([&] { f.draw_mods(); }); };
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("local")) << h.text();
    EXPECT_TRUE(h.shows("➡ 1.1.0"));
    EXPECT_FALSE(h.shows("➡ 2.0.0"));
    EXPECT_TRUE(h.shows("📦 Install from file…"));
    // Thunderstore's icon of that name would be another package's.
    bool lib_icon = false;
    for (const auto& key : f.jobs.running_keys) {
        EXPECT_EQ(key.find("Jane-Fix"), std::string::npos) << key;
        lib_icon |= key.find("icon:") == 0 && key.find("Acme-Lib") != std::string::npos;
    }
    EXPECT_TRUE(lib_icon) << "the Thunderstore mod's icon is asked for";

    show_mod_details(f.pages.mods, f.s, f.jobs, fix.mod);
    h.frames(2, draw);
    EXPECT_FALSE(f.jobs.running_keys.count("mods:detail:Jane-Fix")) << "Thunderstore is not asked";
    EXPECT_TRUE(h.shows("Installed from a zip file")) << h.text();
    EXPECT_TRUE(h.shows("A private fix"));
    EXPECT_FALSE(h.shows("Loading details…"));
}

// After "Check for updates" the details of an updatable mod show what the
// newest version changed since the installed one; before it, the installed
// version's changelog; "No changelog." when Thunderstore has none.
TEST(ModsPage, TheChangelogShowsWhatTheUpdateChanges) {
    Fixture f;
    const ModRef tool = new_mod_ref("Acme", "Big_Tool", "1.0.0");
    const InstalledMod& inst = (*f.pages.mods.scan)[0];
    auto before = changelog_request(tool, &inst, {}, "1.0.0");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->version, "1.0.0");
    EXPECT_FALSE(before->installed);
    auto after = changelog_request(tool, &inst, {{"Acme-Big_Tool", "1.2.0"}}, "1.0.0");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->version, "1.2.0");
    EXPECT_EQ(after->installed, std::optional<std::string>("1.0.0"));

    // The job's text: the fake serves the changelog as Thunderstore does.
    testing::FakeThunderstore fake;
    testing::FakePackage p;
    p.namespace_ = "Acme";
    p.name = "Big_Tool";
    for (const char* v : {"1.0.0", "1.2.0"}) {
        testing::FakeVersion fv;
        fv.version_number = v;
        if (std::string(v) == "1.2.0")
            fv.changelog = "# Changelog\n\n## 1.2.0\n- Masks\n\n## 1.1.0\n- Faster\n\n## 1.0.0\n- First\n";
        fv.zip = testing::FakeThunderstore::make_package_zip("Big_Tool", v, {});
        p.versions.push_back(fv);
    }
    fake.add_package(p);
    fake.start();
    TsClient ts = new_http_agent(fake.base_url(), std::nullopt);
    auto shown = fetch_shown_changelog(ts, "Acme", "Big_Tool", "1.2.0", std::string("1.0.0"));
    ASSERT_TRUE(shown.ok()) << shown.error().full();
    EXPECT_EQ(*shown, "## 1.2.0\n- Masks\n\n## 1.1.0\n- Faster");
    auto none = fetch_shown_changelog(ts, "Acme", "Big_Tool", "1.0.0", std::nullopt);
    ASSERT_TRUE(none.ok()) << none.error().full();
    EXPECT_EQ(*none, "");

    GuiHarness h(ImVec2(1400, 800));
    auto draw = [&] { full_window([&] { f.draw_mods(); }); };
    f.pages.mods.latest_versions.edit() = {{"Acme-Big_Tool", "1.2.0"}};
    f.pages.mods.details_mod = tool;
    PackageDetail d;
    d.namespace_ = "Acme";
    d.name = "Big_Tool";
    d.latest_version_number = "1.2.0";
    f.pages.mods.details = d;
    f.pages.mods.versions = std::vector<VersionInfo>{{"1.2.0", "2024-05-01T10:00:00Z", 5}, {"1.0.0", "2024-01-01T10:00:00Z", 9}};
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Changelog – 1.0.0 → 1.2.0")) << h.text();
    EXPECT_TRUE(f.jobs.running_keys.count("mods:changelog:" + after->identity) ||
                f.pages.mods.changelog_for == after->identity);
    apply_mods_changelog_result(f.pages, after->identity, *shown);
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Masks")) << h.text();
    EXPECT_TRUE(h.shows("Faster"));
    EXPECT_FALSE(h.shows("First"));
    apply_mods_changelog_result(f.pages, after->identity, std::string());
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("No changelog."));
}

// A zip dropped on the window, like one picked with "Install from file…",
// goes into the selected profile as a local mod; anything else is refused.
TEST(ModsPage, AZipDroppedOnTheWindowIsInstalledAsALocalMod) {
    testing::TempHome home;
    Profile profile;
    profile.id = "0000abcd";
    profile.name = "Mine";
    profile.path = home.root() / "profile";
    fs::create_directories(profile.path / "BepInEx" / "plugins");
    AppConfig config;
    config.profiles.push_back(profile);
    config.active_profile = profile.id;
    GuiApp app;
    app.state = new_app_state(config);
    app.state.ts = std::make_shared<TsClient>(new_http_agent("http://127.0.0.1:9", std::nullopt));
    const fs::path zip = home.root() / "drop" / "Fix.zip";
    testing::write_zip(zip, {testing::zfile("manifest.json", "\xEF\xBB\xBF{\"name\": \"Fix\", \"version_number\": \"1.0.0\", "
                                                             "\"dependencies\": []}"),
                             testing::zfile("Fix.dll", "MZ")});

    queue_dropped_files(app.state, {home.root() / "notes.txt", zip});
    EXPECT_NE(app.state.error.value_or("").find("notes.txt"), std::string::npos);
    ASSERT_EQ(app.state.pending_actions.size(), 1u);
    apply_pending_actions(app);
    EXPECT_EQ(app.state.page, Page::Mods);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app.jobs.operation && std::chrono::steady_clock::now() < deadline) {
        poll_operation(app.jobs, app.state, app.pages);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(app.jobs.operation);
    EXPECT_NE(app.state.status.value_or("").find("Installed: local-Fix-1.0.0"), std::string::npos)
        << app.state.status.value_or("") << app.state.error.value_or("");
    EXPECT_TRUE(is_local_mod_folder(profile.path / "BepInEx/plugins/local-Fix"));
    EXPECT_TRUE(app.pages.mods.rescan);

    // A zip without a manifest is refused with the reason.
    const fs::path bare = home.root() / "drop" / "Bare.zip";
    testing::write_zip(bare, {testing::zfile("Bare.dll", "MZ")});
    queue_dropped_files(app.state, {bare});
    apply_pending_actions(app);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app.jobs.operation && std::chrono::steady_clock::now() < deadline) {
        poll_operation(app.jobs, app.state, app.pages);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(app.state.error.value_or("").find("The zip has no manifest.json"), std::string::npos)
        << app.state.error.value_or("");
    EXPECT_FALSE(fs::exists(profile.path / "BepInEx/plugins/local-Bare"));
}

// A list filter stands while some row would pass it, and while it is ticked
// (so that it can be cleared when its rows are gone).
TEST(ModsPage, TheListFiltersStandWithRowsToKeepOrWhileTicked) {
    struct Case {
        const char* what;
        bool newer_lib, missing_dependency, updates_ticked, problems_ticked;
        bool updates_box, problems_box;
    };
    for (const Case& c : {Case{"nothing to filter", false, false, false, false, false, false},
                          Case{"an update", true, false, false, false, true, false},
                          Case{"a missing dependency", false, true, false, false, false, true},
                          Case{"both ticked, no rows", false, false, true, true, true, true}}) {
        SCOPED_TRACE(c.what);
        Fixture f(c.missing_dependency
                      ? std::vector<InstalledMod>{installed_mod("Acme", "Big_Tool", "1.0.0", {"Acme-Gone-1.0.0"}),
                                                  installed_mod("Acme", "Lib", "1.0.0", {})}
                      : std::vector<InstalledMod>{installed_mod("Acme", "Big_Tool", "1.0.0", {"Acme-Lib-1.0.0"}),
                                                  installed_mod("Acme", "Lib", "1.0.0", {})});
        if (c.newer_lib) f.pages.mods.latest_versions.edit()["Acme-Lib"] = "2.0.0";
        f.pages.mods.only_updates = c.updates_ticked;
        f.pages.mods.only_problems = c.problems_ticked;
        GuiHarness h(ImVec2(1400, 800));
        h.frames(2, [&] { full_window([&] { f.draw_mods(); }); });
        EXPECT_EQ(h.item("Only with updates").has_value(), c.updates_box) << h.text();
        EXPECT_EQ(h.item("Only with problems").has_value(), c.problems_box) << h.text();
        EXPECT_TRUE(h.item("Check for updates"));
    }
}

// A failed detail fetch and a failed versions fetch each show their error
// inside the panel; what did load stays on it.
TEST(ModsPage, AFailedFetchShowsItsErrorAndKeepsWhatLoaded) {
    Fixture f;
    GuiHarness h(ImVec2(1400, 800));
    auto draw = [&] { full_window([&] { f.draw_mods(); }); };
    std::vector<VersionInfo> versions{{"1.2.0", "2024-05-01T10:00:00Z", 5}, {"1.0.0", "2024-01-01T10:00:00Z", 9}};
    PackageDetail d;
    d.namespace_ = "Acme";
    d.name = "Big_Tool";
    d.download_count = 1234567;
    d.latest_version_number = "1.2.0";

    f.pages.mods.details_mod = new_mod_ref("Acme", "Big_Tool", "1.0.0");
    apply_mods_detail_result(f.pages, "Acme-Big_Tool", Result<PackageDetail>(Error("HTTP 500")), versions);
    f.pages.mods.version_choice = "1.2.0";
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Error: HTTP 500")) << h.text();
    EXPECT_TRUE(h.shows("Mod details"));
    EXPECT_TRUE(h.shows("🌐 Open in the Mod browser"));
    EXPECT_TRUE(h.shows("⬆ Update to 1.2.0")) << "the version picker needs no details";
    EXPECT_TRUE(h.shows("Versions (2)"));

    f.pages.mods.details_mod.reset();
    h.frame(draw);
    ModRef other = new_mod_ref("Acme", "Lib", "1.0.0");
    f.pages.mods.details_mod = other;
    f.pages.mods.details.reset();
    f.pages.mods.details_error.reset();
    f.pages.mods.versions.reset();
    f.pages.mods.versions_error.reset();
    d.name = "Lib";
    apply_mods_detail_result(f.pages, "Acme-Lib", d, Result<std::vector<VersionInfo>>(Error("timed out")));
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("The versions cannot be loaded: timed out")) << h.text();
    EXPECT_TRUE(h.shows("1 234 567")) << "the details that loaded stay";
    EXPECT_TRUE(h.shows("Installed: 1.0.0"));
    EXPECT_TRUE(h.shows("🌐 Open in the Mod browser"));
    EXPECT_FALSE(h.shows("Versions ("));
}

// The toolbar wraps instead of running past the right edge: at the smallest
// window and at the default one, at small and large zooms, every item of it
// (the "Update all" button and the last-check line included) lies inside the
// page and can be clicked.
TEST(ModsPage, TheToolbarWrapsToFitTheWidth) {
    struct Case {
        float width, zoom;
    };
    for (Case c : {Case{720, 1.0f}, Case{720, 1.15f}, Case{720, 2.0f}, Case{1100, 1.15f}, Case{1100, 3.0f},
                   Case{720, 0.5f}, Case{2000, 1.0f}}) {
        SCOPED_TRACE(::testing::Message() << c.width << " px at zoom " << c.zoom);
        Fixture f;
        f.pages.mods.latest_versions.edit()["Acme-Lib"] = "2.0.0";
        f.pages.mods.last_check = std::chrono::steady_clock::now();
        f.pages.mods.filter = "a";  // the clear button too
        f.pages.mods.only_problems = true;
        GuiHarness h(ImVec2(c.width, 600), c.zoom);
        auto draw = [&] { full_window([&] { f.draw_mods(); }); };
        h.frames(3, draw);
        // (The sort box reports no label to the record; it is fitted the same way.)
        for (const char* label : {"##mods-filter", "✖##mods-filter-clear", "Only with updates",
                                  "Only with problems", "Check for updates", "⬆ Update all (1)"}) {
            const RecordedItem* i = test::last_item(label);
            ASSERT_TRUE(i) << label << "\n" << h.text();
            EXPECT_LE(i->max.x, c.width + 0.5f) << "past the right edge: " << label;
        }
        const RecordedItem* update_all = test::last_item("⬆ Update all (1)");
        // The line after it stands on the page too (it is text, not an item).
        EXPECT_TRUE(h.shows("1 can be updated (just now)")) << h.text();
        const RecordedItem* filter = test::last_item("##mods-filter");
        ASSERT_TRUE(filter);
        if (c.width == 2000) EXPECT_NEAR(update_all->min.y, filter->min.y, 1.0f) << "room enough: one line";
        if (c.width == 720 && c.zoom >= 2.0f) EXPECT_GT(update_all->min.y, filter->max.y) << "wrapped below";
    }
}

// Scrolls the list under `at` to its end with one large wheel turn.
void scroll_to_end(GuiHarness& h, ImVec2 at, const GuiHarness::Draw& draw) {
    ImGui::GetIO().MousePos = at;
    h.frame(draw);
    ImGui::GetIO().MouseWheel = -100000.0f;
    h.frame(draw);
    h.frames(2, draw);
}

int drawn_vertices() { return ImGui::GetDrawData()->TotalVtxCount; }

// Long lists draw only the rows in view: a 5,000-row list stays far below
// what 16-bit vertex indices can address, at its top and at its end.
TEST(LongLists, ModsPageDrawsOnlyTheRowsInView) {
    Fixture f(test::many_installed_mods(5000));
    GuiHarness h(ImVec2(1100, 720));
    auto draw = [&] { full_window([&] { f.draw_mods(); }); };
    h.frames(3, draw);
    EXPECT_TRUE(h.shows("Mods: 5000 (0 disabled)"));
    // Sorted by name the list starts with Team0-Mod_0 and ends with Team999-Mod_999.
    EXPECT_TRUE(h.shows("Mod 0"));
    EXPECT_FALSE(h.shows("Mod 999"));
    EXPECT_LT(drawn_vertices(), 20000);
    auto first = h.item("Mod 0");
    ASSERT_TRUE(first);
    scroll_to_end(h, ImVec2(first->min.x + 5, first->min.y + 5), draw);
    EXPECT_TRUE(h.shows("Mod 999")) << "the scroll range covers every row";
    EXPECT_FALSE(h.item("Mod 0"));
    EXPECT_LT(drawn_vertices(), 20000);
}

TEST(LongLists, ModBrowserDrawsOnlyTheRowsInView) {
    Fixture f;
    ListPage listing;
    for (int i = 0; i < 2000; ++i) {
        ListItem it;
        it.namespace_ = fmt::format("Team{}", i);
        it.name = fmt::format("Package_{}", i);
        // Descriptions of one and of two lines: rows differ in height.
        it.description = i % 3 ? "One line" : "First line\nSecond line";
        it.last_updated = "2024-05-01T10:00:00Z";
        listing.items.push_back(std::move(it));
    }
    listing.count = listing.items.size();
    BrowsePageState& b = f.pages.browse;
    reset_browse_page(b, f.profile.id);
    b.list_started = true;
    b.query.page = 1;
    b.list = listing;
    b.filters = std::make_pair(std::vector<Category>{}, std::vector<Section>{});
    b.installed = InstalledMap{};
    GuiHarness h(ImVec2(1400, 800));
    auto draw = [&] { full_window([&] { draw_browse_page(b, f.s, f.jobs); }); };
    h.frames(3, draw);
    EXPECT_TRUE(h.shows("Package_0 –"));
    EXPECT_FALSE(h.shows("Package_1999"));
    EXPECT_LT(drawn_vertices(), 20000);
    // The list begins under the pager's buttons.
    auto pager = h.item("◀ Previous");
    ASSERT_TRUE(pager);
    scroll_to_end(h, ImVec2(pager->min.x + 5, pager->max.y + 40), draw);
    // Every row drawn so far kept its measured height, so the end is exact.
    EXPECT_TRUE(h.shows("Package_1999")) << h.text();
    EXPECT_FALSE(h.shows("Package_0 –"));
    EXPECT_LT(drawn_vertices(), 20000);
}

// The page keeps its rows, their lower-cased texts, the filtered order and
// the totals between frames; each change a user can make must show at once.
TEST(ModsPage, KeptRowsFollowEveryChange) {
    struct Case {
        const char* name;
        std::string filter;
        bool only_updates;
        std::function<void(Fixture&)> before;  // before the first frame
        std::function<void(Fixture&)> change;
        std::vector<std::string> shown_before, shown_after, gone_after;
    };
    auto scan_of = [](Fixture& f) -> std::vector<InstalledMod>& {
        ++f.pages.mods.scan_generation;
        return *f.pages.mods.scan;
    };
    auto lib = [](std::vector<InstalledMod>& scan) -> InstalledMod& { return scan[1]; };
    const std::string none = "No mod matches the filter.";
    std::vector<Case> cases = {
        {"rename", "", false, nullptr, [&](Fixture& f) { lib(scan_of(f)).mod.name = "Zed"; },
         {"Mods: 2 (0 disabled)"}, {"Zed", "⚠ Missing dependency: Lib"}, {}},
        {"disable", "", false, nullptr, [&](Fixture& f) { lib(scan_of(f)).mod.enabled = false; },
         {"Mods: 2 (0 disabled)"}, {"Mods: 2 (1 disabled)", "⚠ Disabled dependency: Lib"}, {"Mods: 2 (0 disabled)"}},
        {"update", "", false, nullptr, [&](Fixture& f) { lib(scan_of(f)).mod.version = "1.4.2"; },
         {"Lib"}, {"1.4.2"}, {}},
        {"rename outside ASCII", "ŐSZ", false, [&](Fixture& f) { lib(*f.pages.mods.scan).mod.name = "Őrző"; },
         [&](Fixture& f) { lib(scan_of(f)).mod.name = "Ősz"; }, {none}, {"Ősz"}, {none}},
        {"description outside ASCII", "ünnep", false,
         [&](Fixture& f) { lib(*f.pages.mods.scan).description = "Karácsony"; },
         [&](Fixture& f) { lib(scan_of(f)).description = "Ünnepi kiadás"; }, {none}, {"Lib"}, {none}},
        {"newer version found", "", true, nullptr,
         [&](Fixture& f) { f.pages.mods.latest_versions.edit()["Acme-Lib"] = "2.0.0"; }, {none}, {"➡ 2.0.0"}, {none}},
        {"held", "", true, [&](Fixture& f) { f.pages.mods.latest_versions.edit()["Acme-Lib"] = "2.0.0"; },
         [&](Fixture& f) { f.pages.mods.held.edit().insert("acme-lib"); }, {"➡ 2.0.0"}, {none}, {"➡ 2.0.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        (*f.pages.mods.scan)[1].description = "Helpers";
        if (c.before) c.before(f);
        f.pages.mods.filter = c.filter;
        f.pages.mods.only_updates = c.only_updates;
        GuiHarness h(ImVec2(1400, 800));
        auto draw = [&] { full_window([&] { f.draw_mods(); }); };
        h.frames(2, draw);
        for (const auto& t : c.shown_before) EXPECT_TRUE(h.shows(t)) << t << "\n" << h.text();
        c.change(f);
        h.frames(2, draw);
        for (const auto& t : c.shown_after) EXPECT_TRUE(h.shows(t)) << t << "\n" << h.text();
        for (const auto& t : c.gone_after) EXPECT_FALSE(h.shows(t)) << t << "\n" << h.text();
    }
}

TEST(ModsPage, RemovalWarnsAboutDependents) {
    Fixture f;
    GuiHarness h(ImVec2(1100, 720));
    auto draw = [&] { full_window([&] { f.draw_mods(); }); };
    h.frames(2, draw);
    f.pages.mods.pending_remove = new_mod_ref("Acme", "Lib", "1.0.0");
    f.pages.mods.remove_dialog_open = true;
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Remove this mod: Lib 1.0.0?"));
    EXPECT_TRUE(h.shows("these mods depend on it: Big Tool."));
}

// The editor's line after "Save" says what the save did: a backup is named
// only when one was written, and a file that holds the text already (written
// so elsewhere meanwhile) is left as it is, which the line says too.
TEST(ConfigEditor, TheSaveLineSaysWhatTheSaveDid) {
    const std::string before = "[General]\r\nLoud = true\r\n", after = "[General]\r\nLoud = false\r\n";
    struct Case {
        const char* what;
        std::optional<std::string> on_disk;  // none: the file is gone
        std::string line;
        size_t backups;
    };
    const std::vector<Case> cases = {
        {"the file as loaded", before, "Saved (a timestamped .bak backup was written next to the file).", 1},
        {"the same text written elsewhere meanwhile", after, "Nothing was written: the file already holds this text.", 0},
        {"the file deleted meanwhile", std::nullopt, "Saved (the file is new: there was nothing to back up).", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        ConfigFileEntry e = f.big_tool_cfg(before);
        ConfigEditorState ed;
        ed.mod_ref = new_mod_ref("Acme", "Big_Tool", "1.0.0");
        load_config_file(ed, e);
        ASSERT_FALSE(ed.error) << *ed.error;
        ed.edited_text = after;
        f.pages.mods.config_files = std::vector<ConfigFileEntry>{e};
        f.pages.mods.config_editor = ed;
        if (c.on_disk) std::ofstream(e.path, std::ios::binary) << *c.on_disk;
        else fs::remove(e.path);
        GuiHarness h;
        auto draw = [&] { full_window([&] { draw_config_editor(f.pages.mods, f.profile); }); };
        h.frames(2, draw);
        h.click("💾 Save", draw);
        h.frames(1, draw);
        EXPECT_TRUE(h.shows(c.line)) << h.text();
        EXPECT_EQ(file_text(e.path), after);
        size_t backups = 0;
        for (const auto& entry : fs::directory_iterator(e.path.parent_path()))
            if (entry.path().filename().string().find(".bak-") != std::string::npos) ++backups;
        EXPECT_EQ(backups, c.backups);
    }
}

// Every writer of a profile's files refuses a Gale profile that may not be
// written, with the same words that say how to allow it, and leaves every
// file as it was; once writing is allowed, the editor saves.
TEST(ReadOnlyGale, EveryWriterOfTheProfilesFilesRefuses) {
    Fixture f;
    ConfigFileEntry e = f.big_tool_cfg("[General]\nLoud = true\n");
    std::ofstream(f.profile.path / "BepInEx/cache.dat") << "cache";
    f.profile.kind = ProfileKind::gale(3, "Crew G");
    f.profile.allow_write = false;
    Link link;
    link.remote = new_remote_config("http://127.0.0.1:9", "owner", "pack");
    link.role = Role::Subscriber;
    f.profile.link = link;
    Snapshot snap;
    snap.id = "20260101-000000";
    snap.path = f.home.root() / "snapshots" / snap.id;
    fs::create_directories(snap.path / "BepInEx/config");
    std::ofstream(snap.path / "BepInEx/config/Acme.Big_Tool.cfg") << "[General]\nLoud = false\n";
    RemoteState state;

    auto tree = [&] {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(f.profile.path))
            if (entry.is_regular_file()) out[entry.path().string()] = file_text(entry.path());
        return out;
    };
    const auto before = tree();
    auto editor_save = [&]() -> Status {
        ConfigEditorState ed;
        ed.mod_ref = new_mod_ref("Acme", "Big_Tool", "1.0.0");
        load_config_file(ed, e);
        ed.edited_text = "[General]\nLoud = false\n";
        save_config_edit(ed, f.profile);
        if (ed.error) return Error(*ed.error);
        return {};
    };
    const std::vector<std::pair<std::string, std::function<Status()>>> writers = {
        {"the config editor's save", editor_save},
        {"an update", [&] { return apply_pack_update(f.profile, state, no_progress(), make_cancel_flag()); }},
        {"a reinstall",
         [&]() -> Status {
             auto r = fetch_pack_for_update(f.profile, no_progress(), make_cancel_flag());
             if (!r.ok()) return std::move(r).error();
             return {};
         }},
        {"a snapshot's restore",
         [&]() -> Status {
             auto r = restore_snapshot(snap.path.parent_path(), f.profile, snap, no_progress(), make_cancel_flag());
             if (!r.ok()) return std::move(r).error();
             return {};
         }},
        {"clearing the BepInEx cache",
         [&]() -> Status {
             auto r = clear_bepinex_cache(f.profile);
             if (!r.ok()) return std::move(r).error();
             return {};
         }},
    };
    for (const auto& [what, write] : writers) {
        SCOPED_TRACE(what);
        Status st = write();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full(), kReadOnlyProfileMessage);
        EXPECT_EQ(tree(), before);
    }
    f.profile.allow_write = true;
    Status saved = editor_save();
    EXPECT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(file_text(e.path), "[General]\nLoud = false\n");
}

TEST(ConfigEditor, UnsavedChangesAskAndEscapeKeepsEditing) {
    Fixture f;
    ConfigFileEntry e = f.big_tool_cfg("[General]\n## Volume\n# Setting type: Boolean\nLoud = true\n");
    ConfigEditorState ed;
    ed.mod_ref = new_mod_ref("Acme", "Big_Tool", "1.0.0");
    load_config_file(ed, e);
    ASSERT_FALSE(ed.error) << *ed.error;
    f.pages.mods.config_files = std::vector<ConfigFileEntry>{e};
    f.pages.mods.config_editor = ed;
    GuiHarness h;
    auto draw = [&] { full_window([&] { draw_config_editor(f.pages.mods, f.profile); }); };
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Config files"));
    EXPECT_TRUE(h.shows("Loud"));

    // Unchanged: Escape closes at once.
    h.press_key(ImGuiKey_Escape, draw);
    h.frame(draw);
    EXPECT_FALSE(f.pages.mods.config_editor);

    // Changed: Escape asks; Escape again is the question's "Keep editing".
    ed.edited_text = ed.saved_text + "Extra = 1\n";
    f.pages.mods.config_editor = ed;
    h.frames(2, draw);
    h.press_key(ImGuiKey_Escape, draw);
    h.frames(2, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    EXPECT_TRUE(f.pages.mods.config_editor->confirm_discard);
    EXPECT_TRUE(h.shows("Discard the changes to this config file?"));
    h.press_key(ImGuiKey_Escape, draw);
    h.frames(2, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    EXPECT_FALSE(f.pages.mods.config_editor->confirm_discard);
    EXPECT_EQ(f.pages.mods.config_editor->edited_text, ed.edited_text);
    // Asked again, "Keep editing" does the same.
    h.press_key(ImGuiKey_Escape, draw);
    h.frames(2, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    EXPECT_TRUE(h.shows("Discard the changes to this config file?"));
    h.click("Keep editing", draw);
    h.frames(2, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    EXPECT_FALSE(f.pages.mods.config_editor->confirm_discard);
    EXPECT_EQ(f.pages.mods.config_editor->edited_text, ed.edited_text);
    // Changing the text back to the saved one closes without asking.
    f.pages.mods.config_editor->edited_text = f.pages.mods.config_editor->saved_text;
    h.click("Cancel", draw);
    h.frame(draw);
    EXPECT_FALSE(f.pages.mods.config_editor);
    // The file was never touched.
    std::ifstream in(e.path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, ed.saved_text);
}

// Two files of one mod: a tab opens its file in the open editor; with edits
// made, a tab and "Reload" ask first, and the answer decides what happens.
TEST(ConfigEditor, FileTabsAndReloadKeepTheEditorAndAskBeforeDroppingEdits) {
    Fixture f;
    ConfigFileEntry a = f.config_file("Acme.Big_Tool.cfg", "[General]\nLoud = true\n");
    ConfigFileEntry b = f.config_file("Acme.Big_Tool.Extra.cfg", "[Extra]\nQuiet = false\n");
    f.open_editor({a, b});
    GuiHarness h;
    auto draw = [&] { f.draw_editor(); };
    h.frames(3, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    ASSERT_EQ(f.editor().path, a.path.string());
    ASSERT_TRUE(h.item(b.display_path)) << h.text();

    // No edits: the tab opens the second file and the dialog never closes.
    test::click_last(h, b.display_path + "##file1", draw);
    EXPECT_TRUE(a_popup_is_open()) << "the tab asked the dialog to close";
    h.frames(2, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    EXPECT_EQ(f.editor().path, b.path.string());
    EXPECT_EQ(f.pages.mods.config_file_index, std::optional<size_t>(1));
    EXPECT_FALSE(f.editor().confirm_discard);
    EXPECT_TRUE(h.shows("Quiet")) << h.text();
    EXPECT_TRUE(a_popup_is_open());

    struct Case {
        const char* what;
        std::function<void()> press;
        bool discard;
        std::string path_after;
        std::string text_after;
    };
    const std::string edited = file_text(b.path) + "Extra = 1\n";
    std::vector<Case> cases = {
        {"tab, keep editing", [&] { test::click_last(h, a.display_path + "##file0", draw); }, false, b.path.string(),
         edited},
        {"tab, discard", [&] { test::click_last(h, a.display_path + "##file0", draw); }, true, a.path.string(),
         file_text(a.path)},
        {"reload, keep editing", [&] { h.click("Reload", draw); }, false, b.path.string(), edited},
        {"reload, discard", [&] { h.click("Reload", draw); }, true, b.path.string(), "[Extra]\nQuiet = true\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.pages.mods.config_editor.reset();
        h.frame(draw);
        f.open_editor({a, b});
        load_config_file(f.editor(), b);
        f.pages.mods.config_file_index = 1;
        f.editor().edited_text = edited;
        h.frames(3, draw);
        // The file changed on disk meanwhile: only a reload reads the change.
        std::ofstream(b.path) << "[Extra]\nQuiet = true\n";
        c.press();
        h.frames(2, draw);
        ASSERT_TRUE(f.pages.mods.config_editor);
        ASSERT_TRUE(f.editor().confirm_discard) << "the edits were dropped without asking";
        EXPECT_TRUE(h.shows("Discard the changes to this config file?"));
        EXPECT_EQ(f.editor().edited_text, edited);
        h.click(c.discard ? "Discard" : "Keep editing", draw);
        h.frames(2, draw);
        ASSERT_TRUE(f.pages.mods.config_editor) << "the answer closed the editor";
        EXPECT_FALSE(f.editor().confirm_discard);
        EXPECT_EQ(f.editor().path, c.path_after);
        EXPECT_EQ(f.editor().edited_text, c.text_after);
        EXPECT_TRUE(h.shows("Config files")) << h.text();
        std::ofstream(b.path) << "[Extra]\nQuiet = false\n";
    }
    // Discard after a close request still closes.
    f.editor().edited_text += "More = 2\n";
    h.click("Cancel", draw);
    h.frames(2, draw);
    h.click("Discard", draw);
    h.frame(draw);
    EXPECT_FALSE(f.pages.mods.config_editor);
}

// The window draws only while it is asked to, and the toolkit hides a modal
// on the frame it opens: after each click, key and answer the editor (or its
// question) is in sight by the time the window stops drawing, with no input
// after it, also when one modal takes the place of another.
TEST(ConfigEditor, EachStepLeavesTheEditorOrItsQuestionInSight) {
    Fixture f;
    ConfigFileEntry a = f.config_file("Acme.Big_Tool.cfg", "[General]\nLoud = true\n");
    ConfigFileEntry b = f.config_file("Acme.Big_Tool.Extra.cfg", "[Extra]\nQuiet = false\n");
    GuiHarness h;
    auto draw = [&] { f.draw_editor(); };
    const std::string editor = "vorda-config-editor", question = "vorda-config-discard";
    auto tab = [&](const ConfigFileEntry& e, size_t i) {
        return [&h, &draw, label = e.display_path + "##file" + std::to_string(i)] { test::click_last(h, label, draw); };
    };
    struct Step {
        std::function<void()> act;
        std::string shown;
        std::string path_after;
    };
    struct Case {
        const char* what;
        bool edited;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a tab", false, {{tab(a, 0), editor, a.path.string()}}},
        {"a tab with edits, keep editing",
         true,
         {{tab(a, 0), question, b.path.string()}, {[&] { h.click("Keep editing", draw); }, editor, b.path.string()}}},
        {"a tab with edits, discard",
         true,
         {{tab(a, 0), question, b.path.string()}, {[&] { h.click("Discard", draw); }, editor, a.path.string()}}},
        {"Escape with edits, keep editing",
         true,
         {{[&] { h.press_key(ImGuiKey_Escape, draw); }, question, b.path.string()},
          {[&] { h.click("Keep editing", draw); }, editor, b.path.string()}}},
        {"Reload with edits, keep editing",
         true,
         {{[&] { h.click("Reload", draw); }, question, b.path.string()},
          {[&] { h.click("Keep editing", draw); }, editor, b.path.string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.pages.mods.config_editor.reset();
        h.frames(2, draw);
        f.open_editor({a, b});
        h.frames(3, draw);
        test::click_last(h, b.display_path + "##file1", draw);
        h.frames(30, draw);
        ASSERT_TRUE(f.pages.mods.config_editor);
        ASSERT_EQ(f.editor().path, b.path.string());
        if (c.edited) f.editor().edited_text += "Extra = 1\n";
        h.frames(2, draw);
        ASSERT_TRUE(top_modal_in_sight(editor));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "step " << i + 1);
            c.steps[i].act();
            draw_as_the_window_does(h, draw);
            ASSERT_TRUE(f.pages.mods.config_editor);
            EXPECT_TRUE(top_modal_in_sight(c.steps[i].shown)) << h.text();
            EXPECT_EQ(f.editor().path, c.steps[i].path_after);
        }
    }
}

// An error stays on the editor until a file is loaded again: a reload that
// reads the file (here changed on disk meanwhile) takes the new text and
// leaves the error of the failed reformat shown.
TEST(ConfigEditor, ReloadKeepsAnEarlierError) {
    Fixture f;
    ConfigFileEntry e = f.config_file("big_tool.json", "{\"volume\": ");
    e.kind = ConfigFileKind::Json;
    f.open_editor({e});
    GuiHarness h;
    auto draw = [&] { f.draw_editor(); };
    h.frames(3, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    h.click("Format JSON", draw);
    h.frame(draw);
    ASSERT_TRUE(f.editor().error) << "the broken JSON was reformatted";
    const std::string error = *f.editor().error;
    EXPECT_TRUE(h.shows(error)) << h.text();

    std::ofstream(e.path) << "{\"volume\": 3}";
    h.click("Reload", draw);
    h.frame(draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    EXPECT_FALSE(f.editor().confirm_discard);
    EXPECT_EQ(f.editor().edited_text, "{\"volume\": 3}");
    EXPECT_EQ(f.editor().error, error);
    EXPECT_TRUE(h.shows(error)) << h.text();
}

// Escape while typing in a field leaves the field, keeps what was typed and
// the editor open; the next Escape is the editor's and asks about the edits.
TEST(ConfigEditor, EscapeInAnActiveFieldKeepsTheEditorAndTheEdits) {
    struct Case {
        const char* what;
        bool raw;
    };
    for (const Case& c : {Case{"raw text", true}, Case{"form field", false}}) {
        SCOPED_TRACE(c.what);
        Fixture f;
        ConfigFileEntry e = f.big_tool_cfg("[General]\n## Name\nGreeting = hi\n");
        f.open_editor({e});
        f.editor().raw_view = c.raw;
        GuiHarness h;
        auto draw = [&] { f.draw_editor(); };
        h.frames(3, draw);
        ASSERT_TRUE(f.pages.mods.config_editor);
        if (c.raw) {
            auto anchor = h.item("Raw text");
            ASSERT_TRUE(anchor) << h.text();
            h.click_at(ImVec2(anchor->min.x, anchor->max.y + 80), draw);
        } else {
            const RecordedItem* input = test::last_item("##cfg-setting2");
            ASSERT_TRUE(input) << h.text();
            h.click_at(ImVec2((input->min.x + input->max.x) / 2, (input->min.y + input->max.y) / 2), draw);
        }
        ImGui::GetIO().AddInputCharacter('x');
        h.frames(2, draw);
        ASSERT_TRUE(f.pages.mods.config_editor);
        const std::string typed = f.editor().edited_text;
        ASSERT_NE(typed, f.editor().saved_text) << "nothing was typed";

        h.press_key(ImGuiKey_Escape, draw);
        h.frames(2, draw);
        ASSERT_TRUE(f.pages.mods.config_editor) << "Escape in the field closed the editor";
        EXPECT_FALSE(f.editor().confirm_discard);
        EXPECT_EQ(f.editor().edited_text, typed);
        EXPECT_TRUE(a_popup_is_open());

        h.press_key(ImGuiKey_Escape, draw);
        h.frames(2, draw);
        ASSERT_TRUE(f.pages.mods.config_editor);
        EXPECT_TRUE(f.editor().confirm_discard);
        EXPECT_EQ(f.editor().edited_text, typed);
        EXPECT_EQ(file_text(e.path), "[General]\n## Name\nGreeting = hi\n");
    }
}

// The raw view is a code editor's field: Tab is typed into the text, and the
// file's CRLF line ends stay in it.
TEST(ConfigEditor, RawViewTakesTabIntoTheText) {
    Fixture f;
    ConfigFileEntry e = f.big_tool_cfg("[General]\r\nLoud = true\r\n");
    f.pages.mods.config_files = std::vector<ConfigFileEntry>{e};
    ConfigEditorState ed;
    ed.mod_ref = new_mod_ref("Acme", "Big_Tool", "1.0.0");
    f.pages.mods.config_editor = ed;
    GuiHarness h;
    auto draw = [&] { full_window([&] { draw_config_editor(f.pages.mods, f.profile); }); };
    h.frames(2, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    EXPECT_EQ(f.pages.mods.config_editor->path, e.path.string()) << "the first frame opens the mod's first file";
    h.frames(4, draw);
    auto raw = h.item("Raw text");
    ASSERT_TRUE(raw);
    h.click("Raw text", draw);
    h.frames(2, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    ASSERT_TRUE(f.pages.mods.config_editor->raw_view) << h.text();
    // The field starts a little below the toolbar; click into it and type.
    h.click_at(ImVec2(raw->min.x, raw->max.y + 80), draw);
    h.frame(draw);
    // The key, as a keyboard gives it: newer Dear ImGui takes a tab only
    // from the key, never from the typed characters.
    h.press_key(ImGuiKey_Tab, draw);
    h.frames(2, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    const std::string& text = f.pages.mods.config_editor->edited_text;
    EXPECT_NE(text.find('\t'), std::string::npos) << text;
    EXPECT_NE(text, f.pages.mods.config_editor->saved_text);
    std::string without_tab = text;
    without_tab.erase(without_tab.find('\t'), 1);
    EXPECT_EQ(without_tab, "[General]\r\nLoud = true\r\n");
}

// A file BepInEx wrote on Windows: a setting changed in the form and saved
// changes that line only; the CRLF line ends and the missing final line end
// stay.
TEST(ConfigEditor, SavingAFormEditKeepsTheFilesOtherBytes) {
    Fixture f;
    const std::string before =
        "## Settings file was created by plugin Big Tool v1.0.0\r\n## Plugin GUID: acme.bigtool\r\n\r\n"
        "[General]\r\n\r\n## Volume\r\n# Setting type: Boolean\r\n# Default value: true\r\nLoud = true\r\n\r\n"
        "Name = x";
    ConfigFileEntry e = f.big_tool_cfg(before);
    f.pages.mods.config_files = std::vector<ConfigFileEntry>{e};
    ConfigEditorState ed;
    ed.mod_ref = new_mod_ref("Acme", "Big_Tool", "1.0.0");
    f.pages.mods.config_editor = ed;
    GuiHarness h;
    auto draw = [&] { full_window([&] { draw_config_editor(f.pages.mods, f.profile); }); };
    h.frames(4, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    EXPECT_TRUE(h.shows("Volume"));
    EXPECT_FALSE(h.shows("Plugin GUID")) << "the header is no setting's help";
    // The last setting's field: a letter typed at the end of its value.
    auto field = h.item_with_id("##cfg-setting10");
    ASSERT_TRUE(field) << h.text();
    h.click_at(ImVec2((field->min.x + field->max.x) / 2, (field->min.y + field->max.y) / 2), draw);
    ImGui::GetIO().AddInputCharacter('y');
    h.frames(2, draw);
    ASSERT_TRUE(f.pages.mods.config_editor);
    EXPECT_NE(f.pages.mods.config_editor->edited_text, before);
    h.click("💾 Save", draw);
    h.frames(2, draw);
    std::string after = before;
    after.replace(after.find("Name = x"), 8, "Name = xy");
    std::ifstream in(e.path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, after);
}

TEST(InstallConfirmation, EscapeInstallsNothing) {
    Fixture f;
    BrowsePageState& b = f.pages.browse;
    b.profile_key = f.profile.id;
    InstallPreview pv;
    pv.profile_id = f.profile.id;
    pv.requested = new_mod_ref("Acme", "Big_Tool", "1.2.0");
    pv.plan.packages = {new_mod_ref("Acme", "Lib", "1.0.0"), pv.requested};
    pv.plan.missing = {"Gone-Dep-1.0.0"};
    b.install_preview = pv;
    b.install_confirm_open = true;
    GuiHarness h;
    auto draw = [&] { full_window([&] { draw_install_confirmation(b, f.s, f.jobs, f.profile); }); };
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Install: Acme-Big_Tool-1.2.0"));
    EXPECT_TRUE(h.shows("2 to install, 1 not found"));
    EXPECT_TRUE(h.shows("Without the missing dependencies the mod may not work."));
    h.press_key(ImGuiKey_Escape, draw);
    h.frame(draw);
    EXPECT_FALSE(b.install_preview);
    EXPECT_FALSE(b.install_confirm_open);
    EXPECT_FALSE(f.jobs.operation);

    // A plan made for another profile is dropped without being shown.
    pv.profile_id = "ffffffff";
    b.install_preview = pv;
    b.install_confirm_open = true;
    h.frame(draw);
    EXPECT_FALSE(b.install_preview);
    EXPECT_FALSE(f.jobs.operation);

    // The press on "Install" is not taken for a click outside the window:
    // the button starts the install operation with the plan.
    pv.profile_id = f.profile.id;
    b.install_preview = pv;
    b.install_confirm_open = true;
    h.frames(2, draw);
    h.click("Install", draw);
    h.frame(draw);
    EXPECT_FALSE(b.install_preview);
    EXPECT_TRUE(f.jobs.operation) << h.text();
}

// The loader's folder carries no version; the resolution is given the one
// the profile records, so the plan's already-installed line names it.
TEST(InstallConfirmation, ThePlanNamesTheLoaderVersionTheProfileRecords) {
    Fixture f;
    testing::FakeThunderstore ts;
    ts.start();
    ts.add_simple("BepInEx", "BepInExPack", "5.4.2100");
    ts.add_simple("Acme", "New_Tool", "1.0.0", {"BepInEx-BepInExPack-5.4.2100"});
    auto client = std::make_shared<TsClient>(new_http_agent(ts.base_url(), std::nullopt));
    fs::create_directories(f.profile.path / "BepInEx" / "core");
    std::ofstream(f.profile.path / "BepInEx" / "core" / "BepInEx.dll") << "core";
    Profile profile = f.profile;
    profile.bepinex_pack = "5.4.2100";
    ASSERT_TRUE(start_op_install_resolved(f.jobs, "Install", client, profile, new_mod_ref("Acme", "New_Tool", "1.0.0")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!f.pages.browse.install_preview && std::chrono::steady_clock::now() < deadline) {
        poll_operation(f.jobs, f.s, f.pages);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(f.pages.browse.install_preview) << (f.s.log.empty() ? "" : f.s.log.back());
    const Resolution& plan = f.pages.browse.install_preview->plan;
    EXPECT_EQ(plan.installed, (std::vector<std::string>{"BepInEx-BepInExPack-5.4.2100"}));
    ASSERT_EQ(plan.packages.size(), 1u);
    EXPECT_EQ(plan.packages[0].full_name(), "Acme-New_Tool-1.0.0");
}

// The folders the other programs report as unreadable: the page shows why
// instead of an empty list.
TEST(ModsPage, UnreadableProfileFolderShowsTheErrorNotAnEmptyList) {
    Fixture f(std::vector<InstalledMod>{});
    GuiHarness h(ImVec2(1400, 800));
    auto draw = [&] { full_window([&] { f.draw_mods(); }); };
    const fs::path folder = f.profile.path;
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string cause;
    } cases[] = {
        {"missing", [&] {}, "No such file or directory"},
        {"unreadable (a link to itself)", [&] { fs::create_symlink(folder, folder); }, "Too many levels of symbolic links"},
        {"a file in its place", [&] { vorda::testing::write_text(folder, "x"); }, "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        c.make();
        apply_mods_scan_result(f.s, f.pages, f.profile.id, scan_installed_mods(folder));
        h.frames(2, draw);
        EXPECT_TRUE(h.shows("The profile folder cannot be read: Cannot read: " + folder.string())) << h.text();
        EXPECT_TRUE(h.shows(c.cause)) << h.text();
        EXPECT_FALSE(h.shows("This profile has no mods.")) << h.text();
    }
}

TEST(ModResults, HandlersDropStaleAndReport) {
    Fixture f;
    // A scan for another profile changes nothing, not even the counter.
    apply_mods_scan_result(f.s, f.pages, "ffffffff", std::vector<InstalledMod>{});
    EXPECT_EQ(f.pages.mods.scan_generation, 0u);
    apply_mods_scan_result(f.s, f.pages, f.profile.id, Result<std::vector<InstalledMod>>(Error("boom")));
    EXPECT_EQ(f.pages.mods.scan_generation, 1u);
    EXPECT_FALSE(f.pages.mods.scan);
    EXPECT_EQ(f.pages.mods.scan_error, "boom");

    // Update check: log lines always, outcome only for the shown profile.
    UpdateCheckResult r;
    r.updates = {{new_mod_ref("Acme", "Lib", "1.0.0"), "1.1.0"}};
    r.errors = {"x"};
    apply_mod_update_check(f.pages, f.s, "ffffffff", r, {"line"});
    EXPECT_TRUE(f.pages.mods.latest_versions.get().empty());
    EXPECT_EQ(f.s.log.back(), "line");
    UpdateCheckResult r2;
    r2.updates = r.updates;
    r2.errors = r.errors;
    apply_mod_update_check(f.pages, f.s, f.profile.id, std::move(r2), {});
    EXPECT_EQ(f.pages.mods.latest_versions.get().at("Acme-Lib"), "1.1.0");
    EXPECT_EQ(f.pages.mods.check_failed, 1u);
    EXPECT_EQ(f.s.log.back(), "Check for updates: 1 can be updated, 1 mods cannot be checked");

    // Toggle with the dependents warning after the full stop.
    apply_toggle_mod_result(f.s, f.pages, "Lib", false, " ⚠ Warning: these mods depend on it: Big_Tool.", std::nullopt);
    EXPECT_EQ(f.s.status, "Lib disabled. ⚠ Warning: these mods depend on it: Big_Tool.");
    EXPECT_TRUE(f.pages.mods.rescan);

    // Update all: partial success is a status, total failure an error.
    UpdateAllOutcome all{f.profile.id, {{new_mod_ref("A", "B", "1"), "2"}}, Error("C: x; D: y")};
    apply_update_all_result(f.s, f.pages, std::move(all));
    EXPECT_EQ(f.s.status, "1 mod(s) updated; some failed: C: x; D: y");
    apply_update_all_result(f.s, f.pages, UpdateAllOutcome{f.profile.id, {}, Error("C: x")});
    EXPECT_EQ(f.s.error, "C: x");

    // Icons: a failure is remembered with its time, a success forgets it.
    auto now = std::chrono::steady_clock::now();
    apply_icon_result(f.s, "https://gcdn.thunderstore.io/i.png", Result<fs::path>(Error("404")), now);
    EXPECT_TRUE(std::holds_alternative<IconFailed>(f.s.icon_states.at("https://gcdn.thunderstore.io/i.png")));
    {
        std::lock_guard lock(icon_failures().mutex);
        EXPECT_EQ(icon_failures().at.at("https://gcdn.thunderstore.io/i.png"), now);
    }
    apply_icon_result(f.s, "https://gcdn.thunderstore.io/i.png", fs::path("/tmp/i.png"), now);
    std::lock_guard lock(icon_failures().mutex);
    EXPECT_FALSE(icon_failures().at.count("https://gcdn.thunderstore.io/i.png"));
}

// The icon loader asks for visible Thunderstore icons only, once, and tries
// a failed one again only a whole minute after the failure.
TEST(IconLoader, VisibleIconsOnlyOnceAndAFailureAfterAMinute) {
    Fixture f;
    const std::string ts_icon = "https://gcdn.thunderstore.io/live/repository/icons/Acme-Lib-1.0.0.png";
    const std::string other = "https://example.com/icon.png";
    // The job threads read the clock too: the stopped time is shared, atomic.
    MonotonicTime t0 = monotonic_now();
    auto offset = std::make_shared<std::atomic<int64_t>>(0);
    set_clock_seam_for_testing(
        ClockSeam{{}, [t0, offset] { return t0 + std::chrono::seconds(offset->load()); }, {}});
    GuiHarness h(ImVec2(800, 600));
    auto draw_at = [&](const std::string& url, float y) {
        h.frame([&] {
            full_window([&] {
                ImGui::SetCursorPosY(y);
                draw_mod_icon(f.s, f.jobs, url, 36);
            });
        });
    };
    auto started = [&](const std::string& url) { return f.jobs.running_keys.count("icon:" + url) > 0; };

    // Below the window's bottom: nothing is stored or started.
    draw_at(ts_icon, 5000);
    EXPECT_FALSE(f.s.icon_states.count(ts_icon));
    draw_at("", 10);
    EXPECT_TRUE(f.s.icon_states.empty());

    // Another host: logged once, then only the grey square.
    size_t log_before = f.s.log.size();
    draw_at(other, 10);
    draw_at(other, 10);
    EXPECT_TRUE(std::holds_alternative<IconFailed>(f.s.icon_states.at(other)));
    ASSERT_EQ(f.s.log.size(), log_before + 1);
    EXPECT_EQ(f.s.log.back(), "Skipped the icon (not a Thunderstore address): " + other);
    EXPECT_FALSE(started(other));

    // A failed download: not again at 59 s, again at 60 s; shown at 59 s it
    // asks for a frame at 60 s, so the retry comes with nobody at the machine.
    apply_icon_result(f.s, ts_icon, Result<fs::path>(Error("404")), t0);
    offset->store(59);
    (void)take_frame_time_request();
    draw_at(ts_icon, 10);
    EXPECT_TRUE(std::holds_alternative<IconFailed>(f.s.icon_states.at(ts_icon)));
    EXPECT_FALSE(started(ts_icon));
    EXPECT_EQ(take_frame_time_request(), t0 + std::chrono::seconds(60));
    offset->store(60);
    draw_at(ts_icon, 10);
    EXPECT_TRUE(std::holds_alternative<IconLoading>(f.s.icon_states.at(ts_icon)));
    EXPECT_TRUE(started(ts_icon));
    EXPECT_FALSE(take_frame_time_request()) << "nothing left to wait for";
    set_clock_seam_for_testing(ClockSeam{});
}

// The categories are stored by their lower-cased names as they arrive (the
// drawer lists them in that order); the sections keep the server's order.
TEST(BrowseResults, CategoriesAreSortedWhenTheyArrive) {
    PageStates pages;
    pages.browse.filters_loading = true;
    RawFilters f;
    f.package_categories = {{"7", "Suits", "suits"}, {"2", "audio", "audio"}, {"5", "Émotes", "emotes"},
                            {"3", "Emotes", "emotes-2"}, {"4", "AUDIO", "audio-2"}};
    f.sections = {{"u2", "Zeta", "zeta"}, {"u1", "Alpha", "alpha"}};
    apply_browse_filters_result(pages, f);
    EXPECT_FALSE(pages.browse.filters_loading);
    ASSERT_TRUE(pages.browse.filters);
    std::vector<std::string> ids;
    for (const Category& c : pages.browse.filters->first) ids.push_back(c.id);
    // Equal lower-cased names keep the server's order; "é" sorts after the ASCII letters.
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "4", "3", "7", "5"}));
    std::vector<std::string> sections;
    for (const Section& x : pages.browse.filters->second) sections.push_back(x.uuid);
    EXPECT_EQ(sections, (std::vector<std::string>{"u2", "u1"}));
}

TEST(BrowseResults, StaleResultsAreIgnored) {
    Fixture f;
    BrowsePageState& b = f.pages.browse;
    b.list_request = 2;
    b.list_loading = true;
    apply_browse_list_result(f.pages, 1, ListPage{});
    EXPECT_TRUE(b.list_loading);
    EXPECT_FALSE(b.list);
    apply_browse_list_result(f.pages, 2, Result<ListPage>(Error("down")));
    EXPECT_FALSE(b.list_loading);
    EXPECT_EQ(b.list_error, "down");
    apply_browse_prefetch_result(f.pages, 1, 3, ListPage{});
    EXPECT_TRUE(b.prefetched.empty());
    apply_browse_prefetch_result(f.pages, 2, 3, ListPage{});
    EXPECT_EQ(b.prefetched.count(3), 1u);

    b.selected = std::make_pair(std::string("A"), std::string("B"));
    apply_browse_detail_result(f.pages, "A-C", PackageDetail{});
    EXPECT_FALSE(b.detail);
    apply_browse_detail_result(f.pages, "A-B", Result<PackageDetail>(Error("first")));
    apply_browse_versions_result(f.pages, "A-B", Result<std::vector<VersionInfo>>(Error("second")));
    EXPECT_EQ(b.detail_error, "first");
    ASSERT_TRUE(b.versions);
    EXPECT_TRUE(b.versions->empty());

    // Two entries with a pack version: the later one is stored and saved.
    InstallOutcomeReport rep;
    rep.profile_id = f.profile.id;
    rep.requested = new_mod_ref("BepInEx", "BepInExPack", "5.4.2101");
    rep.planned = {rep.requested, rep.requested};
    rep.entries.resize(2);
    rep.entries[0].pack_version = "5.4.2100";
    rep.entries[1].pack_version = "5.4.2101";
    apply_install_result(f.s, f.pages, std::move(rep));
    EXPECT_EQ(f.s.config.profiles[0].bepinex_pack, "5.4.2101");
    EXPECT_TRUE(b.installed_stale);
    EXPECT_EQ(f.s.status, "Installed: BepInEx-BepInExPack-5.4.2101 and 1 dependencies");
    EXPECT_TRUE(fs::exists(f.home.root() / "vorda" / "config.json"));
}

}  // namespace
}  // namespace vorda
