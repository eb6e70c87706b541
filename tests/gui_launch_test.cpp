// The launch panel's decisions.
#include <gtest/gtest.h>

#include "gui/jobs/profile_jobs.hpp"
#include "gui/launch/launch_logic.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "lib/i18n.hpp"

using namespace vorda;

namespace {

// Builds a configuration whose single profile is also the selected one, so a result or popup made
// for that profile matches the selection until a test changes it.
AppConfig config_with(Profile p) {
    AppConfig cfg;
    // The id is copied before the push_back below moves p; read afterwards it would come from a
    // moved-from string.
    cfg.active_profile = p.id;
    cfg.profiles.push_back(std::move(p));
    return cfg;
}

// Makes a profile linked as a subscriber. Passing nullopt for installed gives one that is linked
// but has no version installed yet. The id is fixed at "0000abcd", which later tests write out
// literally as a map key or selection.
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

// One planned deletion is enough to make the profile count as behind its pack; with work false the
// plan stays empty, which the decision table below treats as in sync.
std::shared_ptr<const RemoteState> state_with_work(bool work) {
    auto s = std::make_shared<RemoteState>();
    s->manifest.version = "7";
    if (work) s->plan.delete_.push_back("BepInEx/plugins/old.dll");
    return s;
}

// Makes a result that fits both the given profile and the folder "/games/LC", with no issues and
// no pack state. Tests then change just the part they are about, such as the folder, to make it
// stale.
LaunchCheckResult result_for(const Profile& p, bool vanilla = false) {
    LaunchCheckResult r;
    r.profile_id = p.id;
    r.game_dir = "/games/LC";
    r.vanilla = vanilla;
    return r;
}

}  // namespace

// A check's modpack state is cached only when the profile has not changed
// since the check started; a stale one is not used for the warning either.
TEST(LaunchCheck, ModpackStateOfACheckOlderThanTheProfilesLastChangeIsDropped) {
    using namespace std::chrono_literals;
    // A fixed instant instead of now() makes the equal-times case exact, and 100 s above the epoch
    // keeps t0 - 1s later than a default-constructed time point.
    const auto t0 = std::chrono::steady_clock::time_point() + 100s;
    struct Case {
        const char* what;
        std::optional<std::chrono::steady_clock::time_point> changed_at;
        bool kept;
    };
    // The boundary counts as stale: a change at exactly t0 drops the state, since the check may
    // have read the profile before it changed. Only a change strictly earlier than the request
    // keeps it.
    const Case cases[] = {
        {"never changed", std::nullopt, true},
        {"changed before the check", t0 - 1s, true},
        {"changed at the start", t0, false},
        {"changed while it ran", t0 + 1s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppState s;
        s.config = config_with(subscriber("6"));
        PageStates pages;
        // The time passed here is the one that the result's requested time is weighed against. The
        // "never changed" case skips the call, so no change time exists for the profile.
        if (c.changed_at) forget_profile_caches(s, "0000abcd", *c.changed_at);
        LaunchCheckResult r = result_for(s.config.profiles[0]);
        r.requested = t0;
        // The plan holds work, so a state that is kept has to appear in both maps checked below,
        // pack_status and update_available.
        r.pack_status = state_with_work(true);
        apply_launch_check_result(s, pages, r);
        EXPECT_EQ(s.pack_status.count("0000abcd"), c.kept ? 1u : 0u);
        EXPECT_EQ(s.update_available.count("0000abcd"), c.kept ? 1u : 0u);
        ASSERT_TRUE(pages.launch.pending_check) << "the check result itself is handled in the next frame";
        // A stale check is not thrown away as a whole: the result still reaches the panel, but its
        // pack_status is null, so the later decision cannot warn from old data.
        EXPECT_EQ(pages.launch.pending_check->pack_status != nullptr, c.kept);
    }
}

// Starts with all the reasons true at once and removes the winning one at each step, so each
// expectation shows that its reason outranks those still left. The order is profile, operation or
// busy, running game, folder error, unknown folder, running check.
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
    // busy and operation_running lead to the same sentence, so each is tried without the other;
    // either alone must disable the buttons.
    in.busy = true;
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("An operation is running – wait for it to finish."));
    in.busy = false;
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("The game is already running."));
    in.game_running = false;
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("The given game folder does not exist: /x"));
    // While game_dir_error is set its text is returned word for word. Once it is gone and game_dir
    // is still empty, the general sentence that points to Settings takes its place.
    in.game_dir_error.reset();
    EXPECT_EQ(launch_disabled_reason(in),
              std::optional<std::string>("I can't find Lethal Company – set the folder in Settings."));
    in.game_dir = "/games/LC";
    EXPECT_EQ(launch_disabled_reason(in), std::optional<std::string>("Checking…"));
    in.preflight_running = false;
    // nullopt is the answer that leaves the buttons enabled.
    EXPECT_EQ(launch_disabled_reason(in), std::nullopt);

    // Translated where the panel translates, English where it does not.
    set_ui_language(UiLanguage::Hungarian);
    // Fresh inputs with one reason at a time, so that the language is the only thing that differs
    // from the steps above. The Hungarian wording itself is not pinned, only that it is not the
    // English one.
    LaunchButtonInputs running;
    running.profile_selected = true;
    running.game_running = true;
    running.game_dir = "/g";
    EXPECT_EQ(launch_disabled_reason(running), std::optional<std::string>("The game is already running."));
    running.game_running = false;
    running.preflight_running = true;
    EXPECT_NE(launch_disabled_reason(running), std::optional<std::string>("Checking…"));
    // The language is not a parameter of launch_disabled_reason, so it outlives this test; left on
    // Hungarian it would break later comparisons with English text. The checks above are EXPECT,
    // not ASSERT, so a failing one still gets here.
    set_ui_language(UiLanguage::English);
}

