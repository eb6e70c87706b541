// The Mods page's rows, filters, sort orders and matchers.
#include <gtest/gtest.h>

#include "gui/mods/mod_rows.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace vorda {
namespace {

ModRef mref(std::string ns, std::string name, std::string version = "1.0.0", bool enabled = true) {
    ModRef m = new_mod_ref(ns, name, version);
    m.enabled = enabled;
    return m;
}

InstalledMod installed(ModRef m, std::vector<std::string> deps = {}, uint64_t size = 100,
                       std::string description = "") {
    InstalledMod im;
    im.mod = std::move(m);
    im.dependencies = std::move(deps);
    im.size = size;
    im.description = std::move(description);
    return im;
}

// Makes a row without build_mod_rows, for tests that need no scan. fill_row_keys comes last
// because it works from the row it is given, so the mod and dependencies must be in place. A size
// left out stays nullopt, meaning unknown.
ModRow row(ModRef m, std::optional<uint64_t> size = std::nullopt, std::vector<std::string> deps = {}) {
    ModRow r;
    r.mod = std::move(m);
    r.size = size;
    r.dependencies = std::move(deps);
    r.search_text = mod_name_key(r.mod);
    FoldCache fold;
    fill_row_keys(r, fold);
    return r;
}

std::vector<std::string> names_in(const std::vector<ModRow>& rows, const std::vector<size_t>& pos) {
    std::vector<std::string> out;
    for (size_t p : pos) out.push_back(rows[p].mod.namespace_ + "/" + rows[p].mod.name);
    return out;
}

std::vector<size_t> all_positions(size_t n) {
    std::vector<size_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// Without a role the profile has no link at all. The path is the same for each profile made here,
// and the Gale test copies it so that both sides agree.
Profile profile_of(ProfileKind kind, std::optional<Role> role = std::nullopt) {
    Profile p;
    p.id = "0000abcd";
    p.name = "P";
    p.kind = kind;
    p.path = "/tmp/profile";
    if (role) {
        Link l;
        l.role = *role;
        p.link = l;
    }
    return p;
}

TEST(ModRows, BuiltFromFolderAndFromRecordedLists) {
    std::vector<InstalledMod> scan = {
        installed(mref("Acme", "Tools", "1.0.0"), {"Acme-Lib-1.0.0"}, 2048, "Handy Tools"),
        installed(mref("Acme", "Lib", "2.0.0", false)),
        installed(mref("BepInEx", "BepInExPack", "?")),
    };
    // From the folder: every mod is installed, nothing is flagged.
    auto rows = build_mod_rows(installed_mod_refs(scan, std::string("5.4.2100")), scan, ListSource::Installed);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].size, 2048u);
    // Namespace, name and description are joined by blanks and lower-cased, so the filter can look
    // in all three at once.
    EXPECT_EQ(rows[0].search_text, "acme tools handy tools");
    EXPECT_EQ(rows[0].dependencies, std::vector<std::string>{"Acme-Lib-1.0.0"});
    EXPECT_FALSE(rows[1].installed_version);
    EXPECT_EQ(rows[2].mod.version, "5.4.2100");
    for (const auto& r : rows) EXPECT_FALSE(r.not_in_folder);

    // A modpack list: matched ignoring case, a differing version shown, an
    // unknown "?" version counts as no information, absent mods flagged.
    std::vector<ModRef> listed = {mref("acme", "TOOLS", "1.1.0"), mref("Acme", "Lib", "2.0.0"),
                                  mref("BepInEx", "BepInExPack", "5.4.2100"), mref("Other", "Gone", "1.0.0")};
    rows = build_mod_rows(listed, scan, ListSource::Modpack);
    // installed_version is set when the folder differs from the list: 1.1.0 is listed and 1.0.0 is
    // on disk. The size comes from the folder's copy, found although the list writes acme and
    // TOOLS.
    EXPECT_EQ(rows[0].installed_version, "1.0.0");
    EXPECT_EQ(rows[0].size, 2048u);
    EXPECT_FALSE(rows[1].installed_version);
    EXPECT_FALSE(rows[2].installed_version);
    EXPECT_FALSE(rows[2].not_in_folder);
    EXPECT_TRUE(rows[3].not_in_folder);
    EXPECT_FALSE(rows[3].size);
}

