// The Mod browser's rules: installed state, shown rows, delayed search,
// read-ahead, widths and the install plan and result texts.
#include <gtest/gtest.h>

#include "gui/browse/browse_logic.hpp"

namespace vorda {
namespace {

using namespace std::chrono_literals;

InstalledMod inst(std::string ns, std::string name, std::string v, bool enabled = true) {
    InstalledMod m;
    m.mod = new_mod_ref(ns, name, v);
    m.mod.enabled = enabled;
    return m;
}

// The version is given only inside the icon address: item("Acme", "Old", "1.1.0") ends in
// "Acme-Old-1.1.0.png". The update check has to take the listed version from there.
ListItem item(std::string ns, std::string name, std::string icon_version) {
    ListItem i;
    i.namespace_ = ns;
    i.name = name;
    i.icon_url = "https://gcdn.thunderstore.io/live/repository/icons/" + ns + "-" + name + "-" + icon_version + ".png";
    return i;
}

TEST(BrowseLogic, InstalledStateAndVersions) {
    // Keys are the lower-cased "namespace-name", so the two spellings of Acme-Tool share one entry
    // and the later one wins, with its version and its disabled state. Three mods therefore give
    // two keys.
    auto map = installed_state_map({inst("BepInEx", "BepInExPack", "?"), inst("Acme", "Tool", "1.0.0"),
                                    inst("acme", "TOOL", "2.0.0", false)});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.count("bepinex-bepinexpack"));
    EXPECT_EQ(map["acme-tool"].version, "2.0.0");
    EXPECT_FALSE(map["acme-tool"].enabled);