// A launch may go on only if the profile it was checked for is still the active one and the game
// folder is still the same. The first call satisfies both, and the failing ones each break one of
// them.
TEST(LaunchCheck, TargetMustStillBeTheSelectedProfileAndGameFolder) {
    Profile p = subscriber("3");
    AppConfig cfg = config_with(p);
    EXPECT_TRUE(launch_target_still_valid(cfg, p.id, "/games/LC", std::filesystem::path("/games/LC")));
    // std::filesystem::path compares element by element, so a doubled separator is still the same
    // folder; a plain string comparison would refuse this launch.
    EXPECT_TRUE(launch_target_still_valid(cfg, p.id, "/games/LC", std::filesystem::path("/games//LC")));
    EXPECT_FALSE(launch_target_still_valid(cfg, p.id, "/games/LC", std::filesystem::path("/games/Other")));
    EXPECT_FALSE(launch_target_still_valid(cfg, p.id, "/games/LC", std::nullopt));
    EXPECT_FALSE(launch_target_still_valid(cfg, "ffffffff", "/games/LC", std::filesystem::path("/games/LC")));
    // Here the checked profile is still in the configuration but no longer selected, which shows
    // that merely existing is not enough.
    cfg.active_profile = "ffffffff";
    EXPECT_FALSE(launch_target_still_valid(cfg, p.id, "/games/LC", std::filesystem::path("/games/LC")));
}