TEST(ModRows, ListedModsBySourceWithThePackEntryAndNameOrder) {
    std::vector<InstalledMod> scan = {installed(mref("Zed", "Mod")), installed(mref("BepInEx", "BepInExPack", "?"))};
    Manifest manifest;
    manifest.version = "3";
    manifest.mods = {mref("Zed", "Mod"), mref("Ab", "Thing")};
    // The pack is not among the mods; its version stands in a field of its own, and the row for it
    // is added from there. That is why two listed mods give three rows below.
    manifest.bepinex_pack = "5.4.2100";

    Profile sub = profile_of(ProfileKind::managed(), Role::Subscriber);
    ListedMods l = choose_listed_mods(sub, scan, &manifest, std::nullopt);
    EXPECT_EQ(l.source, ListSource::Modpack);
    EXPECT_EQ(l.pack_version, "3");
    auto rows = build_sorted_rows(l, scan);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].mod.key(), "Ab-Thing");
    EXPECT_EQ(rows[1].mod.key(), "BepInEx-BepInExPack");
    EXPECT_EQ(rows[1].mod.version, "5.4.2100");
    EXPECT_TRUE(rows[0].not_in_folder);

    // A subscriber whose status has no mods sees the folder.
    Manifest empty;
    EXPECT_EQ(choose_listed_mods(sub, scan, &empty, std::nullopt).source, ListSource::Installed);
    EXPECT_EQ(choose_listed_mods(sub, scan, nullptr, std::nullopt).source, ListSource::Installed);
    // An owner always sees the folder.
    EXPECT_EQ(choose_listed_mods(profile_of(ProfileKind::managed(), Role::Owner), scan, &manifest, std::nullopt).source,
              ListSource::Installed);

    // A Gale profile found in Gale's list shows Gale's list.
    Profile gale = profile_of(ProfileKind::gale(7, "G"));
    GaleProfile g;
    g.id = 7;
    g.name = "G";
    // The path has to agree as well as the id: changing it alone, further down, sends the choice
    // back to the folder.
    g.path = gale.path;
    g.mods = {mref("Gale", "Listed")};
    g.from_database = true;
    ListedMods gl = choose_listed_mods(gale, scan, nullptr, std::vector<GaleProfile>{g});
    EXPECT_EQ(gl.source, ListSource::Gale);
    EXPECT_TRUE(gl.gale_found);
    g.path = "/elsewhere";
    gl = choose_listed_mods(gale, scan, nullptr, std::vector<GaleProfile>{g});
    EXPECT_EQ(gl.source, ListSource::Installed);
    EXPECT_FALSE(gl.gale_found);
}

TEST(ModRows, BepInExPackVersionOnlyWhenUsable) {
    std::vector<InstalledMod> scan = {installed(mref("BepInEx", "BepInExPack", "?"))};
    // A usable pack version replaces the "?" from the scan, an unusable one leaves it there. The
    // limit is 128 characters, so 128 ones pass and 129 do not. A dash, which also separates the
    // parts of a dependency string, is refused.
    struct Case {
        std::optional<std::string> pack;
        std::string shown;
    } cases[] = {
        {"5.4.2100", "5.4.2100"},
        {std::string(129, '1'), "?"},
        {"5.4-2100", "?"},
        {std::nullopt, "?"},
        {std::string(128, '1'), std::string(128, '1')},
    };
    for (const auto& c : cases) {
        Profile p = profile_of(ProfileKind::managed());
        p.bepinex_pack = c.pack;
        auto l = choose_listed_mods(p, scan, nullptr, std::nullopt);
        ASSERT_EQ(l.mods.size(), 1u);
        EXPECT_EQ(l.mods[0].version, c.shown);
    }
}

// Each check changes one input and expects another key. An input missing from the key would make
// two different sets of inputs look alike.
TEST(ModRows, RowsKeyFollowsItsInputs) {
    Profile p = profile_of(ProfileKind::managed(), Role::Subscriber);
    Manifest m;
    m.version = "1";
    m.mods = {mref("A", "B")};
    RowsKey base = make_rows_key(p, 3, &m, std::nullopt);
    EXPECT_EQ(base, make_rows_key(p, 3, &m, std::nullopt));
    EXPECT_NE(base, make_rows_key(p, 4, &m, std::nullopt));
    EXPECT_NE(base, make_rows_key(p, 3, nullptr, std::nullopt));
    // The version is still "1", so this passes only if the key looks into the mod list itself,
    // down to the enabled flag.
    Manifest m2 = m;
    m2.mods[0].enabled = false;
    EXPECT_NE(base, make_rows_key(p, 3, &m2, std::nullopt));
    Profile owner = p;
    owner.link->role = Role::Owner;
    EXPECT_NE(base, make_rows_key(owner, 3, &m, std::nullopt));
    Profile writable = p;
    writable.allow_write = true;
    EXPECT_NE(base, make_rows_key(writable, 3, &m, std::nullopt));
    // No list from Gale and an empty list are different answers, so nullopt and an empty vector
    // must not share a key.
    EXPECT_NE(base, make_rows_key(p, 3, &m, std::vector<GaleProfile>{}));
    GaleProfile g;
    g.name = "x";
    EXPECT_NE(make_rows_key(p, 3, &m, std::vector<GaleProfile>{}), make_rows_key(p, 3, &m, std::vector<GaleProfile>{g}));
}

