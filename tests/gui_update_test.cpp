/*
 * Checks the rules behind the update page as plain function calls, then draws the page itself. The
 * rule tests each build their own input and compare returned values or texts, so they share
 * nothing and can run in any order. The page test feeds profiles and remote states through one
 * AppState and keeps the same page state and harness for all its steps, so what one step leaves
 * behind is present in the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gui/jobs/jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/update/update_logic.hpp"
#include "gui/update/update_page.hpp"
#include "support/gui_harness.hpp"
#include "support/page_draw.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

using Clock = std::chrono::steady_clock;

// A check is stale when the profile changed at or after the moment the check was requested.
// Equality counts as stale because the order of two events on the same tick is unknown; no
// recorded change is not stale.
TEST(UpdateLogic, StaleCheckRule) {
    Clock::time_point t0{std::chrono::seconds(100)};
    struct Case {
        std::optional<Clock::time_point> changed;
        Clock::time_point requested;
        bool stale;
    } cases[] = {
        {std::nullopt, t0, false},
        {t0 - std::chrono::nanoseconds(1), t0, false},
        {t0, t0, true},  // same instant to the nanosecond
        {t0 + std::chrono::nanoseconds(1), t0, true},
        {t0 + std::chrono::seconds(5), t0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_stale_check(c.changed, c.requested), c.stale);
}

// Accepted input comes back trimmed and with forward slashes. A leading slash of either kind, a
// drive prefix such as C:x, or a whole ".." segment is refused, while the dots within a..b.cfg are
// allowed.
TEST(UpdateLogic, KeptPatternInput) {
    const std::string outside = "Give a path inside the profile folder (e.g. BepInEx/config/something.cfg).";
    struct Case {
        const char* typed;
        std::optional<std::string> pattern;
        std::string error_prefix;
    } cases[] = {
        {"BepInEx\\config\\My.cfg", "BepInEx/config/My.cfg", ""},
        {"  BepInEx/config/Mod/*  ", "BepInEx/config/Mod/*", ""},
        {"BepInEx/config/a..b.cfg", "BepInEx/config/a..b.cfg", ""},
        {"BepInEx/**/keys.cfg", "BepInEx/**/keys.cfg", ""},
        {"# a note", "# a note", ""},
        {"   ", std::nullopt, "Type a pattern."},
        {"", std::nullopt, "Type a pattern."},
        {"/x", std::nullopt, outside},
        {"\\x", std::nullopt, outside},
        {"C:x", std::nullopt, outside},
        {"C:\\Games\\x.cfg", std::nullopt, outside},
        {"BepInEx/../x", std::nullopt, outside},
        {"..", std::nullopt, outside},
        {"BepInEx\\..\\x", std::nullopt, outside},
        {"BepInEx/config/[a", std::nullopt, "Invalid pattern: Invalid pattern BepInEx/config/[a"},
    };
    for (const auto& c : cases) {
        auto r = read_kept_pattern(c.typed);
        EXPECT_EQ(r.pattern, c.pattern) << c.typed;
        // Searching backwards from position 0 tests only the start of the text. An empty prefix
        // matches any error, so accepted patterns need the separate check below that no error was
        // set.
        EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << c.typed << " -> " << r.error;
        if (c.pattern) {
            EXPECT_TRUE(r.error.empty()) << c.typed;
        }
    }
}

TEST(UpdateLogic, PlanCountsAndOverwrittenConfigs) {
    UpdatePlan plan;
    // The last field marks a path that is new to the profile; false means an existing file is
    // replaced.
    plan.download = {
        {"BepInEx/config/keys.cfg", "aa", 10, false},
        {"BepInEx/config/new.cfg", "bb", 20, true},
        {"BepInEx/plugins/A/a.dll", "aa", 10, true},  // same content as keys.cfg: counted once
        {"BepInEx/configx/y.cfg", "cc", 5, false},
        {"BepInEx/config/sub/z.cfg", "dd", UINT64_MAX, false},
    };
    plan.delete_ = {"BepInEx/plugins/Old/old.dll"};
    plan.kept = {"BepInEx/config/mine.cfg"};
    auto c = plan_counts(plan);
    // Files are counted by path, even where content is shared: new.cfg and a.dll are added, the
    // other three modified.
    EXPECT_EQ(c.added, 2u);
    EXPECT_EQ(c.modified, 3u);
    EXPECT_EQ(c.deleted, 1u);
    // A plain sum of 10 + 20 + 5 + UINT64_MAX would wrap round to 34.
    EXPECT_EQ(c.bytes, UINT64_MAX);  // saturates
    // Only replaced files below BepInEx/config/ are listed: new.cfg overwrites nothing, and
    // configx merely begins with the same letters.
    EXPECT_EQ(overwritten_config_paths(plan.download),
              (std::vector<std::string>{"BepInEx/config/keys.cfg", "BepInEx/config/sub/z.cfg"}));

    // The huge entry must stay last in the list for this to remove it. What is left is 10 for the
    // shared content "aa", 20 and 5.
    plan.download.pop_back();
    EXPECT_EQ(plan_counts(plan).bytes, 35u);
}

// The sort key ignores case and leaves out the version: A-mod-2 and a-Mod-1 tie and keep their
// input order, although version 1 would otherwise come first.
TEST(UpdateLogic, PackModsSortStableByLowerKey) {
    std::vector<ModRef> mods = {{"b", "Zed", "1", true}, {"A", "mod", "2", false}, {"a", "Mod", "1", true},
                                {"B", "alpha", "1", true}};
    auto sorted = sorted_pack_mods(mods);
    std::vector<std::string> names;
    for (const auto& m : sorted) names.push_back(m.full_name());
    EXPECT_EQ(names, (std::vector<std::string>{"A-mod-2", "a-Mod-1", "B-alpha-1", "b-Zed-1"}));
}