    std::optional<InstalledMap> installed = map;
    Profile p;
    EXPECT_EQ(installed_version_of(installed, p, "BepInEx-BepInExPack"), "?");
    // The profile's own pack version takes the place of the "?" recorded for the installed mod.
    p.bepinex_pack = "5.4.2100";
    EXPECT_EQ(installed_version_of(installed, p, "BepInEx-BepInExPack"), "5.4.2100");
    // Only the exact spelling gets the pack version; the lower-case one still finds the map entry
    // and returns its "?". For other packages, as in the next check, case makes no difference.
    EXPECT_EQ(installed_version_of(installed, p, "bepinex-bepinexpack"), "?");
    EXPECT_EQ(installed_version_of(installed, p, "ACME-Tool"), "2.0.0");
    EXPECT_EQ(installed_version_of(installed, p, "Nope-Nope"), std::nullopt);
    // Without a map the answer is nullopt, just as for a package the map does not hold.
    EXPECT_EQ(installed_version_of(std::nullopt, p, "ACME-Tool"), std::nullopt);
}

TEST(BrowseLogic, RowsShownBySelection) {
    Profile p;
    // Old is installed at 1.0.0 and listed at 1.1.0, Cur is at the listed 2.0.0, and New is not
    // installed. That gives one row for each outcome: updatable, only installed, and neither.
    std::optional<InstalledMap> installed = installed_state_map({inst("Acme", "Old", "1.0.0"), inst("Acme", "Cur", "2.0.0")});
    std::vector<ListItem> items = {item("Acme", "Old", "1.1.0"), item("Acme", "Cur", "2.0.0"),
                                   item("Acme", "New", "1.0.0")};
    ListItem noversion = items[0];
    // This icon address carries no version, so there is nothing to compare with the installed
    // 1.0.0 and the row is not offered as updatable.
    noversion.icon_url = "https://gcdn.thunderstore.io/other.png";
    struct Case {
        BrowseShow show;
        std::vector<bool> shown;
    } cases[] = {
        {BrowseShow::All, {true, true, true}},
        {BrowseShow::Installed, {true, true, false}},
        {BrowseShow::Updatable, {true, false, false}},
    };
    for (const auto& c : cases)
        for (size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(browse_row_visible(c.show, installed, p, items[i], items), c.shown[i]) << i;
    std::vector<ListItem> odd = {noversion};
    EXPECT_FALSE(browse_row_visible(BrowseShow::Updatable, installed, p, noversion, odd));
    EXPECT_TRUE(is_newer_semantic_version("1.0.1", "1.0.0"));
    // "1.0" lacks the third number and does not count as newer, even though 1.0 would beat 0.9
    // part by part. The next check has a release rank above its own release candidate.
    EXPECT_FALSE(is_newer_semantic_version("1.0", "0.9.0"));
    EXPECT_TRUE(is_newer_semantic_version("1.0.0", "1.0.0-rc.1"));
}

TEST(BrowseLogic, PagesAndWidths) {
    struct P {
        uint64_t total, pages;
    } pages[] = {{0, 1}, {1, 1}, {20, 1}, {21, 2}, {20000, 1000}};
    for (const auto& c : pages) EXPECT_EQ(browse_page_count(c.total), c.pages) << c.total;
    struct W {
        float w;
        std::optional<float> l;
    } widths[] = {{639, std::nullopt}, {640, 320}, {1000, 500}, {5000, 2500}};
    for (const auto& c : widths) EXPECT_EQ(browse_list_width(c.w), c.l) << c.w;
}

TEST(BrowseLogic, SearchIsSubmittedAfterTheDelay) {
    // The step function gets the time as an argument, so the test moves a made-up clock and never
    // sleeps.
    auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    std::optional<std::chrono::steady_clock::time_point> edited = t0;
    std::string q;
    // The delay is 400 ms: after 150 ms the remaining 250 ms are returned as the time to repaint,
    // and the edit stays pending.
    auto r = search_delay_step(t0 + 150ms, edited, " abc ", q);
    EXPECT_FALSE(r.submit);
    EXPECT_EQ(r.repaint_after, 250ms);
    EXPECT_TRUE(edited);
    // Exactly 400 ms is enough. Submitting stores the trimmed text in q and clears the pending
    // edit, so later frames do not send it again.
    r = search_delay_step(t0 + 400ms, edited, " abc ", q);
    EXPECT_TRUE(r.submit);
    EXPECT_EQ(q, "abc");
    EXPECT_FALSE(edited);
    // Nothing pending: nothing happens.
    r = search_delay_step(t0 + 900ms, edited, "other", q);
    EXPECT_FALSE(r.submit);
    EXPECT_FALSE(r.repaint_after);
    // The same text again (or only spaces around it) requests nothing.
    edited = t0;
    // The delay has long passed, but the trimmed text equals the "abc" already in q.
    r = search_delay_step(t0 + 1s, edited, "abc  ", q);
    EXPECT_FALSE(r.submit);
    // Only spaces submit the empty query.
    edited = t0;
    // The trimmed text is empty and differs from the stored "abc", so it is submitted as a new
    // query.
    r = search_delay_step(t0 + 1s, edited, "   ", q);
    EXPECT_TRUE(r.submit);
    EXPECT_EQ(q, "");
}

TEST(BrowseLogic, ReadAheadPages) {
    std::map<uint32_t, int> store;
    // Page 0 is treated as page 1, so both calls ask for the three pages after the first.
    EXPECT_EQ(prefetch_page_numbers(0, store), (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(prefetch_page_numbers(1, store), (std::vector<uint32_t>{2, 3, 4}));
    store[3] = 1;
    // Pages already in the store are skipped without others taking their place: of 3, 4 and 5,
    // only 4 and 5 remain.
    EXPECT_EQ(prefetch_page_numbers(2, store), (std::vector<uint32_t>{4, 5}));
    // Three pages ahead would pass the largest uint32_t, and then none is requested, although the
    // next two would still fit. One page earlier, all three fit exactly.
    EXPECT_TRUE(prefetch_page_numbers(UINT32_MAX - 2, store).empty());
    EXPECT_EQ(prefetch_page_numbers(UINT32_MAX - 3, store).size(), 3u);
}

TEST(BrowseLogic, CategoriesByLowerCasedName) {
    // "Alpha" and "alpha" are equal once lower-cased, and 2 stays ahead of 3. Accented names
    // follow the plain letters by code point: ó (U+00F3) comes before ő (U+0151).
    std::vector<Category> cats = {{"1", "beta", ""}, {"2", "Alpha", ""}, {"3", "alpha", ""}, {"4", "Őz", ""}, {"5", "óra", ""}};
    sort_categories(cats);
    std::vector<std::string> ids;
    for (const auto& c : cats) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "1", "5", "4"}));
}

TEST(BrowseLogic, InstallButtonText) {
    EXPECT_EQ(install_button_text(std::nullopt, "1.0.0"), "Install");
    EXPECT_EQ(install_button_text(std::string("1.0.0"), "1.0.0"), "Reinstall");
    // An unknown installed version reads as a plain install, since there is no number to show or
    // compare.
    EXPECT_EQ(install_button_text(std::string("?"), "1.0.0"), "Install");
    EXPECT_EQ(install_button_text(std::string("0.9.0"), "1.0.0"), "Install: 1.0.0 (now: 0.9.0)");
}

TEST(BrowseLogic, PlanSummary) {
    Resolution plan;
    // Parts with a count of zero are left out of the summary, so each step here adds one more part
    // to the text.
    plan.packages = {new_mod_ref("A", "B", "1")};
    EXPECT_EQ(install_plan_summary(plan), "1 to install");
    plan.packages.push_back(new_mod_ref("A", "C", "1"));
    plan.installed = {"X-Y-1"};
    EXPECT_EQ(install_plan_summary(plan), "2 to install, 1 already present");
    plan.missing = {"Q-R-1", "Q-S-1"};
    EXPECT_EQ(install_plan_summary(plan), "2 to install, 1 already present, 2 not found");
}

TEST(BrowseLogic, InstallResultMessage) {
    ModRef req = new_mod_ref("Acme", "Main", "1.0.0");
    std::vector<ModRef> planned;
    for (int i = 0; i < 10; ++i) planned.push_back(new_mod_ref("D", "M" + std::to_string(i), "1.0.0"));
    // Builds n outcomes, each with kept_each kept config files; the message adds these up over all
    // outcomes, so entries(3, 1) reports 3.
    auto entries = [](size_t n, size_t kept_each) {
        std::vector<InstallOutcome> v(n);
        for (auto& e : v) e.kept.assign(kept_each, "BepInEx/config/x.cfg");
        return v;
    };
    EXPECT_EQ(install_result_message(req, planned, entries(1, 0), std::nullopt), "Installed: Acme-Main-1.0.0");
    // The requested mod is one of the three outcomes, which leaves 2 dependencies.
    EXPECT_EQ(install_result_message(req, planned, entries(3, 0), std::nullopt),
              "Installed: Acme-Main-1.0.0 and 2 dependencies");
    EXPECT_EQ(install_result_message(req, planned, entries(3, 1), std::nullopt),
              "Installed: Acme-Main-1.0.0 and 2 dependencies (3 existing config files kept)");
    // With neither outcomes nor an error the request still counts as installed.
    EXPECT_EQ(install_result_message(req, planned, {}, std::nullopt), "Installed: Acme-Main-1.0.0");
    std::optional<Error> err = Error("disk full").context("Cannot install D-M7-1.0.0");
    EXPECT_EQ(install_result_message(req, planned, {}, err), "Cannot install D-M7-1.0.0: disk full");
    // The outcomes carry no names here, so the first seven planned mods supply them in plan order:
    // M0 to M4 are named and M5 and M6 become "2 more". M7, the eighth, is the one that failed.
    EXPECT_EQ(install_result_message(req, planned, entries(7, 1), err),
              "Cannot install D-M7-1.0.0: disk full\nThese were already installed: D-M0-1.0.0, D-M1-1.0.0, "
              "D-M2-1.0.0, D-M3-1.0.0, D-M4-1.0.0 and 2 more (7 existing config files kept). The rest is not; if "
              "you install again, I skip the ones already present.");
    EXPECT_EQ(install_result_message(req, planned, entries(2, 0), err),
              "Cannot install D-M7-1.0.0: disk full\nThese were already installed: D-M0-1.0.0, D-M1-1.0.0. The rest "
              "is not; if you install again, I skip the ones already present.");
}

}  // namespace
}  // namespace vorda