TEST(ModRows, DependencyProblemsOnlyForEnabledRows) {
    // Uses needs one mod that is there, one that is switched off and one that is absent, so just
    // the last two are reported. Idle lacks the same mod but is itself disabled.
    std::vector<InstalledMod> scan = {
        installed(mref("A", "Uses", "1.0.0"), {"A-Lib-1.0.0", "A-Off-1.0.0", "A-Absent-1.0.0"}),
        installed(mref("A", "Lib")),
        installed(mref("A", "Off", "1.0.0", false)),
        installed(mref("A", "Idle", "1.0.0", false), {"A-Absent-1.0.0"}),
    };
    ListedMods l;
    l.mods = installed_mod_refs(scan, std::nullopt);
    auto rows = build_sorted_rows(l, scan);
    // The rows are looked up by name, since sorting moves Uses from first to last. The pointers
    // aim into rows, which must not grow or be reordered while they are in use.
    const ModRow* uses = nullptr;
    const ModRow* idle = nullptr;
    for (const auto& r : rows) {
        if (r.mod.name == "Uses") uses = &r;
        if (r.mod.name == "Idle") idle = &r;
    }
    ASSERT_TRUE(uses && idle);
    EXPECT_EQ(uses->missing, std::vector<std::string>{"A-Absent-1.0.0"});
    EXPECT_EQ(uses->disabled, std::vector<std::string>{"A-Off-1.0.0"});
    EXPECT_TRUE(idle->missing.empty());
    // Disabled rows never count as problems.
    auto pos = visible_mod_rows(rows, "", false, true, {}, {});
    EXPECT_EQ(names_in(rows, pos), std::vector<std::string>{"A/Uses"});
}

// The rows' problems are worked out against the rows a dependency can name;
// they must equal the answer against every row, whatever the spelling.
TEST(ModRows, DependencyProblemsMatchAClassificationAgainstAllRows) {
    // These spellings are hard on a lookup by key: lower case, blanks around the text, no dash,
    // and a pack name that begins like other rows. Twice exists as a disabled and an enabled row
    // whose names differ in case, so a lookup that stopped at the first match could answer
    // wrongly.
    std::vector<InstalledMod> scan = {
        installed(mref("A", "Uses", "1.0.0"),
                  {"a-lib-1.0.0", " A-Twice-1.0.0 ", "BepInEx-BepInExPack-5.4.2100", "BepInEx-BepInExPack_Gone-1.0.0", "A-Absent-2.0.0", "NoDash",
                   "A-Off-1.0.0"}),
        installed(mref("A", "Lib")),
        installed(mref("A", "Twice", "1.0.0", false)),
        installed(mref("A", "twice", "1.1.0")),
        installed(mref("A", "Off", "1.0.0", false)),
        installed(mref("BepInEx", "BepInExPack", "5.4.2100", false)),
        installed(mref("BepInEx", "BepInExPack_Other", "1.0.0")),
    };
    ListedMods l;
    l.mods = installed_mod_refs(scan, std::nullopt);
    auto rows = build_sorted_rows(l, scan);
    std::vector<ModRef> all = row_mod_refs(rows);
    // The loop skips rows that are disabled or have no dependencies. Without this flag the test
    // would also pass if it skipped all of them.
    bool checked = false;
    for (const auto& r : rows) {
        if (!r.mod.enabled || r.dependencies.empty()) continue;
        DependencyStatus want = classify_dependencies(r.dependencies, all);
        EXPECT_EQ(r.missing, want.missing) << r.mod.key();
        EXPECT_EQ(r.disabled, want.disabled) << r.mod.key();
        checked = true;
    }
    EXPECT_TRUE(checked);
}