// Each row is decided against a configuration and folder that fit its result, so none is dropped
// as outdated and the outcome depends on role, launch kind, pack state and issues alone.
TEST(LaunchCheck, DecisionsForTheKindsOfProfileAndLaunch) {
    const std::filesystem::path game = "/games/LC";
    struct Case {
        const char* what;
        Profile profile;
        bool vanilla;
        std::shared_ptr<const RemoteState> status;
        // Says whether an update is already known to be waiting. It matters when a modded
        // subscriber launch has no status; the vanilla and owner rows set it to true and still
        // launch at once.
        bool pending;
        std::vector<PreflightIssue> issues;
        LaunchDecision::Kind kind;
        bool warning;
        // Separate from warning because the two can differ: a subscriber with nothing installed
        // gets no pack warning, yet the popup opened by the Steam issue still offers to update
        // first.
        bool offer_update;
    };
    Profile owner = subscriber("3");
    // The link stays the same and only the role changes, so the owner row shows that the role
    // alone silences the pending update.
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
            // Guards the back() calls below, which are undefined on an empty vector. The pack
            // warning is expected as the last issue and never as a severe one, so being behind the
            // pack does not block a launch.
            ASSERT_FALSE(d.popup.issues.empty());
            EXPECT_EQ(d.popup.issues.back().text, *d.warning);
            EXPECT_FALSE(d.popup.issues.back().severe);
        }
    }

    // With no pack state there is nothing to describe in detail, so the warning is the fixed
    // kPackNotDownloadedWarning text.
    auto pending_only = decide_launch_check(result_for(subscriber("3")), config_with(subscriber("3")), game, true);
    EXPECT_EQ(pending_only.warning, std::optional<std::string>(kPackNotDownloadedWarning));

    LaunchPopup popup;
    // The severe issue comes second on purpose: one anywhere in the list blocks, not just at the
    // front.
    popup.issues = {{"a", false}, {"b", true}};
    EXPECT_TRUE(popup.blocked());
    popup.issues = {{"a", false}};
    EXPECT_FALSE(popup.blocked());

    // A result for another game folder is dropped.
    auto moved = decide_launch_check(result_for(unlinked), config_with(unlinked), std::filesystem::path("/other"), false);
    EXPECT_EQ(moved.kind, LaunchDecision::Kind::Drop);
}

// Three conditions must hold together: a modded launch, a link with the subscriber role and an
// installed version. Each refusal breaks at least one of them, and the empty Profile covers a
// profile with no link at all.
TEST(LaunchCheck, PackCheckOnlyForAModdedLaunchOfAnInstalledSubscriber) {
    Profile owner = subscriber("3");
    owner.link->role = Role::Owner;
    EXPECT_TRUE(wants_pack_check(subscriber("3"), false));
    EXPECT_FALSE(wants_pack_check(subscriber("3"), true));
    EXPECT_FALSE(wants_pack_check(subscriber(std::nullopt), false));
    EXPECT_FALSE(wants_pack_check(owner, false));
    EXPECT_FALSE(wants_pack_check(Profile{}, false));
}

// ---- The panel drawn headless ----

#include "gui/jobs/jobs.hpp"
#include "gui/launch/launch_panel.hpp"
#include "gui/launch/launch_state.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/main_window.hpp"
#include "gui/shell/widgets.hpp"
#include "support/gui_harness.hpp"
#include "support/page_draw.hpp"
#include "support/temp_home.hpp"

namespace {

// Holds a whole app whose jobs never get a thread: start requests are only recorded. A started
// check therefore stays running until a test clears it, and tests plant finished results in
// pending_check themselves. Two lambdas capture this, so a fixture must stay where it was built.
struct PanelFixture {
    // Declared first, so it exists before the app is built and is destroyed after it; members go
    // in reverse order.
    vorda::testing::TempHome home;
    GuiApp app;
    test::GuiHarness h;
    std::vector<std::string> started;  // names of the threads asked for

    PanelFixture() {
        Profile p = subscriber(std::string("7"));
        p.path = home.root() / "profile";
        app.state.config.profiles.push_back(p);
        app.state.config.active_profile = p.id;
        // The same folder that result_for() and popup() carry, so their launch target counts as
        // unchanged unless a test alters it.
        app.state.game_dir = "/games/LC";
        // A watcher that is never started: the game does not run.
        app.pages.launch.watcher_tried = true;
        app.pages.launch.watcher = std::make_shared<GameWatcher>([] { return false; });
        // Returns success so that the job counts as started, but drops the body, so nothing runs
        // and nothing ever reports back.
        app.jobs.start_thread = [this](const std::string& name, ThreadBody) -> Status {
            started.push_back(name);
            return {};
        };
    }
    test::GuiHarness::Draw draw() {
        return test::in_page_window([this] { draw_launch_panel(app.pages.launch, app.state, app.jobs); },
                                    ImVec2(1100, 720));
    }
    // Makes a popup that fits the fixture's profile and folder. severe decides between a warning
    // the user may override and an issue that blocks the launch.
    LaunchPopup popup(bool severe) {
        LaunchPopup p;
        p.profile_id = "0000abcd";
        p.game_dir = "/games/LC";
        p.issues.push_back(PreflightIssue{"BepInEx is missing.", severe});
        return p;
    }
};

}  // namespace