TEST(UpdateLogic, TitleAndDetailsLine) {
    Link l;
    l.remote.repo = "crew-pack";
    EXPECT_EQ(pack_heading(l), "crew-pack");
    l.pack = "   ";
    EXPECT_EQ(pack_heading(l), "crew-pack");
    l.pack = "Crew Pack";
    EXPECT_EQ(pack_heading(l), "Crew Pack");

    Manifest m;
    // A time that cannot be parsed is left out instead of being shown as it stands.
    m.created = "not a time";
    EXPECT_EQ(manifest_details_line(m), "");
    m.author = "owner";
    m.bepinex_pack = "5.4.2100";
    EXPECT_EQ(manifest_details_line(m), "uploaded by: owner · BepInExPack 5.4.2100");
    m.created = "2026-03-05T18:04:07Z";
    auto line = manifest_details_line(m);
    // The day's last digit is left open because 18:04 UTC is already 6 March in some time zones.
    EXPECT_NE(line.find("2026.03.0"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("uploaded by: owner · ", 0), 0u);
}

TEST(UpdateLogic, GaleOverwriteWarning) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "g1");
    Profile p;
    p.name = "Friends";
    p.path = dir / "g1";
    std::vector<GaleProfile> list(2);
    list[0].path = dir / "other";
    list[0].synced_from = "someone";
    // The trailing slash differs from the profile's path on purpose: both spellings must match as
    // the same folder.
    list[1].path = dir / "g1/";
    list[1].synced_from = "kapitany";
    list[1].pull_before_launch = true;
    std::optional<std::vector<GaleProfile>> gale = list;

    EXPECT_EQ(gale_overwrite_source(std::nullopt, p.path), std::nullopt);
    EXPECT_EQ(gale_overwrite_source(gale, p.path), "kapitany");
    std::string text = gale_write_warning_text(gale, p);
    EXPECT_NE(text.find("“Friends” Gale profile"), std::string::npos);
    EXPECT_NE(text.find("\n\nGale may overwrite this profile on launch (synced from: kapitany)."), std::string::npos);

    (*gale)[1].pull_before_launch = false;
    // A sync source alone gives no warning; the Gale profile must also pull before launch.
    EXPECT_EQ(gale_overwrite_source(gale, p.path), std::nullopt);
    EXPECT_EQ(gale_write_warning_text(gale, p).find("Gale may overwrite"), std::string::npos);
}

// The "Mods ({n})" section opens by its own count for every profile and for
// every new modpack version, not only for the first one drawn.
TEST(UpdatePage, ModChangesSectionStartsByItsCountPerProfileAndVersion) {
    vorda::testing::TempHome home;
    auto subscribed = [](const std::string& id) {
        Profile p;
        p.id = id;
        p.name = id;
        Link l;
        l.remote.server = "https://git.example";
        l.remote.owner = "o";
        l.remote.repo = "r";
        l.role = Role::Subscriber;
        l.installed_version = "1";
        p.link = l;
        return p;
    };
    auto state = [](const std::string& version, const std::string& name, int n) {
        auto st = std::make_shared<RemoteState>();
        st->manifest.version = version;
        ModListDiff d;
        // Names are numbered from 0, so the first row of "Many" is Ns-Many0-1.0.0, which the steps
        // look for.
        for (int i = 0; i < n; ++i) d.added.push_back(new_mod_ref("Ns", name + std::to_string(i), "1.0.0"));
        st->mod_changes = d;
        return std::shared_ptr<const RemoteState>(st);
    };
    AppState s;
    s.config.settings.check_on_start = false;
    s.config.profiles = {subscribed("aaaaaaaa"), subscribed("bbbbbbbb")};
    UpdatePageState page;
    page.first_draw_done = true;
    Jobs jobs;
    test::GuiHarness h(ImVec2(1100, 4000));
    auto draw = test::in_page_window([&] { draw_update_page(page, s, jobs); }, ImVec2(1100, 4000));
    struct Step {
        const char* what;
        std::string profile;
        std::shared_ptr<const RemoteState> status;
        std::string title, first_mod;
        bool open;
    };
    // The order matters: the first step leaves the section closed at 12 mods, and a state carried
    // over from it would keep the next two closed as well. The last step returns to the first
    // profile, so only the new version can reset it.
    const Step steps[] = {
        {"many changes", "aaaaaaaa", state("2", "Many", 12), "Mods (12)", "Ns-Many0-1.0.0", false},
        {"another profile, few changes", "bbbbbbbb", state("2", "Few", 3), "Mods (3)", "Ns-Few0-1.0.0", true},
        {"the first profile's next version", "aaaaaaaa", state("3", "Next", 2), "Mods (2)", "Ns-Next0-1.0.0", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        s.config.active_profile = step.profile;
        s.pack_status[step.profile] = step.status;
        h.frames(2, draw);
        // The heading must be there first, otherwise a missing mod row could mean a missing
        // section and not a closed one.
        ASSERT_TRUE(h.shows(step.title)) << h.text();
        EXPECT_EQ(h.item(step.first_mod).has_value(), step.open) << h.text();
    }
}

}  // namespace
}  // namespace vorda