TEST(ModRows, VisibleRowSpan) {
    // first is the first row that meets the band and end is one past the last, so equal values
    // mean an empty span. With rows of 10, [0, 35) needs rows 0 to 3 and end is 4. A band below
    // 100 rows gives 100 and 100, one above the list gives 0 and 0.
    struct Uniform {
        size_t count;
        float row, top, height;
        size_t first, end;
    } uniform[] = {
        {100, 10, 0, 35, 0, 4},       // rows 0..3 meet [0, 35)
        {100, 10, 25, 20, 2, 5},      // [25, 45): rows 2, 3, 4
        {100, 10, -50, 70, 0, 2},     // the list starts below the band's top
        {100, 10, 995, 100, 99, 100}, // only the last row
        {100, 10, 2000, 50, 100, 100},
        {0, 10, 0, 50, 0, 0},
        {100, 10, -80, 50, 0, 0},     // the band ends above the list
    };
    for (const auto& c : uniform) {
        RowSpan s = visible_row_span(c.count, c.row, c.top, c.height);
        EXPECT_EQ(s.first, c.first) << c.top;
        EXPECT_EQ(s.end, c.end) << c.top;
        EXPECT_FLOAT_EQ(s.total, c.row * c.count);
        EXPECT_FLOAT_EQ(s.offset, c.row * c.first);
    }
    std::vector<float> heights = {10, 30, 10, 50, 10};  // tops 0, 10, 40, 50, 100
    // [15, 45) cuts into row 1, which covers 10 to 40, and row 2, which covers 40 to 50, so the
    // span is 1 to 3 with offset 10. [40, 50) meets row 2 alone, as merely touching an edge does
    // not count. Past the end this overload answers 0 and 0, unlike the uniform one, which answers
    // the row count.
    struct Varied {
        float top, height;
        size_t first, end;
        float offset;
    } varied[] = {{0, 5, 0, 1, 0}, {15, 30, 1, 3, 10}, {40, 10, 2, 3, 40}, {60, 100, 3, 5, 50},
                  {110, 10, 0, 0, 0}, {-20, 15, 0, 0, 0}};
    for (const auto& c : varied) {
        RowSpan s = visible_row_span(heights, c.top, c.height);
        EXPECT_EQ(s.first, c.first) << c.top;
        EXPECT_EQ(s.end, c.end) << c.top;
        EXPECT_FLOAT_EQ(s.offset, c.offset) << c.top;
        EXPECT_FLOAT_EQ(s.total, 110);
    }
}

// A local mod's row is never updatable, whatever a check found under its key,
// and no update check asks Thunderstore about it.
TEST(ModRows, LocalModsAreNeverUpdatable) {
    std::map<std::string, std::string> latest = {{"Jane-Fix", "2.0.0"}, {"A-New", "1.2.0"}};
    std::vector<InstalledMod> scan(2);
    scan[0].mod = mref("Jane", "Fix");
    scan[0].local = true;
    scan[1].mod = mref("A", "New");
    // The local flag is set on the scan entry, and build_mod_rows has to carry it over to the row.
    // Both mods have a newer version in latest, so this flag alone separates them below.
    std::vector<ModRow> rows = build_mod_rows({mref("Jane", "Fix"), mref("A", "New")}, scan, ListSource::Installed);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].local);
    EXPECT_FALSE(rows[1].local);
    EXPECT_FALSE(mod_update_available(latest, {}, rows[0]));
    ASSERT_TRUE(mod_update_available(latest, {}, rows[1]));
    auto ups = updatable_mods(rows, latest, {});
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].first.key(), "A-New");
    EXPECT_EQ(mod_totals(rows, latest, {}).updatable, 1u);
    EXPECT_EQ(visible_mod_rows(rows, "", true, false, latest, {}), std::vector<size_t>{1});
    std::vector<ModRef> asked = update_check_refs(rows);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].key(), "A-New");
}

TEST(ModRows, UpdateAvailableRespectsHoldsAndVersionOrder) {
    // The case of these keys counts, so "a-case" does not serve A-Case, whereas the held set is
    // compared in lower case. A value that is no version, such as banana, offers no update, and
    // neither does 1.2.0 to a mod already at 1.3.0.
    std::map<std::string, std::string> latest = {{"A-Held", "2.0.0"}, {"A-New", "1.2.0"}, {"A-Same", "1.0.0"},
                                                 {"A-Odd", "banana"}, {"a-case", "9.0.0"}};
    std::set<std::string> held = {"a-held"};  // held_mods gives lower-cased keys
    struct Case {
        ModRef mod;
        const char* expect;
    } cases[] = {
        {mref("A", "Held"), nullptr},   {mref("A", "New"), "1.2.0"},  {mref("A", "Same"), nullptr},
        {mref("A", "Odd"), nullptr},    {mref("A", "Case"), nullptr}, {mref("A", "Unknown"), nullptr},
        {mref("A", "New", "1.3.0"), nullptr},
    };
    for (const auto& c : cases) {
        const std::string* v = mod_update_available(latest, held, c.mod);
        if (c.expect) {
            ASSERT_TRUE(v) << c.mod.key();
            EXPECT_EQ(*v, c.expect);
        } else {
            EXPECT_FALSE(v) << c.mod.key();
        }
    }
    std::vector<ModRow> rows = {row(mref("A", "Held")), row(mref("A", "New")), row(mref("A", "Same"))};
    auto ups = updatable_mods(rows, latest, held);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].first.key(), "A-New");
    EXPECT_EQ(ups[0].second, "1.2.0");
    EXPECT_EQ(mod_totals(rows, latest, held).updatable, 1u);
}