// A press starts the check once; while it runs both buttons are disabled.
TEST(LaunchPanel, PressStartsOneCheckAndDisablesTheButtons) {
    PanelFixture f;
    f.h.frames(2, f.draw());
    f.h.click("▶ Launch", f.draw());
    EXPECT_TRUE(f.app.jobs.running_keys.count("launch:preflight"));
    // The thread's name is the job's key with "job:" in front, which is why this text differs from
    // the key looked up above.
    EXPECT_EQ(f.started, (std::vector<std::string>{"job:launch:preflight"}));
    // The key is still in running_keys because the recorded job never finishes, so both presses
    // meet disabled buttons and the count stays at 1.
    f.h.click("Launch vanilla", f.draw());
    f.h.click("▶ Launch", f.draw());
    EXPECT_EQ(f.started.size(), 1u) << "disabled while \"Checking…\"";

    // No game folder known: nothing starts either.
    f.app.jobs.running_keys.clear();
    f.app.jobs.tasks.clear();
    f.app.state.game_dir.reset();
    f.app.state.game_dir_error = "Steam was not found.";
    f.h.click("▶ Launch", f.draw());
    EXPECT_EQ(f.started.size(), 1u);
}

// Without a selected profile (none chosen, or one that is gone from the
// configuration) both buttons are drawn dimmed and a click starts nothing.
TEST(LaunchPanel, WithoutAProfileBothButtonsAreDimmedAndInert) {
    const char* const kButtons[] = {"Launch vanilla", "▶ Launch"};
    PanelFixture f;
    f.h.frames(2, f.draw());
    // First shows both buttons enabled at full alpha, so the dimming found later comes from the
    // lost selection and not from how they are normally drawn.
    for (const char* label : kButtons) {
        auto item = f.h.item(label);
        ASSERT_TRUE(item) << label;
        EXPECT_FALSE(item->disabled) << label;
        EXPECT_EQ(item->alpha, 1.0f) << label;
    }
    // An empty selection and an id that no profile has must behave alike; the second would slip
    // through if only the optional were tested for a value.
    for (std::optional<std::string> active : {std::optional<std::string>(), std::optional<std::string>("0000dead")}) {
        f.app.state.config.active_profile = active;
        f.h.frames(2, f.draw());
        for (const char* label : kButtons) {
            auto item = f.h.item(label);
            ASSERT_TRUE(item) << label;
            EXPECT_TRUE(item->disabled) << label;
            // An upper bound instead of an exact alpha, so the test does not depend on how
            // strongly the theme dims disabled items.
            EXPECT_LT(item->alpha, 0.9f) << label << " is not drawn dimmed";
            f.h.click(label, f.draw());
        }
        EXPECT_TRUE(f.started.empty());
        EXPECT_TRUE(f.app.jobs.running_keys.empty());
        EXPECT_FALSE(f.app.jobs.operation);
    }
}

// A result without issues launches at once; one that no longer fits is dropped.
TEST(LaunchPanel, CheckResultLaunchesAtOnceOrIsDropped) {
    PanelFixture f;
    // Planting the result takes the place of a finished check; the next drawn frame picks it up
    // and decides. The vanilla flag is what gives the operation its title below.
    f.app.pages.launch.pending_check = result_for(f.app.state.config.profiles[0], true);
    f.h.frames(1, f.draw());
    ASSERT_TRUE(f.app.jobs.operation);
    EXPECT_EQ(f.app.jobs.operation->title, "Launch vanilla");
    EXPECT_FALSE(f.app.pages.launch.popup);

    // Clears the first launch, which would otherwise still be there when the second half expects
    // no operation.
    f.app.jobs.operation.reset();
    LaunchCheckResult moved = result_for(f.app.state.config.profiles[0]);
    moved.game_dir = "/elsewhere";
    f.app.pages.launch.pending_check = moved;
    f.h.frames(1, f.draw());
    EXPECT_FALSE(f.app.jobs.operation);
    // The outdated result is not dropped silently: the user is told that the target changed.
    EXPECT_EQ(f.app.state.error.value_or(""), kLaunchTargetChanged);
}

