// The launch panel's decisions.
#include <gtest/gtest.h>

#include "gui/launch/launch_logic.hpp"
#include "lib/i18n.hpp"

using namespace vorda;

namespace {

AppConfig config_with(Profile p) {
    AppConfig cfg;
    cfg.active_profile = p.id;
    cfg.profiles.push_back(std::move(p));
    return cfg;
}

Profile subscriber(std::optional<std::string> installed) {
    Profile p;
    p.id = "0000abcd";
    p.name = "Friends";
    Link l;
    l.remote.server = "https://git.example";
    l.role = Role::Subscriber;
    l.installed_version = std::move(installed);
    p.link = l;
    return p;
}

std::shared_ptr<const RemoteState> state_with_work(bool work) {
    auto s = std::make_shared<RemoteState>();
    s->manifest.version = "7";
    if (work) s->plan.delete_.push_back("BepInEx/plugins/old.dll");
    return s;
}

LaunchCheckResult result_for(const Profile& p, bool vanilla = false) {
    LaunchCheckResult r;
    r.profile_id = p.id;
    r.game_dir = "/games/LC";
    r.vanilla = vanilla;
    return r;
}

}  // namespace

TEST(LaunchDisabledReason, FirstThatAppliesWins) {
    LaunchButtonInputs all;
    all.profile_selected = false;
    all.operation_running = true;
    all.game_running = true;
    all.game_dir_error = "The given game folder does not exist: /x";
    all.preflight_running = true;

    LaunchButtonInputs in = all;
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("No profile selected."));
    in.profile_selected = true;
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("An operation is running – wait for it to finish."));
    in.operation_running = false;
    in.busy = true;
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("An operation is running – wait for it to finish."));
    in.busy = false;
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("The game is already running."));
    in.game_running = false;
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("The given game folder does not exist: /x"));
    in.game_dir_error.reset();
    EXPECT_EQ(launch_disabled_reason(in),
              std::optional<std::string>("I can't find Lethal Company – set the folder in Settings."));
    in.game_dir = "/games/LC";
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("Checking…"));
    in.preflight_running = false;
    EXPECT_EQ(launch_disabled_reason(in), std::nullopt);

    // Translated where the panel translates, English where it does not.
    set_ui_language(UiLanguage::Hungarian);
    LaunchButtonInputs running;
    running.profile_selected = true;
    running.game_running = true;
    running.game_dir = "/g";
    EXPECT_EQ(launch_disabled_reason(running), std::optional<std::string>("The game is already running."));
    running.game_running = false;
    running.preflight_running = true;
    EXPECT_NE(launch_disabled_reason(running), std::optional<std::string>("Checking…"));
    set_ui_language(UiLanguage::English);
}

TEST(LaunchCheck, TargetMustStillBeTheSelectedProfileAndGameFolder) {
    Profile p = subscriber("3");
    AppConfig cfg = config_with(p);
    EXPECT_TRUE(launch_target_still_valid(cfg, p.id, "/games/LC", std::filesystem::path("/games/LC")));
    EXPECT_TRUE(launch_target_still_valid(cfg, p.id, "/games/LC", std::filesystem::path("/games//LC")));
    EXPECT_FALSE(launch_target_still_valid(cfg, p.id, "/games/LC", std::filesystem::path("/games/Other")));
    EXPECT_FALSE(launch_target_still_valid(cfg, p.id, "/games/LC", std::nullopt));
    EXPECT_FALSE(launch_target_still_valid(cfg, "ffffffff", "/games/LC", std::filesystem::path("/games/LC")));
    cfg.active_profile = "ffffffff";
    EXPECT_FALSE(launch_target_still_valid(cfg, p.id, "/games/LC", std::filesystem::path("/games/LC")));
}

TEST(LaunchCheck, DecisionsForTheKindsOfProfileAndLaunch) {
    const std::filesystem::path game = "/games/LC";
    struct Case {
        const char* what;
        Profile profile;
        bool vanilla;
        std::shared_ptr<const RemoteState> status;
        bool pending;
        std::vector<PreflightIssue> issues;
        LaunchDecision::Kind kind;
        bool warning;
        bool offer_update;
    };
    Profile owner = subscriber("3");
    owner.link->role = Role::Owner;
    Profile unlinked;
    unlinked.id = "0000abcd";
    const std::vector<Case> cases = {
        {"clean launch", unlinked, false, nullptr, false, {}, LaunchDecision::Kind::LaunchNow, false, false},
        {"subscriber in sync", subscriber("3"), false, state_with_work(false), false, {}, LaunchDecision::Kind::LaunchNow,
         false, false},
        {"subscriber behind", subscriber("3"), false, state_with_work(true), false, {}, LaunchDecision::Kind::Popup, true,
         true},
        {"same profile vanilla", subscriber("3"), true, nullptr, true, {}, LaunchDecision::Kind::LaunchNow, false, false},
        {"owner", owner, false, nullptr, true, {}, LaunchDecision::Kind::LaunchNow, false, false},
        {"no status but pending", subscriber("3"), false, nullptr, true, {}, LaunchDecision::Kind::Popup, true, true},
        {"never installed, other issue", subscriber(std::nullopt), false, nullptr, false, {{"Steam not found", false}},
         LaunchDecision::Kind::Popup, false, true},
        {"severe only", unlinked, false, nullptr, false, {{"The game is running", true}}, LaunchDecision::Kind::Popup,
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = result_for(c.profile, c.vanilla);
        r.pack_status = c.status;
        r.issues = c.issues;
        auto d = decide_launch_check(r, config_with(c.profile), game, c.pending);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.warning.has_value(), c.warning);
        EXPECT_EQ(d.popup.offer_update_first, c.offer_update);
        if (c.warning) {
            ASSERT_FALSE(d.popup.issues.empty());
            EXPECT_EQ(d.popup.issues.back().text, *d.warning);
            EXPECT_FALSE(d.popup.issues.back().severe);
        }
    }

    auto pending_only = decide_launch_check(result_for(subscriber("3")), config_with(subscriber("3")), game, true);
    EXPECT_EQ(pending_only.warning, std::optional<std::string>(kPackNotDownloadedWarning));

    LaunchPopup popup;
    popup.issues = {{"a", false}, {"b", true}};
    EXPECT_TRUE(popup.blocked());
    popup.issues = {{"a", false}};
    EXPECT_FALSE(popup.blocked());

    // A result for another game folder is dropped.
    auto moved = decide_launch_check(result_for(unlinked), config_with(unlinked), std::filesystem::path("/other"), false);
    EXPECT_EQ(moved.kind, LaunchDecision::Kind::Drop);
}

TEST(LaunchCheck, PackCheckOnlyForAModdedLaunchOfAnInstalledSubscriber) {
    Profile owner = subscriber("3");
    owner.link->role = Role::Owner;
    EXPECT_TRUE(wants_pack_check(subscriber("3"), false));
    EXPECT_FALSE(wants_pack_check(subscriber("3"), true));
    EXPECT_FALSE(wants_pack_check(subscriber(std::nullopt), false));
    EXPECT_FALSE(wants_pack_check(owner, false));
    EXPECT_FALSE(wants_pack_check(Profile{}, false));
}