TEST(ModRows, FilterNeedsEveryWord) {
    std::vector<ModRow> rows;
    // The same text serves as the mod's name and, lower-cased, as its search text. Plain ASCII
    // folding would leave the Ő of ŐSI alone, and ősi would not match.
    for (const char* text : {"acme foo bar", "acme foobar", "acme bar only", "ŐSI fa"}) {
        ModRow r;
        r.mod = mref("X", text);
        r.search_text = to_lower_unicode(text);
        rows.push_back(r);
    }
    // Words are matched as parts of the text, each on its own and in any order. That is why "foo
    // bar" also finds "acme foobar" and "BAR  foo" finds the same two rows, while a filter of
    // blanks hides nothing.
    struct Case {
        const char* filter;
        std::vector<size_t> expect;
    } cases[] = {
        {"", {0, 1, 2, 3}},
        {"   \t ", {0, 1, 2, 3}},
        {"foo bar", {0, 1}},
        {"BAR  foo", {0, 1}},
        {"only", {2}},
        {"ősi", {3}},
        {"Ősi", {3}},
        {"missing", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visible_mod_rows(rows, filter_needle(c.filter), false, false, {}, {}), c.expect) << c.filter;
    std::map<std::string, std::string> latest = {{"X-acme foobar", "2.0.0"}};
    EXPECT_EQ(visible_mod_rows(rows, "", true, false, latest, {}), (std::vector<size_t>{1}));
    EXPECT_TRUE(visible_mod_rows(rows, "", true, false, latest, {"x-acme foobar"}).empty());
}

TEST(ModRows, EverySortOrder) {
    // A dash sorts before letters, so by whole key a-b-alpha comes before a-zeta and ab-c-alpha
    // before ab-zeta. Rows 0 and 2 have the same key apart from case, as do rows 5 and 6, and both
    // pairs keep their order in each result below.
    std::vector<ModRow> rows = {
        row(mref("A", "Zeta"), 10),                  // a-zeta
        row(mref("A-B", "Alpha", "1.0.0", false)),   // a-b-alpha, no size
        row(mref("a", "zeta"), 0),                   // equal key to row 0
        row(mref("Ab", "Zeta"), 1),                  // ab-zeta
        row(mref("Ab-C", "Alpha", "1.0.0", false), 5),
        row(mref("Ő", "mod"), 3),
        row(mref("ő", "Mod"), 3),
    };
    std::map<std::string, std::string> latest = {{"Ab-Zeta", "2.0.0"}, {"A-Zeta", "3.0.0"}};
    std::set<std::string> held = {"a-zeta"};
    struct Case {
        // Rows in the same group go by name: EnabledFirst gives 0, 2, 3, 5, 6 and then the
        // disabled 1 and 4.
        ModSortOrder order;
        std::vector<size_t> expect;
    } cases[] = {
        {ModSortOrder::Name, {1, 0, 2, 4, 3, 5, 6}},
        {ModSortOrder::EnabledFirst, {0, 2, 3, 5, 6, 1, 4}},
        {ModSortOrder::DisabledFirst, {1, 4, 0, 2, 3, 5, 6}},
        // The held mod with a newer version sorts with the others.
        {ModSortOrder::UpdatableFirst, {3, 1, 0, 2, 4, 5, 6}},
        // Equal sizes keep list order; no size counts as 0.
        {ModSortOrder::BiggestFirst, {0, 4, 5, 6, 3, 1, 2}},
        // The namespace decides first: "a" before "a-b", "ab" before "ab-c".
        {ModSortOrder::Author, {0, 2, 1, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        auto pos = all_positions(rows.size());
        sort_mod_rows(pos, rows, c.order, latest, held);
        EXPECT_EQ(pos, c.expect) << sort_label_english(c.order);
    }
    std::vector<size_t> none;
    sort_mod_rows(none, rows, ModSortOrder::Name, latest, held);
    EXPECT_TRUE(none.empty());
    // A number outside the enum falls back to the label of the name order.
    EXPECT_EQ(sort_label(static_cast<ModSortOrder>(9)), "Sort: name");
    // The name comparison that other lists share.
    EXPECT_TRUE(mod_name_less(mref("A-B", "Alpha"), mref("A", "Zeta")));
    // Keys equal but for case are not less than each other. A sort using this comparison needs
    // that, as std::sort has undefined behaviour without a strict order.
    EXPECT_FALSE(mod_name_less(mref("A", "ModA"), mref("a", "moda")));
}

TEST(ModRows, DependentsForRemovalAndDisable) {
    // A dependency counts whatever its version or case: acme-big_mod-1.0.0 and Acme-Big_Mod-2.0.0
    // both point at the target. Acme-Big_Mod with no version does not, so NoVersion is in neither
    // list.
    std::vector<ModRow> rows = {
        row(mref("Acme", "Big_Mod")),
        row(mref("X", "Needs_It"), {}, {"acme-big_mod-1.0.0"}),
        row(mref("X", "Off_User", "1.0.0", false), {}, {"Acme-Big_Mod-2.0.0"}),
        row(mref("X", "NoVersion"), {}, {"Acme-Big_Mod"}),
        row(mref("acme", "big_mod"), {}, {"Acme-Big_Mod-1.0.0"}),  // differs only in case: not the target itself
    };
    ModRef target = mref("Acme", "Big_Mod");
    // dependent_names includes disabled rows and writes underscores as blanks; enabled_dependents
    // leaves Off_User out and keeps the names as they are.
    EXPECT_EQ(dependent_names(rows, target), (std::vector<std::string>{"Needs It", "Off User", "big mod"}));
    EXPECT_EQ(enabled_dependents(rows, target), (std::vector<std::string>{"Needs_It", "big_mod"}));
    // row_depends_on leaves out the target itself, even when it names itself as a dependency;
    // enabled_row_depends_on makes no such exception.
    EXPECT_FALSE(row_depends_on(target, row(mref("Acme", "Big_Mod"), {}, {"Acme-Big_Mod-1.0.0"})));
    EXPECT_TRUE(enabled_row_depends_on(target, row(mref("Acme", "Big_Mod"), {}, {"Acme-Big_Mod-1.0.0"})));
}

TEST(ModRows, ConfigSearchMatchesEveryWordInAnyField) {
    CfgEntry e;
    e.section = "UI";
    e.key = "Scale";
    e.description = "How big the HUD is";
    // Each word may be found in a different field: in "sca ui hud", sca is in the key, ui in the
    // section and hud in the description. "scale volume" fails since volume is in none of them. An
    // empty query has no word that could fail.
    struct Case {
        const char* query;
        bool match;
    } cases[] = {
        {"", true}, {"ui scale", true}, {"scale", true}, {"hud", true}, {"ui", true},
        {"scale volume", false}, {"sca ui hud", true}, {"x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cfg_entry_matches(c.query, e), c.match) << c.query;
    CfgEntry only_scale;
    only_scale.key = "Scale";
    only_scale.section = "Audio";
    EXPECT_FALSE(cfg_entry_matches("ui scale", only_scale));
}

TEST(ModRows, SmallTextRules) {
    // The namespace and version are cut off when all three parts are there; with fewer the text
    // comes back unchanged, underscores included.
    struct Dep {
        const char* in;
        const char* out;
    } deps[] = {{"Acme-Big_Mod-1.2.3", "Big Mod"}, {"Big_Mod", "Big_Mod"}, {"Acme-Big_Mod", "Acme-Big_Mod"}};
    for (const auto& d : deps) EXPECT_EQ(dependency_display_name(d.in), d.out) << d.in;

    // After trimming, length counts too: one letter behind the http scheme is refused and two
    // pass, while behind https one is enough. The scheme matches in either case.
    struct Web {
        const char* in;
        bool ok;
    } webs[] = {{" HTTPS://a", true}, {"http://a", false}, {"http://ab", true}, {"ftp://example.org", false},
                {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"", false},
                // Only the ends are trimmed: blanks inside stay and count.
                {"\t https://example.org \n", true}, {"h ttps://example.org", false}, {"https: //example.org", false},
                {"  http://a  ", false}};
    for (const auto& w : webs) EXPECT_EQ(is_web_address(w.in), w.ok) << w.in;

    struct Count {
        uint64_t n;
        const char* out;
    } counts[] = {{0, "0"}, {999, "999"}, {1000, "1 000"}, {1234567, "1 234 567"}, {100000, "100 000"}};
    for (const auto& c : counts) EXPECT_EQ(format_count(c.n), c.out);

    // From 900 upwards the list takes 55 percent of the width, 495 of 900; below that there is no
    // list width at all.
    struct Width {
        float w;
        std::optional<float> list;
    } widths[] = {{899, std::nullopt}, {900, 495}, {1000, 550}, {2000, 1100}};
    for (const auto& w : widths) EXPECT_EQ(mods_list_width(w.w), w.list) << w.w;
}

TEST(ModRows, TotalsLine) {
    ModTotals t;
    // Units step at 1024: 1023 is still shown in whole bytes and 1024 as 1.0 KB. TB is the last
    // unit, so five times 1024 to the fifth power comes out as 5120.0 TB.
    struct Case {
        uint64_t size;
        const char* text;
    } cases[] = {
        {1023, "Mods: 3 (1 disabled), 1023 B in total"},
        {1024, "Mods: 3 (1 disabled), 1.0 KB in total"},
        {5ULL * 1024 * 1024 * 1024 * 1024 * 1024, "Mods: 3 (1 disabled), 5120.0 TB in total"},
    };
    for (const auto& c : cases) {
        t.count = 3;
        t.disabled = 1;
        t.size = c.size;
        EXPECT_EQ(mods_totals_text(t), c.text);
    }
}

TEST(ModRows, StatusCell) {
    ModRow r = row(mref("A", "B"));
    // The cell shows one message, so several conditions are set and taken away one by one to show
    // which wins: missing dependency, disabled dependency, then not in the folder.
    r.missing = {"X-One_Dep-1.0.0", "X-Two-1.0.0", "X-Three-1.0.0"};
    r.disabled = {"Y-Off-1.0.0"};
    auto c = mod_status_cell(r, false);
    EXPECT_EQ(c.kind, StatusCell::Kind::Warning);
    EXPECT_EQ(c.text, "⚠ Missing dependency: One Dep (+2)");
    EXPECT_EQ(c.tooltip, "X-One_Dep-1.0.0\nX-Two-1.0.0\nX-Three-1.0.0");
    r.missing.clear();
    EXPECT_EQ(mod_status_cell(r, false).text, "⚠ Disabled dependency: Off");
    r.disabled.clear();
    r.not_in_folder = true;
    EXPECT_EQ(mod_status_cell(r, true).text, "Not installed yet – update!");
    EXPECT_EQ(mod_status_cell(r, false).text, "Not in the profile folder");
    r.not_in_folder = false;
    EXPECT_EQ(mod_status_cell(r, false).kind, StatusCell::Kind::None);
    // From here conditions are added instead, each outranking the one before: a description, then
    // Disabled, then a differing installed version.
    r.description = "Does things";
    EXPECT_EQ(mod_status_cell(r, false).text, "Does things");
    r.mod.enabled = false;
    EXPECT_EQ(mod_status_cell(r, false).text, "Disabled");
    r.installed_version = "0.9.0";
    EXPECT_EQ(mod_status_cell(r, false).text, "Local: 0.9.0");
}

TEST(ModRows, LastCheckLine) {
    // age is in seconds and is cut down to whole minutes, so 119 is still 1 min; below 60,
    // negative values included, it reads as just now. It is written on the first part shown:
    // beside the updates when there are both, on the failures when they stand alone.
    struct Case {
        std::optional<std::string> error;
        std::optional<int64_t> age;
        size_t updatable;
        uint64_t failed;
        std::optional<std::string> good, amber, red;
    } cases[] = {
        {std::nullopt, std::nullopt, 0, 0, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, 2, 0, "2 can be updated", std::nullopt, std::nullopt},
        {std::nullopt, 0, 0, 0, "All mods are up to date (just now)", std::nullopt, std::nullopt},
        {std::nullopt, 59, 0, 0, "All mods are up to date (just now)", std::nullopt, std::nullopt},
        {std::nullopt, 60, 0, 0, "All mods are up to date (1 min ago)", std::nullopt, std::nullopt},
        {std::nullopt, 119, 0, 0, "All mods are up to date (1 min ago)", std::nullopt, std::nullopt},
        {std::nullopt, 120, 3, 2, "3 can be updated (2 min ago)", "2 could not be checked", std::nullopt},
        {std::nullopt, 120, 0, 2, std::nullopt, "2 could not be checked (2 min ago)", std::nullopt},
        {std::nullopt, -5, 0, 0, "All mods are up to date (just now)", std::nullopt, std::nullopt},
        {"boom", 10, 3, 2, std::nullopt, std::nullopt, "Error: boom"},
    };
    for (const auto& c : cases) {
        // With failures and nothing to update, the line does not claim that all mods are up to
        // date. An error replaces the other parts, counts included.
        CheckLine l = last_check_line(c.error, c.age, c.updatable, c.failed);
        EXPECT_EQ(l.good, c.good);
        EXPECT_EQ(l.failed, c.amber);
        EXPECT_EQ(l.error, c.red);
    }
}

TEST(ModRows, VersionButtonByPick) {
    // The pick comes first and the installed version second. Equal text means a reinstall, even
    // for "?", which has no place in a version order.
    EXPECT_EQ(version_button("1.0.0", "1.0.0").label, "Reinstall 1.0.0");
    EXPECT_EQ(version_button("1.2.0", "1.0.0").label, "⬆ Update to 1.2.0");
    EXPECT_EQ(version_button("0.9.0", "1.0.0").label, "⬇ Roll back to 0.9.0");
    EXPECT_EQ(version_button("?", "?").label, "Reinstall ?");
}

// What the version picker says before (button, hover) and after (status
// line) a change: an update to a newer version that is not the latest is an
// update, and it is held like a roll-back.
TEST(ModRows, VersionChangeWording) {
    struct Case {
        const char* old;
        const char* pick;
        std::optional<std::string> latest;
        const char* label;
        const char* tooltip;
        const char* status;
    };
    const char* newer = "Installs this newer version.";
    const char* newer_held =
        "Installs this newer version and holds it, as it is not the latest: updates and \"Update all\" skip it "
        "until you release the hold.";
    const char* older_held =
        "Installs this older version and holds it, so updates and \"Update all\" skip it until you release the hold.";
    // A newer pick is held when it is known not to be the latest: 1.5.0 over 1.0.0 is held with
    // 2.0.0 as the latest, but not when the latest is unknown. Going back to 1.0.0 is held from
    // either starting version.
    const Case cases[] = {
        {"1.0.0", "1.5.0", "2.0.0", "⬆ Update to 1.5.0", newer_held, "Core updated: 1.0.0 ➡ 1.5.0 (held)"},
        {"1.0.0", "2.0.0", "2.0.0", "⬆ Update to 2.0.0", newer, "Core: 1.0.0 ➡ 2.0.0"},
        {"1.0.0", "1.5.0", std::nullopt, "⬆ Update to 1.5.0", newer, "Core: 1.0.0 ➡ 1.5.0"},
        {"1.5.0", "1.0.0", "2.0.0", "⬇ Roll back to 1.0.0", older_held, "Core rolled back: 1.5.0 ➡ 1.0.0 (held)"},
        {"2.0.0", "1.0.0", "2.0.0", "⬇ Roll back to 1.0.0", older_held, "Core rolled back: 2.0.0 ➡ 1.0.0 (held)"},
        {"1.5.0", "1.5.0", "2.0.0", "Reinstall 1.5.0",
         "Downloads this version again and replaces its files (configs are kept).", "Core rolled back: 1.5.0 ➡ 1.5.0 (held)"},
    };
    for (const Case& c : cases) {
        // Mind the order of arguments: version_button takes the pick before the old version,
        // version_change_text the old one before the pick.
        VersionButton b = version_button(c.pick, c.old, c.latest.value_or(""));
        EXPECT_EQ(b.label, c.label) << c.old << " -> " << c.pick;
        EXPECT_EQ(b.tooltip, c.tooltip) << c.old << " -> " << c.pick;
        EXPECT_EQ(version_change_text("Core", c.old, c.pick, c.latest), c.status) << c.old << " -> " << c.pick;
    }
    // EXPECT is used until English is back: a failing ASSERT would return at once and leave later
    // tests in Hungarian.
    set_ui_language(UiLanguage::Hungarian);
    EXPECT_EQ(version_change_text("Core", "1.0.0", "1.5.0", "2.0.0"), "Core frissítve: 1.0.0 ➡ 1.5.0 (rögzítve)");
    EXPECT_NE(version_button("1.5.0", "1.0.0", "2.0.0").tooltip, newer_held);
    set_ui_language(UiLanguage::English);
}

TEST(ModRows, TranslatedLabelsFollowTheLanguage) {
    set_ui_language(UiLanguage::Hungarian);
    std::string hu = sort_label(ModSortOrder::Name);
    set_ui_language(UiLanguage::English);
    EXPECT_NE(hu, "Sort: name");
    EXPECT_EQ(sort_label(ModSortOrder::Name), "Sort: name");
}

}  // namespace
}  // namespace vorda