// Runs through the ways out of the popup on one fixture. Each block plants a new popup, because
// the one before has been closed, and clears any operation it started.
TEST(LaunchPanel, PopupButtonsAndDismissal) {
    PanelFixture f;
    // Only warnings: "Launch anyway" and "Cancel"; Escape closes.
    f.app.pages.launch.popup = f.popup(false);
    // Dear ImGui hides a popup on the frame it opens, so the second frame is the first to show it.
    f.h.frames(2, f.draw());
    EXPECT_TRUE(f.h.shows("Warning"));
    EXPECT_TRUE(f.h.item("Launch anyway"));
    f.h.press_key(ImGuiKey_Escape, f.draw());
    EXPECT_FALSE(f.app.pages.launch.popup);
    EXPECT_FALSE(f.app.jobs.operation);

    // A click on the dimmed backdrop closes it too; a click on its own
    // button is not a click outside it.
    f.app.pages.launch.popup = f.popup(false);
    f.h.frames(2, f.draw());
    // A point near the lower left corner of the 1100 by 720 page, clear of the popup itself.
    f.h.click_at(ImVec2(5, 700), f.draw());
    EXPECT_FALSE(f.app.pages.launch.popup);
    f.app.pages.launch.popup = f.popup(false);
    f.h.frames(2, f.draw());
    f.h.click("Launch anyway", f.draw());
    ASSERT_TRUE(f.app.jobs.operation);
    EXPECT_EQ(f.app.jobs.operation->title, "Launch");
    f.app.jobs.operation.reset();

    // A severe issue blocks: only "Close".
    f.app.pages.launch.popup = f.popup(true);
    f.h.frames(2, f.draw());
    EXPECT_TRUE(f.h.shows("Cannot launch right now"));
    // The button must be missing altogether, not just disabled, so a severe issue offers no way to
    // go on.
    EXPECT_FALSE(f.h.item("Launch anyway"));
    f.h.click("Close", f.draw());
    EXPECT_FALSE(f.app.pages.launch.popup);

    // "Launch anyway" after the selection changed launches nothing.
    f.app.pages.launch.popup = f.popup(false);
    f.h.frames(2, f.draw());
    // The selection goes after the popup has been drawn, while the popup still carries the old
    // profile id. The target therefore has to be checked again at the click, not only when the
    // popup opens.
    f.app.state.config.active_profile.reset();
    f.h.click("Launch anyway", f.draw());

    EXPECT_FALSE(f.app.jobs.operation);
    EXPECT_EQ(f.app.state.error.value_or(""), kLaunchTargetChanged);

    // "⬇ Update first" queues the Update page.
    f.app.state.config.active_profile = "0000abcd";
    auto p = f.popup(false);
    p.offer_update_first = true;
    f.app.pages.launch.popup = p;
    f.h.frames(2, f.draw());
    f.h.click("⬇ Update first", f.draw());
    EXPECT_FALSE(f.app.pages.launch.popup);
    // The page change is queued, not carried out during drawing. Nothing here applies pending
    // actions, so the entry can still be read; the size is asserted before element 0 is used.
    ASSERT_EQ(f.app.state.pending_actions.size(), 1u);
    EXPECT_EQ(std::get<OpenPage>(f.app.state.pending_actions[0]).page, Page::Update);
}

// The check's result opens the popup in a frame of its own, after which the
// program would sleep: it asks for the frames the popup needs to show. The
// popup's black backdrop is in the style while it is open, the theme's after.
TEST(LaunchPanel, PopupFromACheckResultShowsWithoutFurtherInput) {
    PanelFixture f;
    // Draws the whole main window instead of the panel alone, since the test also follows the
    // backdrop colour in the shared style.
    auto draw = [&] { draw_main_window(f.app); };
    f.h.frames(2, draw);
    const ImVec4 theme = ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg];
    LaunchCheckResult r = result_for(f.app.state.config.profiles[0], true);
    // A non-severe issue is needed to get a popup at all: the same vanilla result without issues
    // would launch at once.
    r.issues.push_back(PreflightIssue{"There is a BepInEx folder in the game folder.", false});
    f.app.pages.launch.pending_check = r;
    (void)take_animation_request();
    f.h.frame(draw);
    ASSERT_TRUE(f.app.pages.launch.popup);
    int frames = 1;
    // Imitates a loop that draws only on request. A single request ends with frames at 2, none
    // leaves it at 1, and the limit of 100 stops a popup that would keep asking forever.
    while (take_animation_request() && frames < 100) {
        f.h.frame(draw);
        ++frames;
    }
    EXPECT_GT(frames, 1) << "no frame was asked for after the popup opened";
    EXPECT_LT(frames, 100) << "it keeps asking for frames";
    EXPECT_TRUE(f.h.shows("There is a BepInEx folder in the game folder.")) << f.h.text();
    EXPECT_TRUE(f.h.item("Launch anyway"));
    const ImVec4 dim = ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg];
    // Compared as packed 8-bit colours, because an alpha of 100 out of 255 has no exact float
    // value.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(dim), IM_COL32(0, 0, 0, 100));

    f.h.press_key(ImGuiKey_Escape, draw);
    EXPECT_FALSE(f.app.pages.launch.popup);
    const ImVec4 after = ImGui::GetStyle().Colors[ImGuiCol_ModalWindowDimBg];
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(after), ImGui::ColorConvertFloat4ToU32(theme));
}

// The copy button beside Launch puts the Steam launch options of the selected
// profile on the clipboard and shows them with what they cannot do; it needs
// no free moment to launch, only a profile and the game folder.
TEST(LaunchPanel, CopySteamLaunchOptionsPutsTheTextOnTheClipboardAndShowsIt) {
    namespace fs = std::filesystem;
    using vorda::testing::write_text;
    const char* kCopy = "📋 Copy Steam launch options";
    PanelFixture f;
    // A reference into the profiles vector, valid only as long as no profile is added or removed
    // during the test.
    const Profile& p = f.app.state.config.profiles[0];
    write_text(p.path / "BepInEx/core/BepInEx.Preloader.dll", "MZ");
    write_text(p.path / ".doorstop_version", "4.0.0");
    // The expected text comes from steam_launch_options itself, so this test covers the button,
    // clipboard and display, not the wording of the options. The loader files must be written
    // before this call.
    auto expected = steam_launch_options(p, "/games/LC");
    ASSERT_TRUE(expected.ok());
    ImGui::SetClipboardText("before");

    // Marks a check as running without starting one, the state in which the launch buttons are
    // disabled.
    f.app.jobs.running_keys.insert("launch:preflight");
    f.h.frames(2, f.draw());
    auto item = f.h.item(kCopy);
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->disabled) << "a running check does not stop a copy";
    f.h.click(kCopy, f.draw());
    f.h.frames(2, f.draw());
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), expected.value());
    EXPECT_TRUE(f.h.shows(expected.value())) << f.h.text();
    EXPECT_TRUE(f.h.shows("Launch Options in Steam"));
    EXPECT_TRUE(f.started.empty());
    EXPECT_FALSE(f.app.jobs.operation);
    f.h.press_key(ImGuiKey_Escape, f.draw());
    EXPECT_FALSE(f.app.pages.launch.steam_options);
    f.h.frames(2, f.draw());
    EXPECT_FALSE(f.h.shows(expected.value()));

    // A profile without its loader: the reason, and the clipboard is left alone.
    ImGui::SetClipboardText("before");
    // Only the loader's folder goes and .doorstop_version stays, so that file alone must not be
    // enough for a copy.
    fs::remove_all(p.path / "BepInEx");
    f.h.click(kCopy, f.draw());
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), "before");
    EXPECT_EQ(f.app.state.error.value_or(""), no_bepinex_text(p));
    EXPECT_FALSE(f.app.pages.launch.steam_options);

    // No game folder known: dimmed and inert.
    f.app.state.game_dir.reset();
    f.app.state.game_dir_error = "Steam was not found.";
    f.h.frames(2, f.draw());
    ASSERT_TRUE(f.h.item(kCopy));
    EXPECT_TRUE(f.h.item(kCopy)->disabled);
}
