// The frame: status operations, the application object, deferred actions, the
// frame's timers, the frame's own job results, desktop integration, and the
// draw functions in a headless toolkit context.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "config/config_edit.hpp"
#include "gui/jobs/frame_jobs.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/closing.hpp"
#include "gui/shell/crash_banner.hpp"
#include "gui/shell/desktop_integration.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/icon.hpp"
#include "gui/shell/main_window.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/mods/mods_page.hpp"
#include "gui/publish/publish_page.hpp"
#include "lib/fsutil.hpp"
#include "lib/localtime.hpp"
#include "lib/state_file.hpp"
#include "mods/mods.hpp"
#include "push/discord.hpp"
#include "schedule/schedule.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "lib/paths.hpp"
#include "lib/translations.hpp"
#include "support/config_file_states.hpp"
#include "support/gui_harness.hpp"
#include "support/source_tokens.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using namespace std::chrono_literals;

namespace {

// Runs the desktop window's logic and its draw functions without a real window. A test builds an
// AppState or GuiApp, feeds frame_logic a FrameInput with a chosen time, or draws through
// GuiHarness, then looks at the state, the files in the temporary home or the recorded items. Many
// tests replace jobs.start_thread, so that a job runs inline or not at all. Tests about saving
// write config.json first, build the state from it, put the file into a fault state with a guard
// and release that before the save that must succeed. The interface language is shared by the
// whole process, so it is set back to English.
Profile profile(std::string id, std::string name, std::optional<Role> role = std::nullopt,
                ProfileKind kind = ProfileKind::managed()) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.kind = kind;
    // A path string only: no folder is created here. The id in it keeps the paths of a test's
    // profiles apart.
    p.path = "/tmp/vorda-gui-test-" + p.id;
    if (role) {
        // Without a role the profile keeps an empty link, which is how the tests make a profile
        // that belongs to no modpack; a queued CheckModpack for such a profile starts no job.
        Link l;
        l.role = *role;
        l.remote = new_remote_config("https://forge.example", "o", "r");
        p.link = l;
    }
    return p;
}

// The Update page's first draw asks the update repository for a new release:
// in these tests it is a loopback port nobody listens on, never the internet.
constexpr const char* kLoopbackUpdateRepo = "http://127.0.0.1:1/pelmark/vorda";

// Gives a test its own home folder and the built-in translations. The table is registered in the
// constructor because some tests switch to Hungarian and compare whole sentences.
struct HomeFixture : ::testing::Test {
    vorda::testing::TempHome home;
    HomeFixture() { register_translation_table(builtin_translation_table()); }
    // A job a test left running would outlive its home folder and meet the
    // program's statics being destroyed at exit.
    ~HomeFixture() override {
        // The destructor's body runs before the member home is destroyed, so job threads still
        // find their folder while they end. The limit of 60 seconds turns a thread that hangs into
        // a failed expectation instead of a test run that never ends.
        EXPECT_TRUE(wait_for_job_threads(std::chrono::seconds(60))) << live_job_threads() << " job thread(s) left";
        // The language outlives the test, and an ASSERT can leave a test body before its own
        // reset. Setting it here keeps a Hungarian text out of the next test.
        set_ui_language(UiLanguage::English);
    }
    // Writes the text as it is, without going through save_config, so a test can also put down
    // JSON that cannot be parsed. The temporary stream is closed at the end of the statement, so
    // the content is on disk when the call returns.
    void write_config(const std::string& json) {
        std::ofstream(home.config() / "config.json") << json;
    }
};

std::string read_file_text(const std::filesystem::path& p) {
    // A file that cannot be read gives an empty string, the same as an empty file. Where that
    // difference matters, the caller checks with exists() as well.
    auto r = read_file(p);
    return r ? std::move(r).value() : std::string();
}

bool has_line(const std::vector<std::string>& log, std::string_view text) {
    // Compares whole lines. A line with an extra prefix, such as "Hiba: ", does not count as the
    // line without it.
    for (const auto& l : log)
        if (l == text) return true;
    return false;
}

}  // namespace

// ---- Status operations ----------------------------------------------------------

TEST_F(HomeFixture, StatusAndErrorReplaceEachOtherAndTheLogKeeps500Lines) {
    AppState s;
    // Status and error take each other's place, so the order error, status, error ends with an
    // error and no status. The log still gets a line for each call, the errors with the prefix
    // "Hiba: " although the language is English here.
    set_error(s, "broken");
    set_status(s, "fine");
    EXPECT_EQ(s.status, std::optional<std::string>("fine"));
    EXPECT_FALSE(s.error);
    set_error(s, "broken again");
    EXPECT_FALSE(s.status);
    EXPECT_EQ(s.log, (std::vector<std::string>{"Hiba: broken", "fine", "Hiba: broken again"}));

    AppState t;
    // 501 numbered lines go into a log that holds 500: line "1" falls out at the front, so "2" is
    // now the oldest and "501" the newest.
    for (int i = 1; i <= 501; ++i) push_log(t, std::to_string(i));
    ASSERT_EQ(t.log.size(), 500u);
    EXPECT_EQ(t.log.front(), "2");
    EXPECT_EQ(t.log.back(), "501");
}

// Covers the four ways a profile switch can end. Selecting the profile that is already selected
// succeeds even during an operation, another one is then refused with the waiting text, and an
// unknown id is refused without a word. A refused switch leaves the selection where it was.
TEST_F(HomeFixture, SwitchProfileCases) {
    struct Case {
        const char* name;
        std::optional<std::string> active;
        bool busy;
        std::string target;
        bool result;
        std::optional<std::string> active_after;
        bool waiting_text;
    };
    const Case cases[] = {
        {"already selected while busy", "aaaaaaaa", true, "aaaaaaaa", true, "aaaaaaaa", false},
        {"another while busy", "aaaaaaaa", true, "bbbbbbbb", false, "aaaaaaaa", true},
        {"unknown id", "aaaaaaaa", false, "cccccccc", false, "aaaaaaaa", false},
        {"another when idle", "aaaaaaaa", false, "bbbbbbbb", true, "bbbbbbbb", false},
    };
    for (const Case& c : cases) {
        AppState s;
        s.config.profiles = {profile("aaaaaaaa", "A"), profile("bbbbbbbb", "B")};
        s.config.active_profile = c.active;
        s.busy = c.busy;
        // The earlier error is a marker: it disappears in the one row where the waiting text is
        // set, and staying in the others shows that a switch does not touch the error line by
        // itself.
        s.error = "an earlier error";
        EXPECT_EQ(switch_profile(s, c.target), c.result) << c.name;
        EXPECT_EQ(s.config.active_profile, c.active_after) << c.name;
        EXPECT_EQ(s.status.has_value(), c.waiting_text) << c.name;
        // The waiting text is a status like any other: logged, and the old error goes.
        EXPECT_EQ(s.error.has_value(), !c.waiting_text) << c.name;
        EXPECT_EQ(has_line(s.log, "Wait for the running operation to finish, then switch profiles."), c.waiting_text)
            << c.name;
    }
}

TEST_F(HomeFixture, SavingRefusedByALoadProblemShowsTheErrorAndKeepsTheTime) {
    AppState s;
    // With load_problem set, a save is refused before it reaches the file, so that a config.json
    // this program could not read is not overwritten by the window's copy.
    s.config.load_problem = "config.json is of a newer version";
    // An empty time makes a recorded one visible: it must still be empty after the refused save
    // and filled after the one that succeeds.
    s.config_mtime.reset();
    // A change to carry: a save with nothing to change touches no file.
    s.config.settings.download_limit_kib = 5;
    save_settings(s);
    ASSERT_TRUE(s.error);
    // rfind with start position 0 can match only at the beginning, so this is a test for the
    // prefix; the reason that follows it is free to vary.
    EXPECT_EQ(s.error->rfind("Failed to save settings: ", 0), 0u) << *s.error;
    EXPECT_FALSE(s.config_mtime);
    EXPECT_FALSE(try_save_settings(s));
    // The download limit changed above is still unsaved, so this second try has something to
    // write. It writes it, returns true and records the file's time.
    s.config.load_problem.reset();
    EXPECT_TRUE(try_save_settings(s));
    EXPECT_TRUE(s.config_mtime);
}

// A save of the window's copy with config.json in each state it can be in by
// then: the window keeps its profiles, the file gets all of them or stays as
// it was, a damaged file's new name reaches the error line, a busy lock is
// waited for a moment only and its change goes with the next save.
TEST_F(HomeFixture, ASaveOverAGoneDamagedOrBusyFileLosesNoProfile) {
    using vorda::testing::SaveOutcome;
    // The wording of a busy save with no success line after it. The same failure reads differently
    // once set_status follows, as the Busy branch below shows.
    const std::string busy =
        "Failed to save settings: config.json is busy: another vorda program is changing it; the change will be saved "
        "with the next one";
    // Each row names a state of config.json and the outcome expected from a save that meets it. A
    // row is independent of the one before: files set aside earlier are removed and notices not
    // yet shown are taken out of the queue first.
    for (const auto& c : vorda::testing::config_file_state_cases()) {
        SCOPED_TRACE(c.name);
        for (const auto& p : vorda::testing::config_set_asides()) std::filesystem::remove(p);
        (void)take_set_aside_notices();
        AppConfig start = default_config();
        // Three profiles, so that a lost one shows in the count, with A selected, so that the
        // switch to B is a change the save has to carry.
        start.profiles = {profile("aaaaaaaa", "A"), profile("bbbbbbbb", "B"), profile("cccccccc", "C")};
        start.active_profile = "aaaaaaaa";
        start.settings.mcp_autostart = false;
        ASSERT_TRUE(save_config(start).ok());
        GuiApp app;
        // Reports success but drops the body: a job counts as started and does no work. The frame
        // below can then start its timed jobs without anything reaching the disk or the network.
        app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
        // The state is read while the file is still good. The fault comes after this, so the
        // window holds a complete copy over a file that has changed beneath it.
        app.state = new_app_state(load_or_recover_config());
        AppState& s = app.state;

        vorda::testing::ConfigFileStateGuard guard;
        guard.apply(c.state);
        // Taken after the fault is in place, so the comparison is with the faulty file and not
        // with the good one saved above. The existence is kept apart because a missing file and an
        // empty one both read as an empty string.
        const std::string before = read_file_text(config_file_path());
        const bool existed = std::filesystem::exists(config_file_path());
        ASSERT_TRUE(switch_profile(s, "bbbbbbbb"));
        // switch_profile has already tried to save. When that save failed, this success line is
        // joined to the failure, which gives the "Selected B, but the settings could not be saved"
        // text expected below.
        set_status(s, "Selected B");
        FrameInput in;
        // config.json is read again when the window regains focus. An unfocused frame cannot count
        // as that, so the copy under test is not replaced by what is on disk.
        in.focused = false;
        // The frame takes the queued set-aside notices and puts them on the error line. The
        // WrittenSetAside rows look for the notice there.
        frame_logic(app, in);
        guard.release();

        ASSERT_EQ(s.config.profiles.size(), 3u) << "the window drops no profile";
        EXPECT_EQ(s.config.active_profile, std::optional<std::string>("bbbbbbbb"));
        AppConfig on_disk = load_or_recover_config();
        switch (c.outcome) {
        case SaveOutcome::Written:
        case SaveOutcome::WrittenSetAside: {
            EXPECT_EQ(on_disk.profiles.size(), 3u);
            EXPECT_EQ(on_disk.active_profile, std::optional<std::string>("bbbbbbbb"));
            auto asides = vorda::testing::config_set_asides();
            // Both written outcomes put the full configuration on disk. They differ in what
            // happened to the old file: a damaged one is kept under a new name, and the error line
            // must give that path.
            if (c.outcome == SaveOutcome::WrittenSetAside) {
                ASSERT_EQ(asides.size(), 1u);
                ASSERT_TRUE(s.error) << "the set-aside is said where the user looks";
                EXPECT_NE(s.error->find("set aside: " + asides[0].string()), std::string::npos) << *s.error;
            } else {
                EXPECT_TRUE(asides.empty());
                EXPECT_EQ(s.status, std::optional<std::string>("Selected B"));
            }
            break;
        }
        case SaveOutcome::Refused:
        case SaveOutcome::Busy:
            // A save that did not happen leaves an error and no status. The file must be as it
            // was, byte for byte if it existed, and still missing if it did not.
            ASSERT_TRUE(s.error);
            EXPECT_FALSE(s.status);
            if (c.outcome == SaveOutcome::Busy)
                EXPECT_EQ(*s.error, "Selected B, but the settings could not be saved: config.json is busy: another vorda "
                                    "program is changing it; the change will be saved with the next one");
            EXPECT_EQ(std::filesystem::exists(config_file_path()), existed);
            if (existed) {
                EXPECT_EQ(read_file_text(config_file_path()), before) << "the file is left as it was";
            }
            break;
        }
        if (c.outcome == SaveOutcome::Refused) {
            // The file mended meanwhile: the next save carries the change,
            // and its failure leaves the error line.
            ASSERT_TRUE(save_config(start).ok());
            // The file written just above selects A again. Finding B on disk afterwards shows that
            // the switch refused earlier was kept and went out together with this zoom change.
            s.config.settings.zoom = 2.0f;
            ASSERT_TRUE(try_save_settings(s));
            EXPECT_FALSE(s.error) << *s.error;
            EXPECT_EQ(load_or_recover_config().active_profile, std::optional<std::string>("bbbbbbbb"));
        }
        if (c.outcome == SaveOutcome::Busy) {
            // The next save, any save, carries the change that waited.
            s.config.settings.zoom = 2.0f;
            // The zoom is a new change and the selection an old one. One save carries both, so B
            // and 2.0 are both expected in the file.
            ASSERT_TRUE(try_save_settings(s));
            EXPECT_FALSE(s.error) << "the busy text said the next save would carry it, and it did";
            AppConfig later = load_or_recover_config();
            EXPECT_EQ(later.active_profile, std::optional<std::string>("bbbbbbbb"));
            EXPECT_FLOAT_EQ(later.settings.zoom, 2.0f);
            // The wording of a busy save alone, without a success line after it.
            vorda::testing::ConfigFileStateGuard again;
            // A second guard, since the first was released. The zoom goes from the saved 2.0 to
            // 1.5, which gives the save something to write and so a reason to ask for the lock.
            again.apply(vorda::testing::ConfigFileState::Locked);
            s.config.settings.zoom = 1.5f;
            EXPECT_FALSE(try_save_settings(s));
            EXPECT_EQ(s.error, std::optional<std::string>(busy));
            again.release();
            // The holder wrote meanwhile, and the window reads the file again:
            // its own change waits on top of what it read.
            ASSERT_TRUE(edit_config_file([](AppConfig& cfg) -> Status {
                            // Stands for the other program's edit: it drops the last profile, so
                            // the file has two profiles and still the zoom 2.0, while the window
                            // holds three and the unsaved 1.5.
                            cfg.profiles.pop_back();
                            return {};
                        }).ok());
            ConfigLoadResult reread = load_config(config_file_path(), gale_profiles_dir());
            ASSERT_TRUE(reread.ok());
            // Adopting merges in one direction: profiles come from the file, which leaves two, and
            // the window's unsaved zoom of 1.5 is put back on top of the file's 2.0. Replacing the
            // configuration outright would lose the zoom without a word.
            adopt_loaded_config(s, std::move(reread).value());
            EXPECT_EQ(s.config.profiles.size(), 2u);
            EXPECT_FLOAT_EQ(s.config.settings.zoom, 1.5f);
            // Replaces the busy text by hand. The successful save may take away only the text that
            // its own success makes untrue, so this one has to stay.
            s.error = "an error of another kind";
            ASSERT_TRUE(try_save_settings(s));
            EXPECT_EQ(s.error, std::optional<std::string>("an error of another kind")) << "only the busy text goes";
            EXPECT_FLOAT_EQ(load_or_recover_config().settings.zoom, 1.5f);
        }
    }
}

// One failed save in a frame is the failure of its own handler: a later job
// result of the same frame reports its own success unchanged.
TEST_F(HomeFixture, ASaveFailureReachesOnlyTheHandlerWhoseSaveFailed) {
    GuiApp app;
    app.state.config.profiles = {profile("aaaaaaaa", "A")};
    app.state.config.load_problem = "config.json is of a newer version";
    // Runs the body on the calling thread, so both results are waiting in order when
    // poll_operation is called, and one call applies them one after the other.
    app.jobs.start_thread = [](const std::string&, ThreadBody body) -> Status {
        body();
        return {};
    };
    start_task(app.jobs, "first", []() -> JobResult {
        return [](AppState& s, PageStates&) {
            // The load problem makes this save fail. The success line that follows is rewritten to
            // tell both, and its closing full stop gives way to ", but the settings could not be
            // saved".
            save_settings(s);
            set_status(s, "First done.");
        };
    });
    start_task(app.jobs, "second", []() -> JobResult {
        return [](AppState& s, PageStates&) { s.log.push_back("second ran"); set_status(s, "Second done."); };
    });
    poll_operation(app.jobs, app.state, app.pages);
    ASSERT_TRUE(has_line(app.state.log, "second ran"));
    EXPECT_TRUE(has_line(app.state.log, "Hiba: First done, but the settings could not be saved: Settings cannot be "
                                        "saved because config.json cannot be loaded: config.json is of a newer version"));
    // The second handler saved nothing, so its line is a plain status. Had the first handler's
    // failure been carried over, this line would also have become an error.
    EXPECT_EQ(app.state.status, std::optional<std::string>("Second done."));
}

// A change held back by another program's config.lock is saved by the window
// itself: a timer wakes it about a second later, each try waits a moment
// only, the busy text goes once the save is made, and no input is needed.
TEST_F(HomeFixture, AChangeHeldBackByABusyLockIsSavedWithoutFurtherInput) {
    AppConfig start = default_config();
    start.profiles = {profile("aaaaaaaa", "A"), profile("bbbbbbbb", "B")};
    start.active_profile = "aaaaaaaa";
    start.settings.mcp_autostart = false;
    ASSERT_TRUE(save_config(start).ok());
    GuiApp app;
    app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    app.state = new_app_state(load_or_recover_config());
    AppState& s = app.state;
    // No frame has run and nothing is held back, so there is no deadline yet. Any deadline seen
    // further down therefore comes from the held-back save.
    EXPECT_FALSE(next_timer_deadline(app)) << "nothing waits: nothing wakes the window";

    vorda::testing::ConfigFileStateGuard other;
    other.apply(vorda::testing::ConfigFileState::Locked);
    ASSERT_TRUE(switch_profile(s, "bbbbbbbb"));
    set_status(s, "Selected B");
    // The switch has already failed on the lock. The joined line is kept in busy_line, so that the
    // later frames can show that a retry neither repeats nor rewords it.
    ASSERT_TRUE(s.error);
    const std::string busy_line = *s.error;
    auto wake = next_timer_deadline(app);
    ASSERT_TRUE(wake) << "a timer wakes the sleeping window for the retry";
    // The retry is due about a second after the failed save. The extra 100 ms leave room for the
    // clock reading between the two.
    EXPECT_LE(*wake - monotonic_now(), 1100ms);

    // Still held: the retry waits a moment only and says nothing new.
    const size_t lines = s.log.size();
    FrameInput in;
    in.focused = false;
    // The frame is given the deadline as its time instead of sleeping until then. The retry must
    // be due at exactly that moment, or a window woken by its own timer would do nothing.
    in.now = *wake;
    auto before = monotonic_now();
    frame_logic(app, in);
    // Here the real clock is read, because the wait for the lock is real: the frame as a whole
    // must end before the drawing thread's lock limit has passed.
    EXPECT_LT(monotonic_now() - before, kDrawingThreadLockWait);
    EXPECT_EQ(s.error, std::optional<std::string>(busy_line));
    EXPECT_EQ(s.log.size(), lines);
    EXPECT_EQ(load_or_recover_config().active_profile, std::optional<std::string>("aaaaaaaa"));
    auto again = next_timer_deadline(app);
    ASSERT_TRUE(again);
    // A retry that failed sets a new time after the old one, again about a second away. Keeping
    // the old deadline would wake the loop without a pause.
    EXPECT_GT(*again, *wake);
    EXPECT_LE(*again - *wake, 1100ms);

    // Freed: the next retry saves, and the line is the success line again.
    other.release();
    in.now = *again;
    frame_logic(app, in);
    EXPECT_EQ(load_or_recover_config().active_profile, std::optional<std::string>("bbbbbbbb"));
    EXPECT_FALSE(s.error) << *s.error;
    EXPECT_EQ(s.status, std::optional<std::string>("Selected B"));
    auto later = next_timer_deadline(app);
    ASSERT_TRUE(later);
    // The frame at *wake started the first crash scan, whose next one is due 15 seconds later. The
    // save came about one second after that frame, so some 14 seconds are left, above the bound of
    // 10.
    EXPECT_GE(*later - in.now, 10s) << "no retry is due any more: only the slow timers";
}

// The window's close does not drop a change held back by another program's
// config.lock: the window stays open, says that it saves the change first and
// which file is busy, and closes once the timer's retry saved it. Asked to
// quit without it, it says what is then lost and asks again; "Keep waiting"
// and "Keep the window open" go back. Nothing held back: it closes at once.
TEST_F(HomeFixture, AClosingWindowSavesTheHeldBackChangeFirstOrSaysWhatAQuitLoses) {
    // Each block gets its own saved file and state through this helper: two profiles, A selected,
    // no language set, and jobs that start but do no work.
    auto start_app = [&](GuiApp& app) {
        AppConfig start = default_config();
        start.profiles = {profile("aaaaaaaa", "A"), profile("bbbbbbbb", "B")};
        start.active_profile = "aaaaaaaa";
        start.settings.mcp_autostart = false;
        ASSERT_TRUE(save_config(start).ok());
        app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
        app.state = new_app_state(load_or_recover_config());
    };
    // One turn of the window: logic first, then drawing, inside a single toolkit frame. The caller
    // passes the time, so a retry can be made due without waiting for it.
    auto frame = [](GuiApp& app, test::GuiHarness& h, std::chrono::steady_clock::time_point now) {
        FrameInput in;
        in.focused = false;
        in.now = now;
        h.frames(1, [&] {
            frame_logic(app, in);
            draw_main_window(app);
        });
    };
    // The language switched while config.json is in `state`: its save meets that state.
    auto switch_language_over = [](GuiApp& app, vorda::testing::ConfigFileStateGuard& other,
                                   vorda::testing::ConfigFileState state) {
        other.apply(state);
        // The setting is changed directly and then saved, as a page does it. With the lock held,
        // the save is put off; with the folder gone, it fails for another reason. The blocks below
        // depend on that difference.
        app.state.config.settings.language = "hu";
        save_settings(app.state);
    };
    // The losses are named one by one and joined with "; ". The language comes before the
    // selection, and the same string is expected in the dialog and in the report at exit.
    const std::string lost = "the language (Magyar); the selected profile (“B”)";

    {
        SCOPED_TRACE("nothing held back");
        GuiApp app;
        start_app(app);
        // Nothing is unsaved, so asking to close is granted at once and the report at exit is an
        // empty string.
        EXPECT_TRUE(ask_to_close(app));
        EXPECT_EQ(report_left_at_exit(app), "");
    }
    {
        SCOPED_TRACE("the lock is free again when the close is asked");
        GuiApp app;
        start_app(app);
        vorda::testing::ConfigFileStateGuard other;
        switch_language_over(app, other, vorda::testing::ConfigFileState::Locked);
        // A retry time is what marks the change as waiting for a lock. The block on a save that
        // failed for another reason checks that this time is then missing.
        ASSERT_TRUE(app.state.held_back_retry_at);
        other.release();
        EXPECT_TRUE(ask_to_close(app)) << "the close tries the save once before it waits";
        EXPECT_EQ(load_or_recover_config().settings.language, std::optional<std::string>("hu"));
    }
    {
        SCOPED_TRACE("the lock stays held until the timer's retry");
        GuiApp app;
        start_app(app);
        test::GuiHarness h;
        vorda::testing::ConfigFileStateGuard other;
        switch_language_over(app, other, vorda::testing::ConfigFileState::Locked);
        // Adds the selection as a second unsaved change, so that the dialog has two items to name.
        ASSERT_TRUE(switch_profile(app.state, "bbbbbbbb"));
        auto before = monotonic_now();
        EXPECT_FALSE(ask_to_close(app));
        // Asking to close tries the save once more and meets the held lock. That try may take no
        // longer than the drawing thread's limit, or the window would freeze at the moment of
        // closing.
        EXPECT_LT(monotonic_now() - before, kDrawingThreadLockWait) << "the drawing thread waits a moment only";
        EXPECT_EQ(app.state.closing, ClosingStep::Waiting);
        auto wake = next_timer_deadline(app);
        ASSERT_TRUE(wake) << "the retry's timer wakes the sleeping window";
        frame(app, h, monotonic_now());
        frame(app, h, monotonic_now());
        EXPECT_TRUE(h.shows("Saving before closing")) << h.text();
        EXPECT_TRUE(h.shows("config.json is busy: another vorda program is changing it. The window closes as soon as "
                            "the change is saved."));
        EXPECT_TRUE(h.shows("Not saved yet: " + lost + ".")) << h.text();
        {
            // Once the dialog has settled, the waiting window sleeps until the retry's time: no frame is asked for.
            for (int i = 0; i < 60 && take_animation_request(); ++i) frame(app, h, monotonic_now());
            // The loop above has used up the animation requests of earlier frames, so the plan
            // below is built from one settled frame. An unchanged mark and no animation must lead
            // to a sleep that ends exactly at the retry's time.
            FrameMark before = frame_mark(app);
            frame(app, h, monotonic_now());
            FrameWaitInput plan;
            plan.changed = !(frame_mark(app) == before);
            plan.animating = take_animation_request();
            plan.now = monotonic_now();
            plan.deadline = next_timer_deadline(app);
            FrameWait w = plan_frame_wait(plan);
            EXPECT_FALSE(w.poll);
            EXPECT_EQ(w.until, wake);
        }
        // The retry runs at its deadline with the lock still held. It fails, so the change is
        // still unsaved and the window must not close.
        frame(app, h, *wake);
        EXPECT_FALSE(closing_done(app.state)) << "still held: the window stays";
        other.release();
        auto again = next_timer_deadline(app);
        ASSERT_TRUE(again);
        // With the lock free, the next retry saves both changes. The closing step turns to done
        // within the same frame, without any click.
        frame(app, h, *again);
        EXPECT_TRUE(closing_done(app.state));
        AppConfig saved = load_or_recover_config();
        EXPECT_EQ(saved.settings.language, std::optional<std::string>("hu"));
        EXPECT_EQ(saved.active_profile, std::optional<std::string>("bbbbbbbb"));
        // The change reached the file after the close was asked for, so there is nothing left to
        // report. The report reflects what is unsaved now, not what once was.
        EXPECT_EQ(report_left_at_exit(app), "");
    }
    {
        SCOPED_TRACE("the user quits without the change");
        GuiApp app;
        start_app(app);
        test::GuiHarness h;
        vorda::testing::ConfigFileStateGuard other;
        switch_language_over(app, other, vorda::testing::ConfigFileState::Locked);
        ASSERT_TRUE(switch_profile(app.state, "bbbbbbbb"));
        EXPECT_FALSE(ask_to_close(app));
        auto draw = [&] { draw_main_window(app); };
        h.frames(3, draw);
        // Quitting takes two steps here, because waiting could still save the change. The first
        // click leads to the question that names the loss, and "Keep waiting" goes back to the
        // first dialog.
        h.click("Quit without saving", draw);
        h.frames(2, draw);
        EXPECT_EQ(app.state.closing, ClosingStep::ConfirmLoss);
        EXPECT_TRUE(h.shows("Quit without saving?"));
        EXPECT_TRUE(h.shows("If you quit now, this is not saved: " + lost + ".")) << h.text();
        h.click("Keep waiting", draw);
        h.frames(2, draw);
        EXPECT_EQ(app.state.closing, ClosingStep::Waiting);
        h.click("Quit without saving", draw);
        h.frames(2, draw);
        // The answer to the question ends the window. The report then lists the same two items,
        // and the file still has no language, so the click did not force a save.
        h.click("Quit", draw);
        EXPECT_TRUE(closing_done(app.state));
        EXPECT_EQ(report_left_at_exit(app), "Not saved to config.json: " + lost + ".");
        EXPECT_EQ(load_or_recover_config().settings.language, std::nullopt);
    }
    {
        SCOPED_TRACE("a change kept after a save that failed otherwise");
        GuiApp app;
        start_app(app);
        test::GuiHarness h;
        vorda::testing::ConfigFileStateGuard other;
        switch_language_over(app, other, vorda::testing::ConfigFileState::LinkFolderGone);
        ASSERT_TRUE(app.state.error);
        // Without a retry time the window has nothing to wait for. This is what turns the dialog
        // from "Saving before closing" into "Cannot save before closing".
        ASSERT_FALSE(app.state.held_back_retry_at) << "no lock to wait for";
        EXPECT_FALSE(ask_to_close(app)) << "the change is not in config.json";
        EXPECT_EQ(app.state.closing, ClosingStep::Waiting);
        auto draw = [&] { draw_main_window(app); };
        h.frames(3, draw);
        // Waiting cannot save it: the dialog says so, and offers no wait.
        EXPECT_TRUE(h.shows("Cannot save before closing")) << h.text();
        ASSERT_TRUE(app.state.unsaved_failure);
        EXPECT_TRUE(h.shows("The settings cannot be saved: " + *app.state.unsaved_failure)) << h.text();
        // Only the language is named: this block switches no profile, so there is one item and no
        // separator.
        EXPECT_TRUE(h.shows("If you quit now, this is not saved: the language (Magyar).")) << h.text();
        EXPECT_FALSE(h.item("Keep waiting"));
        {
            // Nothing to retry: once the dialog has settled, the window sleeps until input or its other timers.
            for (int i = 0; i < 60 && take_animation_request(); ++i) frame(app, h, monotonic_now());
            FrameMark before = frame_mark(app);
            frame(app, h, monotonic_now());
            FrameWaitInput plan;
            plan.changed = !(frame_mark(app) == before);
            plan.animating = take_animation_request();
            plan.now = monotonic_now();
            plan.deadline = next_timer_deadline(app);
            FrameWait w = plan_frame_wait(plan);
            EXPECT_FALSE(w.poll);
            EXPECT_FALSE(plan.changed);
            EXPECT_FALSE(plan.animating);
            // A deadline may exist, since the frames above started the ordinary timers, but those
            // lie well ahead. One within a second would mean that a retry was planned for a save
            // that cannot succeed.
            if (w.until) EXPECT_GT(*w.until, plan.now + std::chrono::seconds(1));
        }
        h.click("Quit without saving", draw);
        EXPECT_TRUE(closing_done(app.state)) << "the dialog said what is lost: no second question";
        EXPECT_EQ(report_left_at_exit(app), "Not saved to config.json: the language (Magyar).");
    }
    {
        SCOPED_TRACE("the user keeps the window open");
        GuiApp app;
        start_app(app);
        test::GuiHarness h;
        vorda::testing::ConfigFileStateGuard other;
        switch_language_over(app, other, vorda::testing::ConfigFileState::Locked);
        EXPECT_FALSE(ask_to_close(app));
        auto draw = [&] { draw_main_window(app); };
        h.frames(3, draw);
        // Puts the closing step back to Open. The change is still held back, and its retry goes on
        // as if the close had not been asked for.
        h.click("Keep the window open", draw);
        h.frames(2, draw);
        EXPECT_EQ(app.state.closing, ClosingStep::Open);
        EXPECT_FALSE(h.shows("Saving before closing"));
        other.release();
        // The stored retry time is passed as the frame's time, so the save happens here. It ends
        // the held-back change, yet the step is Open, so the window stays.
        frame(app, h, *app.state.held_back_retry_at);
        EXPECT_FALSE(closing_done(app.state)) << "a later save does not close a window the user kept";
        EXPECT_EQ(load_or_recover_config().settings.language, std::optional<std::string>("hu"));
    }
}

namespace {

// Polls until the condition holds, at most a minute (a busy machine).
bool test_wait(const std::function<bool()>& done) {
    // The deadline is taken from the steady clock, so a change of the system time neither shortens
    // nor stretches the wait.
    const auto until = monotonic_now() + std::chrono::seconds(60);
    // The condition is asked before the time is checked, so one that already holds returns without
    // sleeping. A timeout returns false, and the callers turn that into a failed assertion.
    while (!done()) {
        if (monotonic_now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A window over a saved config.json with profiles A and B, A selected.
void start_closing_app(GuiApp& app, bool threads) {
    AppConfig start = default_config();
    start.profiles = {profile("aaaaaaaa", "A"), profile("bbbbbbbb", "B")};
    start.active_profile = "aaaaaaaa";
    start.settings.mcp_autostart = false;
    // A failed ASSERT leaves only this helper, not the test that called it. The state is then not
    // loaded, and the checks that follow in the test fail too.
    ASSERT_TRUE(save_config(start).ok());
    // Without threads a job is accepted and its body dropped. With threads the real starter stays
    // in place, which the tests of running operations need.
    if (!threads) app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    app.state = new_app_state(load_or_recover_config());
}

// One window turn at the real time. frame_logic applies finished job results before the drawing,
// so calling this repeatedly is how a test lets a job's outcome reach the state.
void closing_frame(GuiApp& app, test::GuiHarness& h) {
    FrameInput in;
    in.focused = false;
    in.now = monotonic_now();
    h.frames(1, [&] {
        frame_logic(app, in);
        draw_main_window(app);
    });
}

}  // namespace

// An operation past its point of no return keeps a closing window open: the
// dialog names it, and the window closes by itself once its outcome is
// recorded. "Quit anyway" asks first and says what it leaves unknown. An
// operation a Cancel can still stop does not hold the close.
TEST_F(HomeFixture, AClosingWindowWaitsForAnOperationPastItsPointOfNoReturn) {
    // The two flags are separate reasons for a close to wait: a request already sent, or an
    // operation declared as one to be waited for from its start. With neither, the close goes
    // through and no dialog appears.
    struct Case {
        const char* what;
        bool sends;       // the job sends a request past its point of no return
        bool from_start;  // a close waits for it from its start
        std::string line;  // what the dialog says of it; empty: the close does not wait
    };
    const std::vector<Case> cases = {
        {"before its point of no return", false, false, ""},
        {"a commit sent", true, false, "Publishing “Crew Pack”: waiting for the server to confirm…"},
        {"a scheduled publish before its commit", false, true,
         "Publishing “Crew Pack”: the scheduled publish is running…"},
    };
    for (const Case& c : cases) {
        for (bool quit_anyway : {false, true}) {
            // The row without a text has no dialog, so there is no "Quit anyway" button to press
            // in it.
            if (c.line.empty() && quit_anyway) continue;
            SCOPED_TRACE(std::string(c.what) + (quit_anyway ? ", quit anyway" : ", waited for"));
            GuiApp app;
            start_closing_app(app, true);
            test::GuiHarness h;
            // Shared pointers copied into the job: some paths below leave the loop turn while the
            // thread is still running, and it must not read flags that have gone out of scope.
            auto release = std::make_shared<std::atomic<bool>>(false);
            auto sent = std::make_shared<std::atomic<bool>>(false);
            bool sends = c.sends;
            ASSERT_TRUE(start_operation(
                app.jobs, "Push",
                [release, sent, sends](const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
                    // Marks the operation as past its point of no return through the progress
                    // channel. The window learns of it from there.
                    if (sends) send_no_return(progress);
                    sent->store(true);
                    // The job runs until it is released. A cancel ends it too, but only if nothing
                    // was sent, as with a real request that cannot be called back once it is out.
                    while (!release->load() && !(is_cancelled(cancel) && !sends))
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    // The outcome, recorded as a publish records its version.
                    return [](AppState& s, PageStates&) {
                        // The value 7 is the trace of the outcome: finding it in config.json after
                        // the close shows that the result was applied and saved before the window
                        // went.
                        s.config.settings.download_limit_kib = 7;
                        save_settings(s);
                        set_status(s, "Published");
                    };
                },
                CloseWait{"Publishing “Crew Pack”", c.from_start}));
            // The flag is set after the mark has been sent, so from here on the mark is in the
            // channel. Asking to close earlier could find an operation that has not marked itself
            // yet.
            ASSERT_TRUE(test_wait([&] { return sent->load(); }));
            closing_frame(app, h);
            if (c.line.empty()) {
                EXPECT_TRUE(ask_to_close(app)) << "nothing past its point of no return: the window closes";
                // The operation was given the cancel when the close was granted. The release ends
                // the loop in any case, so the thread does not run on until the fixture's limit.
                release->store(true);
                continue;
            }
            EXPECT_FALSE(ask_to_close(app));
            EXPECT_EQ(app.state.closing, ClosingStep::Waiting);
            auto draw = [&] { draw_main_window(app); };
            h.frames(3, draw);
            EXPECT_TRUE(h.shows("Waiting before closing")) << h.text();
            EXPECT_TRUE(h.shows(c.line)) << h.text();
            EXPECT_TRUE(h.shows("The window closes by itself once it has ended and its outcome is recorded."));
            if (quit_anyway) {
                h.click("Quit anyway", draw);
                h.frames(2, draw);
                EXPECT_EQ(app.state.closing, ClosingStep::ConfirmLoss);
                EXPECT_TRUE(h.shows("Quit anyway?")) << h.text();
                // The two losses differ in kind: a request already sent may or may not have been
                // carried out, while a scheduled publish that has not reached its commit stops and
                // is put back on the schedule.
                const std::string unknown = c.sends ? "Publishing “Crew Pack”: whether the server finished it stays "
                                                      "unknown here; the History page shows it after the next start."
                                                    : "Publishing “Crew Pack”: it stops before its commit, and the "
                                                      "request goes back on the schedule.";
                EXPECT_TRUE(h.shows(unknown)) << h.text();
                // Goes back to waiting and asks again, so the question is shown to be harmless
                // until "Quit" itself is pressed.
                h.click("Keep waiting", draw);
                h.frames(2, draw);
                EXPECT_EQ(app.state.closing, ClosingStep::Waiting);
                h.click("Quit anyway", draw);
                h.frames(2, draw);
                h.click("Quit", draw);
                EXPECT_TRUE(closing_done(app.state));
                EXPECT_EQ(report_left_at_exit(app),
                          c.sends ? "Publishing “Crew Pack”: whether the server finished it is unknown."
                                  : "Publishing “Crew Pack”: cancelled before its commit.");
                // The order matters for the scheduled row: the cancel is set before the release,
                // so the operation ends as a cancelled one, which is what the report has just
                // said.
                cancel_all_jobs(app.jobs);
                release->store(true);
                continue;
            }
            EXPECT_FALSE(closing_done(app.state)) << "the operation has not ended";
            release->store(true);
            // Each turn runs a whole frame, since a result is applied by frame_logic and not by
            // the thread. The condition becomes true in the frame that records the outcome.
            ASSERT_TRUE(test_wait([&] {
                closing_frame(app, h);
                return closing_done(app.state);
            })) << h.text();
            EXPECT_EQ(load_or_recover_config().settings.download_limit_kib, 7u) << "its outcome is recorded first";
            EXPECT_EQ(report_left_at_exit(app), "");
        }
    }
}

// A close and a request reaching its point of no return at the same moment:
// whichever comes first, the other sees it. A window that closes first
// cancels the operation before its request goes out; a request marked first
// keeps the window open until its outcome is recorded.
TEST_F(HomeFixture, ACloseAndTheLastLookAtTheCancelNeverMiss) {
    // Runs both orders of the same two events one after the other, with flags instead of lucky
    // timing, so each order is certain to occur.
    for (bool close_first : {true, false}) {
        SCOPED_TRACE(close_first ? "the close first" : "the mark first");
        GuiApp app;
        start_closing_app(app, true);
        test::GuiHarness h;
        // The job waits for this flag before it reaches the gate. Setting it after or before the
        // close decides which of the two comes first.
        auto go = std::make_shared<std::atomic<bool>>(false);
        auto passed = std::make_shared<std::atomic<int>>(0);  // 0: not yet, 1: sent, 2: cancelled
        auto release = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(start_operation(
            app.jobs, "Push",
            [go, passed, release](const ProgressCallback& progress, const CancelFlag& cancel) -> JobResult {
                while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // The gate looks at the cancel and marks the operation in one call. Two separate
                // steps would leave a gap in which a close could be granted although the request
                // still goes out.
                Status gate = pass_point_of_no_return(progress, cancel);
                passed->store(gate.ok() ? 1 : 2);
                // Only a job that passed the gate waits for the release. A cancelled one returns
                // at once, so the branch for the close first has nothing to release.
                if (gate.ok())
                    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return [](AppState& s, PageStates&) { set_status(s, "Published"); };
            },
            CloseWait{"Publishing “Crew Pack”", false}));
        // Lets the window run once with the operation unmarked, so that the close meets an
        // operation it can still cancel.
        closing_frame(app, h);
        if (close_first) {
            EXPECT_TRUE(ask_to_close(app));
            // The close has already been granted and has cancelled the operation. The gate opened
            // now must see that and refuse, which stores 2.
            go->store(true);
            ASSERT_TRUE(test_wait([&] { return passed->load() != 0; }));
            EXPECT_EQ(passed->load(), 2) << "the request went out after the window closed";
            continue;
        }
        // The other order: the gate is passed and marked before the close is asked for, so the
        // close has to be refused and the window has to wait.
        go->store(true);
        ASSERT_TRUE(test_wait([&] { return passed->load() != 0; }));
        EXPECT_EQ(passed->load(), 1);
        EXPECT_FALSE(ask_to_close(app));
        EXPECT_EQ(app.state.closing, ClosingStep::Waiting);
        release->store(true);
        // The frames carry the job's result into the state. Only when it has been applied does the
        // closing step turn to done.
        ASSERT_TRUE(test_wait([&] {
            closing_frame(app, h);
            return closing_done(app.state);
        })) << h.text();
    }
}

// The closing dialog takes the place of any dialog that is open and never
// fights it: its buttons answer, the other dialog comes back unchanged when
// the window is kept open, and the config editor's unsaved edits are named
// among what a quit would lose.
TEST_F(HomeFixture, TheClosingDialogTakesThePlaceOfAnOpenDialog) {
    // Each row opens a dialog, knows a text by which to recognise it, says what the dialog adds to
    // the losses of a quit and how to tell that it came back intact.
    struct Case {
        const char* what;
        std::function<void(GuiApp&)> open;
        std::string shown;     // a text of the open dialog
        std::string lost;      // what the closing dialog adds to a quit's losses; empty: nothing
        std::function<bool(const GuiApp&)> still_open;
    };
    // Builds the function that opens the editor, with or without its discard question. The saved
    // and the edited text differ in one value, and that difference makes the edits count as
    // unsaved.
    auto editor = [](bool prompting) {
        return [prompting](GuiApp& app) {
            app.state.page = Page::Mods;
            app.pages.mods.scan = std::vector<InstalledMod>{};  // the editor is drawn over a scanned list
            ConfigEditorState ed;
            ed.mod_ref = new_mod_ref("Acme", "Big_Tool", "1.0.0");
            // The path leads nowhere on purpose: with both texts set here, the editor has what it
            // needs to be drawn, and no file is involved.
            ed.path = "/nowhere/BepInEx/config/Acme.BigTool.cfg";
            ed.display_path = "BepInEx/config/Acme.BigTool.cfg";
            ed.saved_text = "[General]\nSpeed = 1\n";
            ed.edited_text = "[General]\nSpeed = 2\n";
            ed.raw_view = true;
            ed.confirm_discard = prompting;
            app.pages.mods.config_editor = ed;
        };
    };
    // Looks at the edited text as well as at the editor's presence, because an editor opened anew
    // would be there but would have lost the change from 1 to 2.
    auto editor_kept = [](const GuiApp& app) {
        return app.pages.mods.config_editor && app.pages.mods.config_editor->edited_text == "[General]\nSpeed = 2\n";
    };
    const std::string edits = "the edits to BepInEx/config/Acme.BigTool.cfg in the config editor";
    const std::vector<Case> cases = {
        {"the config editor with edits", editor(false), "Config files", edits, editor_kept},
        {"the config editor's discard question", editor(true), "Discard the changes to this config file?", edits,
         editor_kept},
        {"a profile's delete confirmation",
         [](GuiApp& app) {
             app.state.page = Page::Profiles;
             app.pages.profiles.delete_dialog = "bbbbbbbb";
         },
         "Delete “B”", "", [](const GuiApp& app) { return app.pages.profiles.delete_dialog.has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuiApp app;
        start_closing_app(app, false);
        test::GuiHarness h;
        auto draw = [&] { draw_main_window(app); };
        // Opened once the page has set itself up for the profile (a page set up anew starts with no dialog).
        c.open(app);
        h.frames(2, draw);
        c.open(app);
        h.frames(3, draw);
        ASSERT_TRUE(h.shows(c.shown)) << h.text();

        vorda::testing::ConfigFileStateGuard other;
        other.apply(vorda::testing::ConfigFileState::Locked);
        // With the lock held, the language becomes a change that is waiting to be saved. It gives
        // the close a reason to show its dialog in each row, also in the one whose dialog has
        // nothing to lose.
        app.state.config.settings.language = "hu";
        save_settings(app.state);
        EXPECT_FALSE(ask_to_close(app));
        h.frames(3, draw);
        EXPECT_TRUE(h.shows("Saving before closing")) << h.text();
        EXPECT_FALSE(h.shows(c.shown)) << "the closing dialog has the other's place";
        EXPECT_TRUE(h.shows("Not saved yet: the language (Magyar).")) << h.text();
        // The two sentences are kept apart: waiting will save the language, while the editor's
        // text is not part of config.json and is lost by the close even after that save.
        if (!c.lost.empty()) EXPECT_TRUE(h.shows("If you quit now, this is not saved: " + c.lost + ".")) << h.text();

        h.click("Keep the window open", draw);
        h.frames(3, draw);
        EXPECT_EQ(app.state.closing, ClosingStep::Open) << "the button answered";
        EXPECT_TRUE(h.shows(c.shown)) << "the other dialog is back: " << h.text();
        EXPECT_TRUE(c.still_open(app));

        // The close is asked for a second time over the restored dialog, to show that keeping the
        // window open once does not disturb a later close.
        EXPECT_FALSE(ask_to_close(app));
        h.frames(3, draw);
        h.click("Quit without saving", draw);
        h.frames(2, draw);
        EXPECT_EQ(app.state.closing, ClosingStep::ConfirmLoss);
        // The question at the end names everything in one list. For the editor rows it reads "the
        // language (Magyar); the edits to …", for the delete confirmation just the language.
        std::string lost = "the language (Magyar)" + (c.lost.empty() ? std::string() : "; " + c.lost);
        EXPECT_TRUE(h.shows("If you quit now, this is not saved: " + lost + ".")) << h.text();
        h.click("Quit", draw);
        EXPECT_TRUE(closing_done(app.state));
    }
}

// With nothing a quit would lose, the window closes at once, also when a save
// with nothing to change met a busy config.lock; a save refused for good is
// worded as such, offers no wait, and lets the window close.
TEST_F(HomeFixture, AClosingWindowWithNothingPendingClosesAndARefusedSaveSaysSo) {
    {
        SCOPED_TRACE("a save with nothing to change behind a busy lock");
        GuiApp app;
        start_closing_app(app, false);
        vorda::testing::ConfigFileStateGuard other;
        other.apply(vorda::testing::ConfigFileState::Locked);
        // Nothing differs from the file, so this save does not need the lock that is held. It must
        // therefore leave no retry behind that would keep the window waiting.
        save_settings(app.state);
        EXPECT_TRUE(ask_to_close(app)) << "nothing is unsaved: no empty list to wait on";
        EXPECT_EQ(report_left_at_exit(app), "");
    }
    {
        SCOPED_TRACE("config.json of a newer version");
        GuiApp app;
        start_closing_app(app, false);
        test::GuiHarness h;
        vorda::testing::ConfigFileStateGuard other;
        // A file of a newer version is a lasting refusal and not a matter of waiting, so the
        // dialog gives the reason and leaves out both "Keep waiting" and the "Not saved yet" line.
        other.apply(vorda::testing::ConfigFileState::Newer);
        app.state.config.settings.language = "hu";
        save_settings(app.state);
        EXPECT_FALSE(ask_to_close(app));
        auto draw = [&] { draw_main_window(app); };
        h.frames(3, draw);
        EXPECT_TRUE(h.shows("Cannot save before closing")) << h.text();
        EXPECT_TRUE(h.shows("The settings cannot be saved: ")) << h.text();
        EXPECT_TRUE(h.shows("newer VORDA version")) << h.text();
        EXPECT_TRUE(h.shows("If you quit now, this is not saved: the language (Magyar).")) << h.text();
        EXPECT_FALSE(h.item("Keep waiting"));
        EXPECT_FALSE(h.shows("Not saved yet"));
        // One click is enough: the dialog has already named what is lost, so there is no second
        // question as there is in the waiting case.
        h.click("Quit without saving", draw);
        EXPECT_TRUE(closing_done(app.state));
    }
}

// What a quit would lose, item by item, as the file lacks it.
TEST(GuiClosing, UnsavedChangesAreNamedOneByOne) {
    // Works on two configurations in memory, without a file. The base has a linked profile with an
    // installed version and a plain one, which between them cover the kinds of change listed
    // below.
    AppConfig base;
    base.profiles = {profile("aaaaaaaa", "Crew", Role::Subscriber), profile("bbbbbbbb", "Old")};
    base.profiles[0].link->installed_version = "2026.12.15";
    base.active_profile = "aaaaaaaa";
    struct Case {
        const char* what;
        std::function<void(AppConfig&)> change;
        std::vector<std::string> items;
    };
    // Known fields get a wording of their own, other link fields fall under "the modpack link".
    // The expected lists also fix the order: changes of profiles come before the selection.
    const std::vector<Case> cases = {
        {"nothing", [](AppConfig&) {}, {}},
        {"the language", [](AppConfig& c) { c.settings.language = "hu"; }, {"the language (Magyar)"}},
        {"an installed version after an update",
         [](AppConfig& c) { c.profiles[0].link->installed_version = "2026.12.16"; },
         {"the installed version of “Crew” (2026.12.16)"}},
        {"another link field", [](AppConfig& c) { c.profiles[0].link->owner_ignore = {"x"}; },
         {"the modpack link of “Crew”"}},
        {"a profile added and one removed",
         [](AppConfig& c) {
             // The new profile ends up at the same position as the erased one. That it is reported
             // as one addition and one removal, not as a renamed profile, shows that profiles are
             // matched by id.
             c.profiles.erase(c.profiles.begin() + 1);
             c.profiles.push_back(profile("cccccccc", "New"));
         },
         {"the new profile “New”", "the removal of profile “Old”"}},
        {"the selection and a profile's name",
         [](AppConfig& c) {
             c.active_profile = "bbbbbbbb";
             // The profile is named by its new name in both items, so the texts are built from the
             // window's copy, not from the one in the file.
             c.profiles[1].name = "Renamed";
         },
         {"the settings of profile “Renamed”", "the selected profile (“Renamed”)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row, so that a change made by one row is not counted in the next.
        AppConfig now = base;
        c.change(now);
        EXPECT_EQ(unsaved_config_changes(base, now), c.items);
    }
}

// A failed save and the handler's later lines are one outcome: the line keeps
// all of them; when a later save carries the change, what was joined stays.
TEST_F(HomeFixture, AFailedSaveAndTheHandlersLaterLinesAreShownTogether) {
    AppConfig start = default_config();
    start.profiles = {profile("aaaaaaaa", "A"), profile("bbbbbbbb", "B")};
    start.active_profile = "aaaaaaaa";
    ASSERT_TRUE(save_config(start).ok());
    const std::string busy = "config.json is busy: another vorda program is changing it; the change will be saved "
                             "with the next one";
    // Each row gives the handler's calls, the joined line they produce while the lock is held, and
    // what is left on either line once the save has gone through.
    struct Case {
        const char* what;
        std::function<void(AppState&)> handler;
        std::string line;
        std::optional<std::string> error_once_saved, status_once_saved;
    };
    const std::vector<Case> cases = {
        {"a later error", [](AppState& s) { save_settings(s); set_error(s, "The update failed: gone"); },
         "Failed to save settings: " + busy + "; The update failed: gone", "The update failed: gone", std::nullopt},
        {"a success line, then an error",
         [](AppState& s) {
             // Three calls make one line: the save's failure is worked into the success sentence
             // and the later error is added after "; ". Once saved, the failure part is cut out
             // and the sentence gets its full stop back, which leaves "Joined: Crew.; The update
             // failed: gone".
             save_settings(s);
             set_status(s, "Joined: Crew.");
             set_error(s, "The update failed: gone");
         },
         "Joined: Crew, but the settings could not be saved: " + busy + "; The update failed: gone",
         "Joined: Crew.; The update failed: gone", std::nullopt},
        {"two failed saves, then a success line",
         [](AppState& s) {
             // Two failures of the same save are told once. When the save succeeds later nothing
             // is wrong any more, so the remaining sentence moves from the error line to the
             // status line.
             save_settings(s);
             save_settings(s);
             set_status(s, "Done: 3 files downloaded, 0 deleted (2026.12.16). Snapshot taken: 20261216-1.");
         },
         "Done: 3 files downloaded, 0 deleted (2026.12.16). Snapshot taken: 20261216-1, but the settings could not "
         "be saved: " + busy,
         std::nullopt, "Done: 3 files downloaded, 0 deleted (2026.12.16). Snapshot taken: 20261216-1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppState s = new_app_state(load_or_recover_config());
        vorda::testing::ConfigFileStateGuard other;
        other.apply(vorda::testing::ConfigFileState::Locked);
        // Marks the start of a new handler. Failures of saves made before this call are not joined
        // to the lines set after it.
        begin_handler_saves(s);
        // A real difference from the file. Without it the save would have nothing to write, would
        // not ask for the lock and would not fail.
        s.config.active_profile = "bbbbbbbb";
        c.handler(s);
        EXPECT_EQ(s.error, std::optional<std::string>(c.line));
        EXPECT_FALSE(s.status);
        other.release();
        // The next handler's save (or the window's retry) carries the change.
        begin_handler_saves(s);
        ASSERT_TRUE(try_save_settings(s));
        EXPECT_EQ(s.error, c.error_once_saved);
        EXPECT_EQ(s.status, c.status_once_saved);
        // Selects A on disk again, so that the next row's switch to B is once more a change that
        // has to be saved.
        ASSERT_TRUE(save_config(start).ok());
    }
}

// A set-aside made by a step that succeeded is said beside its success line,
// and the notice is written to the log once (where the file was set aside).
TEST_F(HomeFixture, ASetAsideNoticeIsShownBesideTheFramesSuccessLine) {
    GuiApp app;
    // Jobs run inline: by the time start_task returns, the notice is queued and the result waits
    // for the next frame.
    app.jobs.start_thread = [](const std::string&, ThreadBody body) -> Status {
        body();
        return {};
    };
    AppState& s = app.state;
    s.status = "an older line";
    // Its result handler sets no line at all. The frame then has a notice but no success line of
    // its own, and the line left from before must not stand beside it as if the two belonged
    // together.
    start_task(app.jobs, "old", []() -> JobResult {
        queue_set_aside_notice("webhooks.json could not be read; kept it as webhooks.json.broken-1");
        return [](AppState&, PageStates&) {};
    });
    FrameInput in;
    in.focused = false;
    frame_logic(app, in);
    EXPECT_FALSE(s.status) << "an older frame's line gives way";
    start_task(app.jobs, "push", []() -> JobResult {
        queue_set_aside_notice("config.json cannot be read (truncated), set aside: /x/config.json.broken-1");
        return [](AppState& s, PageStates&) { set_status(s, "Published: Crew 2026.12.16"); };
    });
    // The same frame applies the result and takes the notice. The status set by that result stays,
    // and the notice goes on the error line next to it, so both are visible.
    frame_logic(app, in);
    EXPECT_EQ(s.status, std::optional<std::string>("Published: Crew 2026.12.16"));
    EXPECT_EQ(s.error, std::optional<std::string>("config.json cannot be read (truncated), set aside: /x/config.json.broken-1"));
    size_t mentions = 0;
    // Adds one for each log line that contains the path. Putting the notice on the error line must
    // not log it a second time.
    for (const auto& l : s.log) mentions += l.find("set aside: /x/config.json.broken-1") != std::string::npos;
    EXPECT_EQ(mentions, 1u) << "the log window has the notice once";

    // An error of the same frame is joined, not replaced; two notices both shown.
    start_task(app.jobs, "push2", []() -> JobResult {
        queue_set_aside_notice("holds.json could not be read; kept it as holds.json.broken-1");
        queue_set_aside_notice("schedule.json could not be read; kept it as schedule.json.broken-1");
        return [](AppState& s, PageStates&) { set_error(s, "Push failed: gone"); };
    });
    // The frame's own error comes first and the notices follow in the order they were queued, all
    // joined with "; ".
    frame_logic(app, in);
    EXPECT_EQ(s.error, std::optional<std::string>("Push failed: gone; holds.json could not be read; kept it as "
                                                  "holds.json.broken-1; schedule.json could not be read; kept it as "
                                                  "schedule.json.broken-1"));
}

// A button pressed while drawing is a handler of its own: a failed save
// left by a job result of the same frame is not told on its line, and a
// state file its press set aside is said beside its line, which stays.
TEST_F(HomeFixture, AButtonsLineOwesNothingToAnEarlierSaveAndKeepsItsPlaceBesideItsNotice) {
    const Profile owner = profile("aaaaaaaa", "Main", Role::Owner);
    GuiApp app;
    app.jobs.start_thread = [](const std::string&, ThreadBody body) -> Status {
        body();
        return {};
    };
    AppState& s = app.state;
    s.config.profiles = {owner};
    s.config.active_profile = owner.id;
    FrameInput in;
    in.focused = false;
    // What the Schedule button does: the time typed into the field, then the call. The date lies
    // far ahead, so the entry does not fall due during the test.
    auto press_schedule = [&] {
        app.pages.publish.schedule_time_text = "2099-11-06 18:00";
        schedule_publish(app.pages.publish, s, owner, local_now());
    };
    {
        SCOPED_TRACE("a job result's failed save, then a press");
        s.config.load_problem = "config.json is of a newer version";
        // The job's result saves and sets no line after it, so the failure stands alone on the
        // error line when the press comes.
        start_task(app.jobs, "save", []() -> JobResult { return [](AppState& st, PageStates&) { save_settings(st); }; });
        frame_logic(app, in);
        ASSERT_TRUE(s.error);
        EXPECT_TRUE(s.error->starts_with("Failed to save settings: ")) << *s.error;
        press_schedule();
        // Closes the part of the frame in which buttons are handled. The press must count as its
        // own handler: "Scheduled." stays a plain status and is not turned into a sentence about
        // the earlier failed save.
        frame_after_draw(app);
        EXPECT_EQ(s.status, std::optional<std::string>("Scheduled.")) << s.error.value_or("");
        EXPECT_FALSE(s.error) << *s.error;
        s.config.load_problem.reset();
    }
    {
        SCOPED_TRACE("a press that sets a damaged schedule.json aside");
        // Removes the entry the first block made, so the entry found at the end can only come from
        // the second press.
        ASSERT_TRUE(set_scheduled_publish(owner.id, std::nullopt).ok());
        // The press has to read the schedule before it can add to it. It finds text that is not
        // JSON, keeps the file under another name and starts a new one.
        std::ofstream(home.config() / "schedule.json") << "{ not json";
        s.status.reset();
        frame_logic(app, in);
        press_schedule();
        frame_after_draw(app);
        // A further frame must not clear the pair of lines. The notice was raised by a press in
        // the frame before, and the line beside it belongs to the same press.
        frame_logic(app, in);
        EXPECT_EQ(s.status, std::optional<std::string>("Scheduled."));
        ASSERT_TRUE(s.error);
        EXPECT_NE(s.error->find("schedule.json.broken"), std::string::npos) << *s.error;
        // The entry is in the new file: setting the damaged one aside did not cost the user the
        // press.
        EXPECT_TRUE(scheduled_publish_for(owner.id));
    }
}

// ---- State files changed on the drawing thread ------------------------------------

// Each change the window makes in a state file of the configuration folder
// waits for the file's lock a moment only: while another program holds it,
// the window goes on drawing, the error line names the busy file, nothing the
// user chose is lost (the banner, the hold, the typed texts stay), and the
// same press succeeds once the lock is free, taking the busy line away.
TEST_F(HomeFixture, AStateFileChangeOnTheDrawingThreadWaitsForItsLockAMomentOnly) {
    const Profile owner = profile("aaaaaaaa", "Main");
    const ModRef mod = new_mod_ref("Ns", "M", "1.0.0");
    const std::string hook = "https://discord.com/api/webhooks/123456/tok-EN_x";
    const Scheduled entry{"2099-11-06T18:00:00+01:00", "Friday"};
    // The same sentence for each file, with the name in front. It promises that nothing was
    // changed, so it has to go once the press succeeds.
    auto busy_text = [](std::string file) {
        return file + " is busy: another vorda program is changing it; nothing was changed, try again in a moment";
    };
    // One kind of change per row: the file it touches, what has to exist first, the press, and a
    // check that looks at both the file and the window's own copy.
    struct Row {
        const char* what;
        const char* file;  // the state file, whose lock another program holds
        std::function<void(GuiApp&)> set_up;
        std::function<void(GuiApp&)> press;
        std::function<bool(GuiApp&)> done;  // the change is made (and shown)
        bool error_line = true;
    };
    const std::vector<Row> rows = {
        {"Release hold", "holds.json",
         [&](GuiApp& app) {
             ASSERT_TRUE(set_mod_hold(owner.id, owner.name, "Ns-M", true, "test").ok());
             // The page shows its own copy of the holds, filled here from the file. Only if both
             // are empty afterwards has the release been made and shown.
             app.pages.mods.held.edit() = held_mods(owner.id);
         },
         [&](GuiApp& app) { release_mod_hold(app.pages.mods, app.state, owner, mod); },
         [&](GuiApp& app) { return held_mods(owner.id).empty() && app.pages.mods.held.get().empty(); }},
        {"Hide the crash report", "crash_seen.json",
         [&](GuiApp& app) {
             CrashReport r;
             r.suspects = {{mod, 2}};
             // The log's time, 42, is what gets stored for the profile when the report is hidden.
             // The check reads it back from crash_seen.json.
             r.log_mtime_ns = 42;
             r.error_count = 2;
             app.state.crash_report = std::make_pair(owner.id, r);
         },
         [&](GuiApp& app) { hide_crash_report(app.state); },
         [&](GuiApp& app) {
             auto seen = read_crash_seen(home.config() / "crash_seen.json");
             return !app.state.crash_report && seen[owner.id] == 42;
         }},
        {"Schedule", "schedule.json",
         [&](GuiApp& app) {
             app.pages.publish.schedule_time_text = "2099-11-06 18:00";
             app.pages.publish.schedule_message_text = "Friday";
         },
         [&](GuiApp& app) { schedule_publish(app.pages.publish, app.state, owner, local_now()); },
         [&](GuiApp& app) {
             // The typed time must still be in its field after success as well. After a refused
             // press it would otherwise have to be typed again.
             return app.pages.publish.scheduled && scheduled_publish_for(owner.id) &&
                    app.pages.publish.schedule_time_text == "2099-11-06 18:00";
         }},
        {"Cancel the schedule", "schedule.json",
         [&](GuiApp& app) {
             ASSERT_TRUE(set_scheduled_publish(owner.id, entry).ok());
             app.pages.publish.scheduled = entry;
         },
         [&](GuiApp& app) { cancel_scheduled_publish(app.pages.publish, app.state, owner); },
         [&](GuiApp& app) { return !app.pages.publish.scheduled && !scheduled_publish_for(owner.id); }},
        {"Save the webhook", "webhooks.json", [&](GuiApp& app) { app.pages.publish.webhook_text = hook; },
         [&](GuiApp& app) { save_webhook(app.pages.publish, app.state, owner); },
         [&](GuiApp& app) {
             return app.pages.publish.stored_webhook == hook && webhook_url_for(owner.id) == hook &&
                    app.pages.publish.webhook_text == hook;
         }},
        {"The frame's claim of a due scheduled publish", "schedule.json",
         [&](GuiApp&) {
             // A time in the past is due at once. This row has no button: the frame itself finds
             // the entry and tries to claim it.
             ASSERT_TRUE(set_scheduled_publish(owner.id, Scheduled{"2020-01-01T18:00:00+01:00", ""}).ok());
         },
         [&](GuiApp& app) {
             // The schedule check runs every 30 seconds. Forgetting the last one makes it due in
             // this frame, also in the second press, which follows soon after the first.
             app.last_schedule_check.reset();
             FrameInput in;
             in.focused = false;
             in.now = monotonic_now();
             in.local_now = local_now();
             frame_logic(app, in);
         },
         [&](GuiApp&) { return !scheduled_publish_for(owner.id); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share one home folder. Removing the state files keeps an entry or a hold of one
        // row out of the next.
        for (const char* f : {"holds.json", "crash_seen.json", "schedule.json", "webhooks.json"})
            std::filesystem::remove(home.config() / f);
        GuiApp app;
        app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
        app.state.config.profiles = {owner};
        app.state.config.active_profile = owner.id;
        // Blocks saves of config.json, so the rows change just the state file they are about.
        app.state.config.load_problem = "not saved in this test";
        row.set_up(app);
        {
            // Another program holds the lock for longer than the window waits.
            auto held = lock_state_file(state_lock_path(home.config() / row.file));
            ASSERT_TRUE(held.ok());
            // The lock is moved into the thread, which gives it up after 2.5 seconds by assigning
            // an empty one. The lambda has to be mutable for that, since captured values are
            // otherwise const.
            std::thread holder([lock = std::move(held).value()]() mutable {
                std::this_thread::sleep_for(2500ms);
                lock = StateFileLock();
            });
            auto before = monotonic_now();
            row.press(app);
            auto waited = monotonic_now() - before;
            // Joined before anything is checked: the lock is then free for the second press, and
            // no early return can destroy a thread that is still joinable, which would end the
            // program.
            holder.join();
            // The holder keeps the lock for 2.5 seconds, so a press that returned within 2 seconds
            // cannot have waited for its release.
            EXPECT_LT(waited, 2000ms) << "the window waited for the other program";
            if (row.error_line) {
                EXPECT_EQ(app.state.error, std::optional<std::string>(busy_text(row.file)));
            }
            EXPECT_FALSE(row.done(app)) << "nothing was changed";
        }
        // Nothing is set up again: the same press works with what the refused one left behind, so
        // a value lost on the way would show here.
        row.press(app);
        EXPECT_TRUE(row.done(app)) << "the same press, the lock free: done";
        // Its success takes the busy text off: that nothing was changed is no longer true.
        EXPECT_NE(app.state.error, std::optional<std::string>(busy_text(row.file))) << "a stale busy line stays";
    }
}

// A Hide whose record cannot be written keeps the banner and says why; once
// the file can be written, the same Hide hides it and the line goes.
TEST_F(HomeFixture, AHideThatCannotBeRecordedKeepsTheCrashBannerAndSaysWhy) {
    const Profile owner = profile("aaaaaaaa", "Main");
    AppState s;
    s.config.profiles = {owner};
    CrashReport r;
    r.suspects = {{new_mod_ref("Ns", "Bad", "1.0.0"), 2}};
    r.error_count = 2;
    // The time of the log the report was made from. Hiding stores this number for the profile,
    // which lets the same log be recognised later.
    r.log_mtime_ns = 42;
    s.crash_report = std::make_pair(owner.id, r);
    // crash_seen.json kept behind a link whose folder is gone.
    const std::filesystem::path file = home.config() / "crash_seen.json";
    // The link itself can be made although its target's folder is missing. Writing through it then
    // fails, which gives a failure that has nothing to do with locks.
    std::filesystem::create_symlink(home.config().parent_path() / "gone" / "crash_seen.json", file);

    hide_crash_report(s);
    EXPECT_TRUE(s.crash_report) << "the banner stays";
    ASSERT_TRUE(s.error);
    EXPECT_TRUE(s.error->starts_with("The crash report could not be hidden: Cannot write: ")) << *s.error;
    EXPECT_NE(s.error->find("whose folder does not exist"), std::string::npos) << *s.error;
    EXPECT_TRUE(read_crash_seen(file).empty());

    // Removes the link and not its target. The next write makes an ordinary file in its place.
    std::filesystem::remove(file);
    hide_crash_report(s);
    EXPECT_FALSE(s.crash_report);
    EXPECT_FALSE(s.error) << *s.error;
    // The report is hidden only together with its record. The 42 in the file is the proof that the
    // banner did not just vanish from the window.
    EXPECT_EQ(read_crash_seen(file)[owner.id], 42u);
}

// "Release hold" says what it did: a hold another program released meanwhile
// was not released here, and the list shows it gone either way.
TEST_F(HomeFixture, ReleaseHoldSaysWhetherTheFileHeldIt) {
    const Profile owner = profile("aaaaaaaa", "Main");
    const ModRef mod = new_mod_ref("Ns", "M", "1.0.0");
    struct Case {
        const char* what;
        bool released_elsewhere;
        const char* status;
    } cases[] = {
        {"held in the file", false, "M: hold released."},
        {"released by another program meanwhile", true, "M was not held: nothing to release."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuiApp app;
        ASSERT_TRUE(set_mod_hold(owner.id, owner.name, "Ns-M", true, "test").ok());
        // The page reads its list before the other program's release, so in the second row it
        // shows a hold that the file no longer has.
        app.pages.mods.held.edit() = held_mods(owner.id);
        if (c.released_elsewhere) {
            ASSERT_TRUE(set_mod_hold(owner.id, owner.name, "Ns-M", false, "another program").ok());
        }
        // The result comes from the file, not from the page's list: in the second row it finds no
        // hold and says so. In both rows the list is brought up to date.
        release_mod_hold(app.pages.mods, app.state, owner, mod);
        EXPECT_EQ(app.state.status, std::optional<std::string>(c.status));
        EXPECT_FALSE(app.state.error) << *app.state.error;
        EXPECT_TRUE(app.pages.mods.held.get().empty()) << "the list shows the file as it is";
        EXPECT_TRUE(held_mods(owner.id).empty());
    }
}

// Forgetting a profile clears what was known about its pack and notes when that happened. A check
// that started before that time can then be recognised as stale when its result arrives.
TEST_F(HomeFixture, ForgettingAProfileDropsItsCachesAndNotesTheTime) {
    AppState s;
    s.update_available = {"a", "b"};
    s.pack_status["a"] = std::make_shared<const RemoteState>();
    auto t = std::chrono::steady_clock::time_point() + 5s;
    forget_profile_caches(s, "a", t);
    // An id with nothing cached is accepted as well: nothing is removed, but the time is noted, so
    // two ids have an entry afterwards.
    forget_profile_caches(s, "z", t);
    EXPECT_EQ(s.update_available, (std::set<std::string>{"b"}));
    EXPECT_TRUE(s.pack_status.empty());
    EXPECT_EQ(s.profile_changed_at.size(), 2u);
}

// Turns a plain folder profile into a Gale profile when its folder belongs to one. Two entries
// here share the folder galeA, and the profile takes the first of them, id 7 with the name
// "First".
TEST_F(HomeFixture, FolderProfilesInGaleFoldersBecomeGaleProfiles) {
    std::filesystem::path a = home.config() / "galeA", b = home.config() / "galeB";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    GaleProfile first{7, "First", a, {}, false, false, {}, true, true};
    GaleProfile second{8, "Second", a, {}, false, false, {}, true, true};
    GaleProfile listed{-1, "Listed", b, {}, false, false, {}, true, false};
    std::vector<Profile> profiles = {profile("aaaaaaaa", "Mine", std::nullopt, ProfileKind::folder()),
                                     profile("bbbbbbbb", "Other", std::nullopt, ProfileKind::folder())};
    profiles[0].path = a;
    profiles[1].path = b;
    // The profiles are changed in place and the messages returned, one for each profile adopted.
    // Two of the three entries lead to galeA and one to galeB, yet a single message comes back.
    auto messages = adopt_gale_folders(profiles, {first, second, listed});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Mine: the folder is Gale's profile \"First\"; from now on I treat it as a Gale profile (no "
                           "mods are installed into it)");
    EXPECT_EQ(profiles[0].kind, ProfileKind::gale(7, "First"));
    EXPECT_TRUE(profiles[1].kind.is_folder()) << "a folder only listed (no database) is not adopted";
    // The full name includes the version, joined with hyphens.
    EXPECT_EQ(mod_ref_full_name(new_mod_ref("BepInEx", "BepInExPack", "5.4.2100")), "BepInEx-BepInExPack-5.4.2100");
}

// ---- Application object -----------------------------------------------------------

TEST_F(HomeFixture, AnEmptyStartShowsJoinAndCountsNoProfiles) {
    write_config(R"({"version":2,"profiles":[],"settings":{"mcp_autostart":false}})");
    // Builds the application the way the program does at its start, real startup jobs included.
    // The fixture's destructor waits for those threads.
    auto app = create_app(std::make_shared<Waker>());
    // Without a profile there is nothing to update, so the window opens on the page where a
    // modpack can be joined.
    EXPECT_EQ(app->state.page, Page::Join);
    EXPECT_TRUE(has_line(app->state.log, "VORDA 1.2.0 – 0 profile(s)"));
    EXPECT_TRUE(app->state.pending_actions.empty());
    // A task's key stays until a frame polls its result. No frame runs here, so the checks do not
    // depend on how fast the threads end.
    EXPECT_TRUE(task_running(app->jobs, "startup:gale"));
    EXPECT_TRUE(task_running(app->jobs, "startup:game_dir"));
    // The file written above holds no legacy write token, so there is nothing to move and the task
    // is not started.
    EXPECT_FALSE(task_running(app->jobs, "startup:migrate_legacy"));
    EXPECT_FLOAT_EQ(app->zoom, 1.15f);
}

// Three profiles with different roles: an owner, a subscriber and one without a link. The start
// queues a check for the subscriber alone, although an owner's link can be checked too when asked
// for.
TEST_F(HomeFixture, CheckOnStartQueuesSubscribersOnlyAndHungarianTranslatesTheStartLine) {
    AppConfig c = default_config();
    c.profiles = {profile("aaaaaaaa", "Owned", Role::Owner), profile("bbbbbbbb", "Sub", Role::Subscriber),
                  profile("cccccccc", "Plain")};
    c.settings.mcp_autostart = false;
    // The language may also be given by its own name. That it was understood shows in the start
    // line, which reads "3 profil" and not "3 profile(s)".
    c.settings.language = "magyar";
    // 3.0 is the upper end of the accepted zoom range and is taken as it is.
    c.settings.zoom = 3.0f;
    ASSERT_TRUE(save_config(c));
    auto app = create_app(std::make_shared<Waker>());
    ASSERT_EQ(app->state.pending_actions.size(), 1u);
    EXPECT_EQ(std::get<CheckModpack>(app->state.pending_actions[0]).profile_id, "bbbbbbbb");
    EXPECT_EQ(app->state.page, Page::Update);
    EXPECT_TRUE(has_line(app->state.log, "VORDA 1.2.0 – 3 profil"));
    EXPECT_FLOAT_EQ(app->zoom, 3.0f);
}

// The desktop's language is its setting alone; the command line's VORDA_LANG
// does not reach it, either way.
TEST_F(HomeFixture, TheLanguageSettingDecidesWhateverVordaLangSays) {
    struct Case {
        const char* env;
        const char* setting;
        const char* start_line;
    };
    // In each row the variable and the setting name different languages, so the start line shows
    // which of them was followed.
    const Case cases[] = {{"hu", "en", "VORDA 1.2.0 – 0 profile(s)"}, {"en", "hu", "VORDA 1.2.0 – 0 profil"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        ::setenv("VORDA_LANG", c.env, 1);
        write_config(std::string(R"({"version":2,"profiles":[],"settings":{"mcp_autostart":false,"language":")") +
                     c.setting + R"("}})");
        auto app = create_app(std::make_shared<Waker>());
        ::unsetenv("VORDA_LANG");
        EXPECT_TRUE(has_line(app->state.log, c.start_line));
        // create_app has set the language for the whole process. Back to English, so the second
        // row does not begin with what the first one left.
        set_ui_language(UiLanguage::English);
    }
}

TEST(GuiApp, ZoomOutsideItsRangeFallsBackToTheDefault) {
    // The range runs from 0.5 to 3 with both ends included. A value outside it is not moved to the
    // nearest end: 0.4 and 3.5 both give the default 1.15, as do NaN and infinity.
    const std::pair<float, float> cases[] = {{10.f, 1.15f}, {0.2f, 1.15f}, {0.4f, 1.15f}, {3.5f, 1.15f},
                                             {3.f, 3.f},    {0.5f, 0.5f},  {NAN, 1.15f},  {INFINITY, 1.15f}};
    for (auto [setting, used] : cases) EXPECT_FLOAT_EQ(effective_zoom(setting), used) << setting;
}

// ---- Deferred actions --------------------------------------------------------------

TEST_F(HomeFixture, DeferredActionsAreAppliedInOrder) {
    GuiApp app;
    app.state.config.profiles = {profile("aaaaaaaa", "A", Role::Subscriber), profile("bbbbbbbb", "B"),
                                 profile("cccccccc", "C", Role::Owner)};
    app.state.config.active_profile = "aaaaaaaa";
    app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };  // start nothing real
    ModRef first = new_mod_ref("A", "One", "1.0.0"), later = new_mod_ref("B", "Two", "2.0.0");
    // Each kind of action that can clash appears more than once: the same check twice, a profile
    // without a link, a page followed by mods to show, and two mods. The list is worked through
    // from front to back.
    app.state.pending_actions = {CheckModpack{"aaaaaaaa"}, CheckModpack{"aaaaaaaa"}, CheckModpack{"bbbbbbbb"},
                                 CheckModpack{"cccccccc"}, OpenPage{Page::Debug}, ShowMod{first}, ShowMod{later}};
    apply_pending_actions(app);
    // Four checks are queued and two are started. The one for B has no link to check, and the
    // second one for A is refused because its key is already running.
    EXPECT_EQ(app.jobs.running_keys, (std::set<std::string>{"check:aaaaaaaa", "check:cccccccc"}))
        << "no link: skipped; an owner's link is checked too; the duplicate is refused";
    EXPECT_EQ(app.jobs.tasks.size(), 2u);
    // OpenPage set Debug first and ShowMod then set Mods. Of the two mods the later one stays as
    // the one to open.
    EXPECT_EQ(app.state.page, Page::Mods) << "the last page set wins";
    EXPECT_EQ(app.pages.mods.pending_open->name, "Two");
    EXPECT_TRUE(app.state.pending_actions.empty());

    // PublishProfile: refused for another profile while an operation runs,
    // taken for the selected one.
    app.jobs.operation = OperationHandle{};
    app.state.page = Page::Mods;
    app.state.pending_actions = {PublishProfile{"cccccccc"}};
    apply_pending_actions(app);
    EXPECT_EQ(app.state.page, Page::Mods);
    EXPECT_EQ(app.state.status, std::optional<std::string>("Wait for the running operation to finish, then switch profiles."));
    // The profile is already selected, so no switch is needed and the running operation is no
    // obstacle. The page opens.
    app.state.pending_actions = {PublishProfile{"aaaaaaaa"}};
    apply_pending_actions(app);
    EXPECT_EQ(app.state.page, Page::Publish);

    // BrowseMod without a selection does nothing.
    app.state.config.active_profile.reset();
    app.state.pending_actions = {BrowseMod{"A", "One"}};
    apply_pending_actions(app);
    EXPECT_EQ(app.state.page, Page::Publish);
}

// ---- Frame timers ---------------------------------------------------------------

TEST_F(HomeFixture, CrashScanTimerFallsDueEveryFifteenWholeSeconds) {
    GuiApp app;
    app.state.config.profiles = {profile("aaaaaaaa", "A")};
    app.state.config.active_profile = "aaaaaaaa";
    int started = 0;
    // Counts the crash scans by the thread's name, since the same frames may start other timed
    // jobs too. None of the bodies runs.
    app.jobs.start_thread = [&](const std::string& name, ThreadBody) -> Status {
        if (name == "job:crashscan") ++started;
        return {};
    };
    // An arbitrary fixed start far from the clock's zero. The times given to the frames are then
    // exact, and the limit can be tested to the instant.
    auto t0 = std::chrono::steady_clock::time_point() + 1000s;
    auto frame_at = [&](std::chrono::milliseconds after) {
        FrameInput in;
        in.now = t0 + after;
        in.local_now = to_local(std::chrono::system_clock::now());
        frame_logic(app, in);
    };
    frame_at(0ms);
    EXPECT_EQ(started, 1) << "the first frame starts a scan";
    frame_at(14900ms);  // not due; the stopped thread's key is freed by this poll
    // 14.9 seconds must not be rounded up to 15: the scan becomes due at the full interval, which
    // the next frame hits exactly.
    EXPECT_EQ(started, 1);
    frame_at(15000ms);
    EXPECT_EQ(started, 2);
    // The time stored is the frame's own, not a reading of the clock. Otherwise the next deadline
    // would drift away from the times the loop plans with.
    EXPECT_EQ(app.last_crash_scan, t0 + 15000ms);
}

// The loop sleeps until the earliest timer: woken at that instant, the timer
// must be due then (not a hair later), or the work waits for the next input.
TEST_F(HomeFixture, TimersNameTheNextDeadlineAndAreDueAtIt) {
    GuiApp app;
    app.state.config.profiles = {profile("aaaaaaaa", "A")};
    app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    auto t0 = std::chrono::steady_clock::time_point() + 1000s;
    auto frame_at = [&](std::chrono::steady_clock::time_point at) {
        FrameInput in;
        in.now = at;
        in.local_now = to_local(std::chrono::system_clock::now());
        frame_logic(app, in);
    };
    EXPECT_FALSE(next_timer_deadline(app)) << "before the first frame nothing has run";
    frame_at(t0);
    // The crash scan needs a selected profile. Without one the check of the schedule, every 30
    // seconds, is the one deadline left.
    EXPECT_EQ(next_timer_deadline(app), t0 + 30s) << "no profile selected: only the schedule check waits";

    app.state.config.active_profile = "aaaaaaaa";
    // Scans now run from t0 + 16 s, so the next one is due at t0 + 31 s, one second after the
    // schedule check at t0 + 30 s.
    frame_at(t0 + 16s);  // the crash scan falls due at once for the new selection
    EXPECT_EQ(next_timer_deadline(app), t0 + 30s) << "the schedule check comes before the next scan";
    frame_at(t0 + 30s);
    // The schedule check has just run and is next due at t0 + 60 s, so the scan at t0 + 31 s comes
    // first. It then moves to t0 + 46 s, still before the check.
    EXPECT_EQ(next_timer_deadline(app), t0 + 31s);
    EXPECT_EQ(app.last_schedule_check, t0 + 30s) << "due exactly at its deadline";
    frame_at(t0 + 31s);
    EXPECT_EQ(app.last_crash_scan, t0 + 31s) << "due exactly at its deadline";
    EXPECT_EQ(next_timer_deadline(app), t0 + 46s);

    app.jobs.operation = OperationHandle{};
    EXPECT_EQ(next_timer_deadline(app), t0 + 46s) << "an operation holds the schedule check, not the scan";
    app.state.config.active_profile.reset();
    // During an operation the schedule check is held back, and without a selection there is no
    // scan. With no deadline the window sleeps until something wakes it.
    EXPECT_FALSE(next_timer_deadline(app)) << "the operation's end wakes the window";
}

// Checks the decision the loop makes after each frame: draw again at once, sleep until a time, or
// sleep until input. Work still owed comes first, and otherwise the earlier of the animation's
// next frame and the timer's deadline ends the sleep.
TEST(GuiFrameWait, PlansAfterAFrame) {
    auto now = std::chrono::steady_clock::time_point() + 500s;
    struct Case {
        const char* what;
        bool changed, animating;
        int extra;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        // The first field says whether to draw again without sleeping, the second until when to
        // sleep; an empty time means until input arrives.
        FrameWait want;
        int extra_after;
    };
    const Case cases[] = {
        {"idle without timers waits for input", false, false, 0, std::nullopt, {false, std::nullopt}, 0},
        {"a changed frame is followed at once", true, false, 0, std::nullopt, {true, std::nullopt}, 0},
        {"changed, with frames owed to input", true, false, 2, now + 5s, {true, std::nullopt}, 1},
        {"frames owed to input come first", false, false, 1, now + 5s, {true, std::nullopt}, 0},
        {"a timer bounds the wait", false, false, 0, now + 5s, {false, now + 5s}, 0},
        {"a spinner draws about 30 times a second", false, true, 0, std::nullopt, {false, now + kAnimationFrame}, 0},
        {"a spinner with a later timer", false, true, 0, now + 5s, {false, now + kAnimationFrame}, 0},
        {"a timer before the spinner's next frame", false, true, 0, now + 10ms, {false, now + 10ms}, 0},
    };
    for (const Case& c : cases) {
        FrameWaitInput in;
        in.changed = c.changed;
        in.animating = c.animating;
        in.extra_frames = c.extra;
        in.deadline = c.deadline;
        in.now = now;
        // The call also changes its input: a pending extra frame is used up. With two owed it
        // draws and leaves one, even when the frame was drawn again because of a change.
        EXPECT_EQ(plan_frame_wait(in), c.want) << c.what;
        EXPECT_EQ(in.extra_frames, c.extra_after) << c.what;
    }
}

TEST(GuiFrameWait, RequestedTimesKeepTheEarliestAndIgnoreThePast) {
    (void)take_frame_time_request();
    auto now = monotonic_now();
    // Of 60, 5 and 20 seconds the 5 is kept: the later request for 20 must not push it back, since
    // whoever asked for 5 would then be drawn too late.
    request_frame_at(now + 60s);
    request_frame_at(now + 5s);
    request_frame_at(now + 20s);
    request_frame_at(now - 1s);  // already past: it would make the loop spin
    // Taking the request also clears it. The next frame has to ask again if it still needs one.
    EXPECT_EQ(take_frame_time_request(), now + 5s);
    EXPECT_FALSE(take_frame_time_request()) << "taken once";
}

// A click that changes the page while the tabs were already drawn leaves the
// frame showing the old page's tab: the mark tells the loop to draw again;
// a frame without change (even with a zoom setting that is not a number)
// does not, or the window would never sleep.
TEST_F(HomeFixture, TheFrameMarkSeesChangesMadeWhileDrawing) {
    test::GuiHarness h;
    GuiApp app;
    // NaN is not equal to itself. A mark that simply compared the floats would differ after each
    // frame and keep the loop drawing.
    app.state.config.settings.zoom = std::numeric_limits<float>::quiet_NaN();
    auto draw = [&] { draw_main_window(app); };
    // The first frames may still settle the layout or set pages up. The comparison starts after
    // them.
    h.frames(3, draw);
    FrameMark before = frame_mark(app);
    h.frame(draw);
    EXPECT_EQ(frame_mark(app), before) << "an idle frame changes nothing";

    // Points into the list of recorded items, which is made anew when a frame is drawn. The centre
    // is therefore worked out before the click draws the next frame.
    const RecordedItem* button = nullptr;
    for (const auto& i : recorded_items())
        if (i.label == "+ New profile") button = &i;
    ASSERT_TRUE(button);
    ImVec2 at((button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2);
    // Taken again right before the click, so the difference seen afterwards comes from the click
    // alone.
    before = frame_mark(app);
    h.click_at(at, draw);
    EXPECT_EQ(app.state.page, Page::Profiles);
    EXPECT_FALSE(frame_mark(app) == before);

    struct Change {
        const char* what;
        std::function<void(GuiApp&)> change;
    };
    const Change changes[] = {
        {"language", [](GuiApp&) { set_ui_language(UiLanguage::Hungarian); }},
        {"zoom setting", [](GuiApp& a) { a.state.config.settings.zoom = 2.0f; }},
        {"a job result", [](GuiApp& a) { ++a.jobs.applied; }},
        {"status line", [](GuiApp& a) { a.state.status = "Saved."; }},
        {"error line", [](GuiApp& a) { a.state.error = "disk full"; }},
        {"selection", [](GuiApp& a) { a.state.config.active_profile = "aaaaaaaa"; }},
    };
    // The changes pile up on the same app, so the mark is taken anew before each one. That way
    // each row has to be noticed by itself.
    for (const Change& c : changes) {
        FrameMark m = frame_mark(app);
        c.change(app);
        EXPECT_FALSE(frame_mark(app) == m) << c.what;
    }
    set_ui_language(UiLanguage::English);
}

TEST_F(HomeFixture, FocusRegainedReloadsAnOutsideEditOnce) {
    AppConfig c = default_config();
    c.settings.mcp_autostart = false;
    ASSERT_TRUE(save_config(c));
    GuiApp app;
    // Builds the state from the saved settings and records the file's time. A later reload is
    // decided by comparing with that time.
    app.state = new_app_state(c);
    app.jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
    FrameInput in;
    in.now = std::chrono::steady_clock::time_point() + 1s;
    in.local_now = to_local(std::chrono::system_clock::now());
    c.profiles = {profile("aaaaaaaa", "Edited elsewhere")};
    ASSERT_TRUE(save_config(c));
    // Moves the file's time clearly past the recorded one. Two saves in quick succession could
    // otherwise carry the same time on a file system with coarse stamps.
    std::filesystem::last_write_time(config_file_path(), *app.state.config_mtime + 5s);
    // The window counts as focused from the start, so this frame is not a return of the focus,
    // although the file has already changed.
    frame_logic(app, in);
    EXPECT_TRUE(app.state.config.profiles.empty()) << "never lost focus: no reload";
    in.focused = false;
    // Losing the focus and getting it back takes two frames. The reload happens in the second, on
    // the change from unfocused to focused.
    frame_logic(app, in);
    in.focused = true;
    frame_logic(app, in);
    ASSERT_EQ(app.state.config.profiles.size(), 1u);
    EXPECT_TRUE(has_line(app.state.log, "config.json reloaded (it changed elsewhere)."));

    std::ofstream(config_file_path()) << "{ not json";
    std::filesystem::last_write_time(config_file_path(), *app.state.config_mtime + 10s);
    in.focused = false;
    frame_logic(app, in);
    in.focused = true;
    frame_logic(app, in);
    ASSERT_TRUE(app.state.error);
    EXPECT_EQ(app.state.error->rfind("Failed to reload config.json: ", 0), 0u);
    EXPECT_TRUE(app.state.config.load_problem) << "later saves must not overwrite the edited file";
    // A reload that fails keeps the profiles read before it. The damaged file empties nothing in
    // the window.
    EXPECT_EQ(app.state.config.profiles.size(), 1u);

    // Mended elsewhere: the good reload takes the stale message away, and only that one.
    auto mend_and_refocus = [&](std::chrono::seconds later) {
        ASSERT_TRUE(save_config(c));
        // Each call needs a time later than the one last recorded, since a file that looks
        // unchanged is not read again.
        std::filesystem::last_write_time(config_file_path(), *app.state.config_mtime + later);
        in.focused = false;
        frame_logic(app, in);
        in.focused = true;
        frame_logic(app, in);
    };
    mend_and_refocus(20s);
    EXPECT_FALSE(app.state.error) << *app.state.error;
    EXPECT_FALSE(app.state.config.load_problem);
    // An error that has nothing to do with reloading. The next good reload must leave it, so the
    // message is cleared by its kind and not simply because a reload worked.
    set_error_string(app.state, "Cannot save config.json: disk full");
    mend_and_refocus(30s);
    ASSERT_TRUE(app.state.error);
    EXPECT_EQ(*app.state.error, "Cannot save config.json: disk full");
}

// ---- The frame's own job results ----------------------------------------------------

TEST_F(HomeFixture, CrashScanResults) {
    AppState s;
    s.config.profiles = {profile("aaaaaaaa", "A"), profile("bbbbbbbb", "B")};
    s.config.active_profile = "aaaaaaaa";
    CrashReport r;
    r.suspects = {{new_mod_ref("Ns", "Bad", "1.0.0"), 3}};
    r.log_mtime_ns = 42;
    r.error_count = 4;
    // The scan ran for B while A is selected. Its result would otherwise show another profile's
    // errors above A's pages.
    apply_crash_scan_result(s, "bbbbbbbb", "B", r);
    EXPECT_FALSE(s.crash_report) << "a result for another profile is dropped";
    apply_crash_scan_result(s, "aaaaaaaa", "A", r);
    ASSERT_TRUE(s.crash_report);
    EXPECT_EQ(crash_banner_text(s.crash_report->second), "Last game session: 4 error(s); 3 of them name Bad.");
    // A scan that found nothing is also a result: it takes down the banner of an earlier one.
    apply_crash_scan_result(s, "aaaaaaaa", "A", std::nullopt);
    EXPECT_FALSE(s.crash_report);

    // Five suspects in falling order of errors. The text names the first one with its count, then
    // up to three more in brackets, so M5 is left out.
    r.suspects = {{new_mod_ref("N", "M1", "1"), 5}, {new_mod_ref("N", "M2", "1"), 4}, {new_mod_ref("N", "M3", "1"), 3},
                  {new_mod_ref("N", "M4", "1"), 2}, {new_mod_ref("N", "M5", "1"), 1}};
    EXPECT_EQ(crash_banner_text(r),
              "Last game session: 4 error(s); 5 of them name M1. Also: M2 (4), M3 (3), M4 (2).");
    // Keeps M1 with its 5 errors, so that the expected texts below differ from one another only in
    // the part about the dependencies.
    r.suspects.resize(1);
    r.missing_dependencies = {{"LethalLevelLoader 1.3.10", "MaxWasUnavailable.LethalModDataLib", std::nullopt, ""},
                              {"Other 1.0.0", "evaisa.lethallib", std::nullopt, ""}};
    EXPECT_EQ(crash_banner_text(r), "Last game session: 4 error(s); 5 of them name M1. Missing dependencies: "
                                    "MaxWasUnavailable.LethalModDataLib, evaisa.lethallib.");
    // What provides them: a disabled mod, or a package to install.
    ModRef off = new_mod_ref("MaxWasUnavailable", "LethalModDataLib", "1.2.0");
    off.enabled = false;
    // The first dependency now has an installed mod that provides it but is switched off. For the
    // second there is just a package name, and as long as it is not confirmed the text says
    // "probably".
    r.missing_dependencies[0].provider = off;
    r.missing_dependencies[1].package = "Evaisa-LethalLib-0.16.1";
    EXPECT_EQ(crash_banner_text(r), "Last game session: 4 error(s); 5 of them name M1. Missing dependencies: "
                                    "MaxWasUnavailable.LethalModDataLib (in LethalModDataLib, disabled), "
                                    "evaisa.lethallib (install Evaisa-LethalLib-0.16.1, which probably provides it).");
    r.missing_dependencies[1].package_confirmed = true;
    EXPECT_EQ(crash_banner_text(r), "Last game session: 4 error(s); 5 of them name M1. Missing dependencies: "
                                    "MaxWasUnavailable.LethalModDataLib (in LethalModDataLib, disabled), "
                                    "evaisa.lethallib (install Evaisa-LethalLib-0.16.1).");
    // The packages offered to install: those no installed mod stands for, once each.
    r.missing_dependencies.push_back({"Other 1.0.0", "evaisa.lethallib.more", std::nullopt, "Evaisa-LethalLib-0.16.1", false});
    // Three dependencies give one package: the first is provided by an installed mod, and the
    // other two name the same package, which is offered once.
    const std::vector<ModRef> installs = crash_banner_installs(r);
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].full_name(), "Evaisa-LethalLib-0.16.1");
}

TEST_F(HomeFixture, QueuedPackCheckResults) {
    AppState s;
    auto started = std::chrono::steady_clock::time_point() + 10s;
    RemoteState with_work;
    // A plan with one file to delete counts as work to do, and so the profile gets its update
    // badge.
    with_work.plan.delete_ = {"BepInEx/plugins/old.dll"};
    apply_queued_pack_check_result(s, "aaaaaaaa", "A", started, std::optional<RemoteState>(std::move(with_work)));
    EXPECT_TRUE(s.update_available.count("aaaaaaaa"));
    EXPECT_TRUE(s.pack_status.count("aaaaaaaa"));

    // A failed check goes to the log only. It says nothing about the pack, so what the last good
    // check found stays.
    apply_queued_pack_check_result(s, "aaaaaaaa", "A", started, Error("offline"));
    EXPECT_TRUE(has_line(s.log, "Checking for updates (A): offline"));
    EXPECT_TRUE(s.update_available.count("aaaaaaaa")) << "a failed check keeps the badge";

    // The profile changed at 11 s, after the check had started at 10 s, so its result describes a
    // state that no longer exists. It is dropped and a new check queued in its place.
    forget_profile_caches(s, "aaaaaaaa", started + 1s);
    apply_queued_pack_check_result(s, "aaaaaaaa", "A", started, std::optional<RemoteState>(RemoteState{}));
    EXPECT_TRUE(has_line(s.log, "Dropping a stale check (A), checking again…"));
    ASSERT_EQ(s.pending_actions.size(), 1u);
    EXPECT_FALSE(s.pack_status.count("aaaaaaaa")) << "a stale result is not applied";

    // This check started at 12 s, after the change at 11 s, so it is accepted. It brings no state,
    // and there is no badge.
    apply_queued_pack_check_result(s, "aaaaaaaa", "A", started + 2s, std::optional<RemoteState>());
    EXPECT_FALSE(s.update_available.count("aaaaaaaa"));
}

// A scheduled publish whose record waits behind another program's
// config.lock: the done line shows with the busy text, and once the retry
// records the version, the done line alone.
TEST_F(HomeFixture, AScheduledPublishKeepsItsDoneLineWhileItsRecordWaitsForTheLock) {
    AppConfig start = default_config();
    start.profiles = {profile("aaaaaaaa", "Pack", Role::Owner)};
    start.active_profile = "aaaaaaaa";
    ASSERT_TRUE(save_config(start).ok());
    AppState s = new_app_state(load_or_recover_config());
    PageStates pages;
    vorda::testing::ConfigFileStateGuard other;
    other.apply(vorda::testing::ConfigFileState::Locked);
    ScheduledPublishOutcome done;
    done.outcome.manifest.pack = "Crew";
    done.outcome.manifest.version = "2026.12.16-203303";
    // Marks the publish as having made a commit. With this set, the new version has to be recorded
    // in the profile's link, and that record is the save which meets the lock.
    done.outcome.committed = true;
    // Begins a handler, as the frame does around a job's result. The done line and the failed save
    // then belong together and are told in one sentence.
    begin_handler_saves(s);
    apply_scheduled_publish_result(s, pages, "aaaaaaaa", "Pack", std::optional<ScheduledPublishOutcome>(std::move(done)));
    EXPECT_EQ(s.error, std::optional<std::string>("Scheduled publish done: Crew 2026.12.16-203303, but the settings "
                                                  "could not be saved: " +
                                                  std::string(kConfigBusyMessage)));
    ASSERT_TRUE(s.held_back_retry_at);
    other.release();
    // Calls the retry with its own due time instead of waiting a second. Once the version is in
    // the file, the part about the settings goes and the rest becomes a status again.
    retry_held_back_save(s, *s.held_back_retry_at);
    EXPECT_FALSE(s.error) << *s.error;
    EXPECT_EQ(s.status, std::optional<std::string>("Scheduled publish done: Crew 2026.12.16-203303"));
    EXPECT_EQ(load_or_recover_config().profiles.at(0).link->installed_version,
              std::optional<std::string>("2026.12.16-203303"));
}

// A due request of a profile that is gone is spent by the frame's schedule
// check, its claim with it: nothing starts, and no claim stays recorded.
TEST_F(HomeFixture, ADueRequestOfAProfileThatIsGoneLeavesNoClaim) {
    GuiApp app;
    bool started = false;
    // Records whether any job was started. A publish for a profile that is gone would have to go
    // through here.
    app.jobs.start_thread = [&](const std::string&, ThreadBody) -> Status {
        started = true;
        return {};
    };
    app.state.config.load_problem = "not saved in this test";
    // An id that no profile in the configuration has, with a time in the past, so the first frame
    // finds it due.
    ASSERT_TRUE(set_scheduled_publish("0000dead", Scheduled{"2020-01-01T18:00:00+01:00", ""}).ok());
    FrameInput in;
    in.focused = false;
    in.now = monotonic_now();
    in.local_now = local_now();
    frame_logic(app, in);
    EXPECT_FALSE(started);
    EXPECT_FALSE(scheduled_publish_for("0000dead"));
    // The file exists with an empty object: the claim was written and taken back. One left behind
    // would look like a publish that is still under way.
    EXPECT_EQ(vorda::testing::read_text(home.config() / "schedule-claims.json"), "{}");
}

// A repair of a profile at the latest version has nothing to record: its
// save writes nothing and takes no lock, so another program holding
// config.lock cannot make it fail.
TEST_F(HomeFixture, ASaveWithNothingToChangeNeitherLocksNorWrites) {
    AppConfig start = default_config();
    start.profiles = {profile("aaaaaaaa", "Pack", Role::Subscriber)};
    start.profiles[0].link->installed_version = "1.0.0";
    start.active_profile = "aaaaaaaa";
    ASSERT_TRUE(save_config(start).ok());
    // The exact text is kept, so that the comparison at the end also notices a file written again
    // with the same settings in another form.
    const std::string on_disk = vorda::testing::read_text(config_file_path());
    AppState s = new_app_state(load_or_recover_config());
    PageStates pages;
    vorda::testing::ConfigFileStateGuard other;
    other.apply(vorda::testing::ConfigFileState::Locked);
    PackReinstallOutcome done;
    // The same version as the one already recorded. Files were changed by the repair, but the
    // settings stay the same, so the save has nothing to do.
    done.manifest.version = "1.0.0";
    done.changed = true;
    done.down = 1;
    done.del = 1;
    begin_handler_saves(s);
    apply_pack_reinstall_result(s, pages, "aaaaaaaa", std::move(done));
    EXPECT_FALSE(s.error) << *s.error;
    EXPECT_EQ(s.status, std::optional<std::string>("Done: 1 files downloaded, 1 deleted (1.0.0)."));
    // No lock was asked for, so there is nothing to try again. The same goes for the direct save
    // after it, which succeeds while the lock is still held.
    EXPECT_FALSE(s.held_back_retry_at);
    EXPECT_TRUE(try_save_settings(s));
    other.release();
    EXPECT_EQ(vorda::testing::read_text(config_file_path()), on_disk);
}

TEST_F(HomeFixture, AScheduledPublishWhoseSaveFailsSaysBoth) {
    AppState s;
    PageStates pages;
    s.config.profiles = {profile("aaaaaaaa", "Pack", Role::Owner)};
    ScheduledPublishOutcome done;
    done.outcome.manifest.pack = "Friends";
    done.outcome.manifest.version = "2026.12.15";
    done.outcome.committed = true;
    // Makes the save of the new version fail for good. The publish itself cannot be undone by
    // that, and the message has to say both.
    s.config.load_problem = "config.json is of a newer version";
    apply_scheduled_publish_result(s, pages, "aaaaaaaa", "Pack", std::optional<ScheduledPublishOutcome>(std::move(done)));
    ASSERT_TRUE(s.error);
    // The publish happened: its line stays, with the failed save beside it.
    EXPECT_EQ(s.error->rfind("Scheduled publish done: Friends 2026.12.15, but the settings could not be saved: ", 0), 0u)
        << *s.error;
    EXPECT_FALSE(s.status);

    s.config.load_problem.reset();
    ScheduledPublishOutcome again;
    again.outcome.manifest.pack = "Friends";
    again.outcome.manifest.version = "2026.12.16";
    again.outcome.committed = true;
    // The note is added to the done line after " · ". The publish above had none, and its line
    // ends with the version.
    again.discord_note = "announced on Discord";
    apply_scheduled_publish_result(s, pages, "aaaaaaaa", "Pack", std::optional<ScheduledPublishOutcome>(std::move(again)));
    EXPECT_EQ(s.status, std::optional<std::string>("Scheduled publish done: Friends 2026.12.16 · announced on Discord"));
    EXPECT_EQ(s.config.profiles[0].link->installed_version, std::optional<std::string>("2026.12.16"));
    // The Update page asks the forge again instead of showing the state from before the publish.
    EXPECT_TRUE(pages.update.recheck.count("aaaaaaaa"));
    EXPECT_FALSE(s.pack_status.count("aaaaaaaa"));
    EXPECT_FALSE(s.update_available.count("aaaaaaaa"));

    // Nothing committed (the same content again): the status stays as it is.
    pages.update.recheck.clear();
    // Puts a cached state back so that it can be lost. A publish that made no commit changed
    // nothing on the server, so neither the cache nor the recheck list may be touched.
    s.pack_status["aaaaaaaa"] = std::make_shared<const RemoteState>();
    ScheduledPublishOutcome same;
    same.outcome.manifest.pack = "Friends";
    same.outcome.manifest.version = "2026.12.16";
    same.outcome.committed = false;
    apply_scheduled_publish_result(s, pages, "aaaaaaaa", "Pack", std::optional<ScheduledPublishOutcome>(std::move(same)));
    EXPECT_FALSE(pages.update.recheck.count("aaaaaaaa"));
    EXPECT_TRUE(s.pack_status.count("aaaaaaaa"));

    apply_scheduled_publish_result(s, pages, "aaaaaaaa", "Pack", Error("forge down"));
    EXPECT_EQ(s.error, std::optional<std::string>("Scheduled publish failed: forge down"));
    // A result without an outcome means there was nothing to publish. That is said on the status
    // line, which also takes the failure above away.
    apply_scheduled_publish_result(s, pages, "aaaaaaaa", "Pack", std::optional<ScheduledPublishOutcome>());
    EXPECT_EQ(s.status, std::optional<std::string>("Scheduled publish: nothing changed since the last publish."));
}

TEST_F(HomeFixture, AReinstallWhoseSaveFailsShowsTheErrorNotSuccess) {
    AppState s;
    PageStates pages;
    s.config.profiles = {profile("aaaaaaaa", "Pack", Role::Subscriber)};
    // The debug page shows this profile, so a repair of its files has to ask that page to read
    // them again.
    pages.debug.profile_id = "aaaaaaaa";
    s.update_available.insert("aaaaaaaa");
    PackReinstallOutcome repaired;
    repaired.changed = true;
    repaired.down = 3;
    repaired.del = 1;
    repaired.manifest.pack = "Friends";
    repaired.manifest.version = "2026.12.15";

    s.config.load_problem = "config.json is of a newer version";
    // Passes a copy, because the same outcome is applied again below once saving is possible.
    apply_pack_reinstall_result(s, pages, "aaaaaaaa", PackReinstallOutcome(repaired));
    ASSERT_TRUE(s.error);
    // What was done stays said, with the failed save beside it.
    EXPECT_EQ(s.error->rfind("Done: 3 files downloaded, 1 deleted (2026.12.15), but the settings could not be saved: ", 0), 0u)
        << *s.error;
    EXPECT_FALSE(s.status);
    EXPECT_FALSE(s.update_available.count("aaaaaaaa")) << "the files changed: the caches go all the same";
    EXPECT_TRUE(pages.debug.refresh);

    s.config.load_problem.reset();
    // The second time the save goes through: the line is a plain status with its full stop, and
    // the version is in the profile's link.
    apply_pack_reinstall_result(s, pages, "aaaaaaaa", PackReinstallOutcome(repaired));
    EXPECT_EQ(s.status, std::optional<std::string>("Done: 3 files downloaded, 1 deleted (2026.12.15)."));
    EXPECT_EQ(s.config.profiles[0].link->installed_version, std::optional<std::string>("2026.12.15"));
}

TEST_F(HomeFixture, StartupTaskResults) {
    AppState s;
    apply_game_dir_result(s, Error("I can't find Lethal Company"));
    EXPECT_FALSE(s.game_dir);
    EXPECT_TRUE(has_line(s.log, "Game folder: I can't find Lethal Company"));
    // A folder found later replaces the earlier failure: the path is set and the stored error
    // cleared, so the two are not shown together.
    apply_game_dir_result(s, std::filesystem::path("/games/lc"));
    EXPECT_EQ(s.game_dir, std::optional<std::filesystem::path>("/games/lc"));
    EXPECT_FALSE(s.game_dir_error);

    apply_gale_profiles_result(s, Error("cannot list"));
    EXPECT_EQ(s.gale_error, std::optional<std::string>("cannot list"));
    EXPECT_TRUE(has_line(s.log, "Gale profilok: cannot list"));
    auto mtime = s.config_mtime;
    apply_gale_profiles_result(s, std::vector<GaleProfile>{});
    EXPECT_FALSE(s.gale_error);
    EXPECT_TRUE(s.gale_profiles);
    // Saving without a change would move the recorded time. An equal time shows that the empty
    // list led to no write.
    EXPECT_EQ(s.config_mtime, mtime) << "nothing changed: config.json is not written";

    AppConfig kept;
    kept.legacy_write_token = "still here";
    s.config.legacy_write_token = "tok";
    // The migration failed, so the state keeps its own token "tok" and does not take over the one
    // from the configuration passed in. Dropping it here would lose the login.
    apply_legacy_token_result(s, kept, Error("store locked"));
    EXPECT_EQ(s.error, std::optional<std::string>("Migrating the old token: store locked"));
    EXPECT_EQ(s.config.legacy_write_token, "tok");
    // A retry is due: nothing is said, nothing changes.
    s.error.reset();
    // An empty list of servers can mean two things. The configuration passed in still holds a
    // token, so the move is to be tried again and nothing is said; with the token gone it would
    // mean that it was dropped.
    apply_legacy_token_result(s, kept, std::vector<std::string>{});
    EXPECT_FALSE(s.status);
    EXPECT_EQ(s.config.legacy_write_token, "tok");
}

// The old write token's move is said on the status line (its failure on the
// error line), in the user's language; the token is gone from config.json.
TEST_F(HomeFixture, LegacyTokenMigrationIsShown) {
    const std::string dropped =
        "The legacy write token was removed from the settings but not moved to the token store (the server rejected "
        "it, its server is unknown, or you were already logged in; details in the log). If needed, log in again on "
        "the Publish page.";
    struct Case {
        const char* name;
        UiLanguage language;
        std::vector<std::string> moved_to;
        std::string status;
    };
    const Case cases[] = {
        {"moved", UiLanguage::English, {"https://a.example", "https://b.example"},
         "The legacy write token was moved to the token store: https://a.example, https://b.example"},
        {"dropped", UiLanguage::English, {}, dropped},
        {"moved, Hungarian", UiLanguage::Hungarian, {"https://a.example"},
         "A régi írási token átkerült a tokentárba: https://a.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_ui_language(c.language);
        AppConfig config;
        config.legacy_write_token = "old-token";
        config.legacy_write_server = "https://a.example";
        ASSERT_TRUE(save_config(config).ok());
        AppState s = new_app_state(load_or_recover_config());
        s.error = "an earlier error";
        // The configuration passed in has no token, so the migration is finished in each row. An
        // empty list of servers then means that the token was removed without being moved, and the
        // long sentence explains it.
        apply_legacy_token_result(s, AppConfig{}, c.moved_to);
        EXPECT_EQ(s.status, std::optional<std::string>(c.status));
        EXPECT_FALSE(s.error);
        // Reads the file again: the token has to be gone from disk as well, not only from the
        // window's copy.
        EXPECT_TRUE(load_or_recover_config().legacy_write_token.empty());
    }
    set_ui_language(UiLanguage::Hungarian);
    AppState s;
    // The server names and the reason are left as they are, while the sentence around them follows
    // the language.
    apply_legacy_token_result(s, AppConfig{}, Error("store locked"));
    EXPECT_EQ(s.error, std::optional<std::string>("A régi token áthelyezése: store locked"));
}

// ---- Desktop integration -----------------------------------------------------------

TEST_F(HomeFixture, DesktopEntryFromAnAppImage) {
    std::vector<std::string> ran;
    std::vector<std::string> mime_args;
    // Stands in for the real tools: it notes the program called and reports whether it could be
    // started. The refusal of kbuildsycoca6 makes the integration go on to kbuildsycoca5.
    RefreshRunner runner = [&](const std::string& p, const std::vector<std::string>& args) {
        ran.push_back(p);
        if (p == "update-mime-database") mime_args = args;
        return p != "kbuildsycoca6";  // not installed
    };
    DesktopEnv env;
    env.home = home.config() / "user";
    env.system_entry = home.config() / "none.desktop";
    // The XDG rules ask for absolute paths and have relative ones ignored. The files must
    // therefore land under .local/share of the home set above.
    env.xdg_data_home = "relative/ignored";
    // The variable is a list separated by colons. KDE is found as its second entry and in lower
    // case, which is why the kbuildsycoca tools are called at all.
    env.xdg_current_desktop = "ubuntu:kde";

    EXPECT_TRUE(install_desktop_integration(env, runner).empty()) << "APPIMAGE unset";
    // A path with a space, quotes and a percent sign, each of which has a meaning of its own in an
    // Exec line.
    env.appimage = "/opt/My Apps/\"vorda\" 100%.AppImage";
    env.vorda_home_set = true;
    EXPECT_TRUE(install_desktop_integration(env, runner).empty()) << "VORDA_HOME set, even empty";
    env.vorda_home_set = false;

    auto written = install_desktop_integration(env, runner);
    std::filesystem::path share = *env.home / ".local/share";
    const std::string entry_file = std::string("applications/") + kDesktopAppId + ".desktop";
    const std::string icon_file = std::string("icons/hicolor/256x256/apps/") + kDesktopAppId + ".png";
    const std::string mime_file = std::string("mime/packages/") + kDesktopAppId + ".xml";
    // Icon, desktop entry and file type, in this order. The order of the first and the last is
    // fixed by the checks below.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], (share / icon_file).string());
    EXPECT_EQ(written[2], (share / mime_file).string());
    EXPECT_EQ(read_file(share / mime_file).value(), profile_file_mime_xml());
    EXPECT_EQ(mime_args, std::vector<std::string>{(share / "mime").string()});
    // The real tool makes the user's database of it: "*.r2z" files are the type.
    ASSERT_TRUE(run_refresh_command("update-mime-database", mime_args, std::chrono::seconds(60)))
        << "update-mime-database is not installed (scripts/setup-debian.sh installs it)";
    EXPECT_NE(read_file(share / "mime/globs2").value().find(std::string(kProfileFileMimeType) + ":*.r2z"),
              std::string::npos);
    std::string entry = read_file(share / entry_file).value();
    // The quote's backslash is itself escaped as the file's strings are.
    EXPECT_NE(entry.find("Exec=\"/opt/My Apps/\\\\\"vorda\\\\\" 100%%.AppImage\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/ror2mm;application/x-r2z;\nX-VORDA-AppImage=true\n"),
              std::string::npos);
    EXPECT_NE(entry.find("Icon=" + (share / icon_file).string() + "\n"), std::string::npos) << entry;
    // The same entry as the installed one but for the program, the icon and the marker.
    std::string installed = desktop_entry_text("vorda", kDesktopAppId, false);
    EXPECT_EQ(installed.find(kDesktopEntryMarker), std::string::npos);
    // Cuts out the line of one key. The search includes the newline before the key, so it matches
    // only at a line's start; for "\nA=1\n" the break is at 0 and the next at 4, so four
    // characters from 1 on go, the line with its own newline.
    auto without = [](std::string text, std::string_view key) {
        size_t at = text.find(std::string("\n") + std::string(key) + "=");
        return text.erase(at + 1, text.find('\n', at + 1) - at);
    };
    EXPECT_EQ(without(without(installed, "Exec"), "Icon") + kDesktopEntryMarker + "\n",
              without(without(entry, "Exec"), "Icon"));
    EXPECT_EQ(read_file(share / icon_file).value(), embedded_icon_png());
    EXPECT_EQ(ran, (std::vector<std::string>{"kbuildsycoca6", "kbuildsycoca5", "update-mime-database"}))
        << "the first kbuildsycoca that starts is the only one";

    ran.clear();
    EXPECT_TRUE(install_desktop_integration(env, runner).empty()) << "a second start writes nothing";
    EXPECT_TRUE(ran.empty());
    // A moved AppImage changes the Exec line and nothing else. So one file is written again, while
    // the icon and the file type are left alone.
    env.appimage = "/opt/moved.AppImage";
    written = install_desktop_integration(env, runner);
    EXPECT_EQ(written, std::vector<std::string>{(share / entry_file).string()});
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "update-mime-database"), 0) << "the type was already there";
    // A type file changed or lost is written again and the database rebuilt.
    std::filesystem::remove(share / mime_file);
    ran.clear();
    EXPECT_EQ(install_desktop_integration(env, runner), std::vector<std::string>{(share / mime_file).string()});
    EXPECT_EQ(ran.back(), "update-mime-database");

    // The line break would end the Exec value and begin a second Exec line of the path's own
    // making. The whole integration is skipped and the entry from before stays.
    env.appimage = "/opt/evil\nExec=rm -rf ~.AppImage";
    EXPECT_TRUE(install_desktop_integration(env, runner).empty()) << "a control character skips the integration";
    EXPECT_EQ(read_file(share / entry_file).value().find("evil"), std::string::npos);

    // An entry with the right name but without the marker belongs to the user. It is not replaced,
    // although its content differs from what would be written.
    std::ofstream(share / entry_file, std::ios::trunc) << "[Desktop Entry]\nName=Mine\n";
    env.appimage = "/opt/v.AppImage";
    EXPECT_TRUE(install_desktop_integration(env, runner).empty()) << "an entry without the marker is never touched";
    EXPECT_EQ(read_file(share / entry_file).value(), "[Desktop Entry]\nName=Mine\n");

    // An entry an earlier AppImage wrote under the program's old name goes
    // (with its icon, when it is ours); a user's own file of that name stays.
    std::ofstream(share / "applications/vorda.desktop") << "[Desktop Entry]\nName=VORDA\nX-VORDA-AppImage=true\n";
    std::ofstream(share / "icons/hicolor/256x256/apps/vorda.png", std::ios::binary) << embedded_icon_png();
    // The user's entry from the step before has to go first, otherwise the program would still
    // keep its hands off and nothing would be written.
    std::filesystem::remove(share / entry_file);
    ran.clear();
    written = install_desktop_integration(env, runner);
    EXPECT_EQ(written, std::vector<std::string>{(share / entry_file).string()});
    EXPECT_FALSE(std::filesystem::exists(share / "applications/vorda.desktop"));
    // The old icon goes because its bytes are the program's own. The entry is recognised by its
    // marker line instead.
    EXPECT_FALSE(std::filesystem::exists(share / "icons/hicolor/256x256/apps/vorda.png"));
    EXPECT_FALSE(ran.empty()) << "the menu is refreshed";
    std::ofstream(share / "applications/vorda.desktop") << "[Desktop Entry]\nName=Mine too\n";
    // Everything of the program's own is up to date, so nothing is written, and the entry with the
    // old name has no marker this time and stays.
    EXPECT_TRUE(install_desktop_integration(env, runner).empty());
    EXPECT_TRUE(std::filesystem::exists(share / "applications/vorda.desktop"));

}

// What a launcher makes of an Exec value: the file's string escapes first,
// then the one quoted argument, then %% as a lone %.
std::optional<std::string> exec_argument(std::string_view value) {
    std::string unescaped;
    // The first pass undoes the escapes of the file format, \\, \n, \r, \t and \s. A backslash at
    // the very end or before any other character makes the value invalid.
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            unescaped += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case '\\': unescaped += '\\'; break;
            case 'n': unescaped += '\n'; break;
            case 'r': unescaped += '\r'; break;
            case 't': unescaped += '\t'; break;
            case 's': unescaped += ' '; break;
            default: return std::nullopt;
        }
    }
    // After the first pass the whole value has to be one quoted argument. Two characters are the
    // least, as in "" for an empty path.
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') return std::nullopt;
    std::string arg;
    // Starts after the opening quote and stops before the closing one. Since i + 1 is inside the
    // string here, the steps ahead below can at worst read the closing quote and not go past the
    // end.
    for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (c == '"' || c == '`' || c == '$') return std::nullopt;  // must have been escaped
        if (c == '\\') {
            c = unescaped[++i];
            // The first part catches a backslash right before the closing quote: the quote would
            // then be escaped and the argument left open. The second allows a backslash only
            // before the four characters that need one.
            if (i + 1 >= unescaped.size() || (c != '"' && c != '`' && c != '$' && c != '\\')) return std::nullopt;
        } else if (c == '%') {
            // A lone percent sign would begin a field code such as %u, so a path may contain it
            // only doubled, and the pair counts as one character.
            if (unescaped[++i] != '%') return std::nullopt;
        }
        arg += c;
    }
    return arg;
}

TEST(GuiDesktop, AnAppImagePathOfAnyShapeMakesAValidExecLine) {
    vorda::testing::TempHome home;
    const std::vector<std::string> paths = {
        "",
        "/home/deck/Applications/VORDA 1.2.0.AppImage",
        "/home/a$b`c\\d/vorda.AppImage",
        "/home/\"quoted\"/vorda.AppImage",
        "/mnt/100%/vorda.AppImage",
        "/home/two\nlines\ttab/vorda.AppImage",
    };
    // The validator is an outside program that may be missing. Without it the reading back through
    // exec_argument is still checked for each path, only the second opinion is left out.
    const bool have_validator = std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string value = desktop_exec_value(path);
        // A round trip: what a launcher makes of the value must be the path again, character by
        // character, the line break and the tab included.
        EXPECT_EQ(exec_argument(value), path) << value;
        // A real line break would end the value in the file, so it has to appear as an escape. The
        // round trip above cannot show this, as it reads the value apart from its file.
        EXPECT_EQ(value.find('\n'), std::string::npos);
        if (!have_validator) continue;
        const auto file = home.root() / "vorda-test.desktop";
        std::ofstream(file, std::ios::binary) << desktop_entry_text(value, "/tmp/vorda.png", true);
        const std::string command = "desktop-file-validate '" + file.string() + "' > '" + file.string() + ".out' 2>&1";
        // The validator's output is collected in a file beside the entry and shown with the
        // failure, since the exit code alone does not say what it objects to.
        EXPECT_EQ(std::system(command.c_str()), 0) << value << "\n" << vorda::testing::read_text(file.string() + ".out");
    }
}

TEST(GuiDesktop, AHangingRefreshCommandIsKilled) {
    auto start = std::chrono::steady_clock::now();
    // True means that the program could be started, not that it ended well: this one is killed
    // after 200 ms. The last line shows the other answer, for a program that does not exist.
    EXPECT_TRUE(run_refresh_command("sleep", {"30"}, 200ms));
    // Well below the 30 seconds the command would take, yet wide enough for a slow machine. The
    // test is whether the command was killed, not how quickly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(run_refresh_command("vorda-no-such-program-xyz", {}, 200ms));
}

// ---- Pure helpers of the bars --------------------------------------------------------

TEST(GuiMainWindow, TabsBadgesTagsAndProgressText) {
    using P = Page;
    // Without a profile three pages remain that need none: managing profiles, joining and
    // settings.
    EXPECT_EQ(visible_pages(nullptr), (std::vector<Page>{P::Profiles, P::Join, P::Settings}));
    Profile sub = profile("a", "S", Role::Subscriber);
    // A subscriber gets the pages about the profile, but no Publish page. The owner below has it
    // between Mods and History.
    EXPECT_EQ(visible_pages(&sub), (std::vector<Page>{P::Update, P::Mods, P::History, P::Debug, P::Profiles, P::Join,
                                                      P::Settings}));
    EXPECT_EQ(profile_badges(sub), std::vector<std::string>{"Feliratkozva"});
    EXPECT_EQ(profile_tag(sub), "feliratkozva");
    Profile gale_owner = profile("b", "G", Role::Owner, ProfileKind::gale(3, "g"));
    EXPECT_EQ(visible_pages(&gale_owner), (std::vector<Page>{P::Update, P::Mods, P::Publish, P::History, P::Debug,
                                                             P::Profiles, P::Join, P::Settings}));
    // For a Gale profile the kind decides the badge, even though this one also has an owner's
    // link.
    EXPECT_EQ(profile_badges(gale_owner), std::vector<std::string>{"Gale"});
    EXPECT_EQ(profile_tag(gale_owner), "Gale");
    Profile folder = profile("c", "F", std::nullopt, ProfileKind::folder());
    // A folder profile has one page more than the Gale profile's eight.
    EXPECT_EQ(visible_pages(&folder).size(), 9u);
    EXPECT_EQ(profile_badges(folder), std::vector<std::string>{"Own"});
    EXPECT_EQ(profile_tag(folder), "mappa");
    EXPECT_EQ(profile_tag(profile("d", "M", Role::Owner)), "tulaj");
    EXPECT_EQ(profile_tag(profile("e", "M")), "");
    // The kind goes before the role: a folder profile with an owner's link is tagged as a folder,
    // whereas a managed one with the same link is tagged as the owner's.
    EXPECT_EQ(profile_tag(profile("f", "F", Role::Owner, ProfileKind::folder())), "mappa");

    // In Hungarian only the "Own" badge changes; the tags stay as they are.
    register_translation_table(builtin_translation_table());
    set_ui_language(UiLanguage::Hungarian);
    EXPECT_EQ(profile_badges(folder), std::vector<std::string>{"Saját"});
    EXPECT_EQ(profile_badges(sub), std::vector<std::string>{"Feliratkozva"});
    EXPECT_EQ(profile_badges(gale_owner), std::vector<std::string>{"Gale"});
    EXPECT_EQ(profile_tag(folder), "mappa");
    EXPECT_EQ(profile_tag(sub), "feliratkozva");
    set_ui_language(UiLanguage::English);

    // Small totals are plain counts, large ones are bytes. 2097152 is 2 × 1024 × 1024 and so 2.0
    // MB, and 20000 / 1024 is 19.53, shown as 19.5 KB. The done part picks its own unit, hence 512
    // B beside KB.
    EXPECT_EQ(progress_text(5, 20), "5 / 20");
    EXPECT_EQ(progress_text(1048576, 2097152), "1.0 MB / 2.0 MB");
    EXPECT_EQ(progress_text(512, 20000), "512 B / 19.5 KB");
}

TEST(GuiWidgets, LocalDates) {
    // In POSIX notation the sign is turned round: EET-2 is two hours ahead of UTC. 23:30 on the
    // 7th thus becomes 01:30 on the 8th, so the date shows whether the conversion was made.
    vorda::testing::ScopedEnv tz("TZ", std::string("EET-2"));
    tzset();
    EXPECT_EQ(format_local_date("2024-03-07T23:30:00Z"), "2024.03.08.");
    EXPECT_EQ(format_local_datetime("2024-03-07T23:30:00Z"), "2024.03.08. 01:30");
    EXPECT_EQ(format_local_date("  2024-03-07T23:30:00Z  "), "2024.03.08.");
    // Not a timestamp of the expected form, so it is not converted but cut to its first ten
    // characters, which here are the date.
    EXPECT_EQ(format_local_date("2024-03-07 10:00"), "2024-03-07");
    EXPECT_EQ(format_local_date("n/a"), "n/a");
    EXPECT_EQ(format_local_date(""), "");
    // The ten-byte cut would fall in the middle of the é: nine characters of one byte stand before
    // it, and it takes two itself.
    EXPECT_EQ(format_local_date("2024-03-0é7"), "2024-03-0é7") << "a cut inside a character keeps the whole text";
    EXPECT_EQ(format_local_datetime("yesterday"), "yesterday");
}

// ---- Draw functions, headless ---------------------------------------------------------

TEST_F(HomeFixture, TheEmptyWindowShowsJoinAndNoProfiles) {
    test::GuiHarness h;
    GuiApp app;
    // The update page needs a profile. Without one the window shows a hint with ways to go on, and
    // the click on its first button sets the page.
    app.state.page = Page::Update;
    h.frames(3, [&] { draw_main_window(app); });
    EXPECT_TRUE(h.shows("No profiles yet."));
    EXPECT_TRUE(h.shows("No profile selected"));
    EXPECT_TRUE(h.shows("Pick a profile on the left, join a modpack, or create a profile.")) << h.text();
    EXPECT_TRUE(h.shows("VORDA – Vorda · 1.2.0"));
    EXPECT_FALSE(h.item("Mods")) << "no Mods tab without a profile";
    h.click("Join with an invite code", [&] { draw_main_window(app); });
    EXPECT_EQ(app.state.page, Page::Join);
    h.click("+ New profile", [&] { draw_main_window(app); });
    EXPECT_EQ(app.state.page, Page::Profiles);
    EXPECT_FALSE(take_new_profile_request()) << "the Profiles page took the request at its draw";
    // Raises the request directly to test it apart from the page: the first take returns it and
    // clears it, the second finds nothing.
    raise_new_profile_request();
    EXPECT_TRUE(take_new_profile_request());
    EXPECT_FALSE(take_new_profile_request()) << "one-shot";
}

// A pointer that lands on another profile's row and presses in the same
// frame (a tap right after a quick move, or one batch of synthetic input)
// switches to it: the row under the pointer takes the press even though the
// previous frame hovered the row above it.
TEST_F(HomeFixture, APressThatArrivesWithTheMoveOntoAnotherRowSwitches) {
    test::GuiHarness h;
    GuiApp app;
    app.state.config.profiles = {profile("aaaaaaaa", "Crew"), profile("bbbbbbbb", "Solo")};
    app.state.config.active_profile = "aaaaaaaa";
    app.state.config.settings.update_repo = kLoopbackUpdateRepo;
    app.state.page = Page::Update;
    auto draw = [&] { draw_main_window(app); };
    h.frames(2, draw);
    // Copies of the items, not references, because the frames drawn below record a new list.
    std::vector<RecordedItem> rows;
    for (const RecordedItem& it : recorded_items())
        if (it.label == "##row") rows.push_back(it);
    ASSERT_EQ(rows.size(), 2u);
    auto centre = [](const RecordedItem& it) { return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2); };
    ImGuiIO& io = ImGui::GetIO();
    // The pointer is driven through the toolkit's input fields and not with the harness's click,
    // since the point is that the move and the press arrive in one and the same frame.
    io.MousePos = centre(rows[0]);
    h.frame(draw);  // the first row is hovered
    io.MousePos = centre(rows[1]);
    io.MouseDown[0] = true;
    h.frame(draw);
    io.MouseDown[0] = false;
    h.frame(draw);
    EXPECT_EQ(app.state.config.active_profile, std::optional<std::string>("bbbbbbbb"));
}

namespace {

// The status bar's child window as the last frame drew it.
const ImGuiWindow* status_bar_window() {
    // The toolkit keeps windows of earlier frames in its list, so the name alone could find a bar
    // that is no longer drawn. The window belongs to the context; a null result means that there
    // is no such bar.
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).find("bottom-panel") != std::string_view::npos && w->WasActive) return w;
    return nullptr;
}

}  // namespace

TEST_F(HomeFixture, TheStatusBarDuringAnOperation) {
    test::GuiHarness h;
    GuiApp app;
    app.state.config.profiles = {profile("aaaaaaaa", "Friends pack", Role::Subscriber)};
    app.state.config.active_profile = "aaaaaaaa";
    app.state.config.settings.update_repo = kLoopbackUpdateRepo;
    app.state.error = "hidden while the operation runs";
    // An operation put together by hand, with a cancel flag of its own and no thread behind it. It
    // lasts until the test resets it, so each state of the bar can be drawn at leisure.
    app.jobs.operation = OperationHandle{JobChannel::Receiver(), "Update", "", make_cancel_flag(), false, nullptr, {}};
    app.state.progress = {1048576, 2097152};
    auto draw = [&] { draw_main_window(app); };
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Update")) << "the handle's title while the poll has not copied it";
    ASSERT_TRUE(status_bar_window());
    EXPECT_FALSE(status_bar_window()->ScrollbarY) << "the title and the progress bar fit";
    EXPECT_TRUE(h.shows("1.0 MB / 2.0 MB"));
    EXPECT_FALSE(h.shows("hidden while the operation runs"));
    EXPECT_TRUE(h.shows("Feliratkozva"));
    h.click("Cancel", draw);
    // The button raises the flag and does not end the operation. The bar goes on showing it, now
    // with the cancelling text, until the operation itself is gone.
    EXPECT_TRUE(app.jobs.operation->cancel->load());
    h.frame(draw);
    EXPECT_TRUE(h.shows("Cancelling…"));
    EXPECT_TRUE(take_animation_request()) << "the spinner keeps frames coming";
    set_ui_language(UiLanguage::Hungarian);
    h.frame(draw);
    EXPECT_TRUE(h.shows("Megszakítás…")) << "in the window's language: " << h.text();
    set_ui_language(UiLanguage::English);

    app.jobs.operation.reset();
    app.state.error = "disk full";
    // Set directly, because set_status would clear the error. The bar has to make room for both
    // boxes, and the ✖ clears both lines.
    app.state.status = "also set";
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Error: disk full"));
    EXPECT_TRUE(h.shows("also set")) << "both lines are shown when both are set";
    EXPECT_FALSE(status_bar_window()->ScrollbarY) << "the bar is as tall as both boxes";
    h.click("✖", draw);
    EXPECT_FALSE(app.state.error);
    EXPECT_FALSE(app.state.status);
}

// The status bar is as tall as its message: a long error or status line wraps
// onto more lines and none of them is cut off, at any zoom; one longer than a
// third of the window can be scrolled.
TEST_F(HomeFixture, TheStatusBarShowsEveryLineOfAWrappedMessage) {
    auto repeated = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "the settings could not be saved ";
        return out;
    };
    for (float zoom : {1.0f, 1.5f}) {
        for (bool error : {false, true}) {
            // Each repeat is 32 characters long, so 12 of them make 384 and 80 make 2560. The
            // limit of 1000 below separates the text that must fit from the one that has to
            // scroll.
            for (const std::string& text : {std::string("Short."), repeated(12), repeated(80)}) {
                SCOPED_TRACE(fmt::format("zoom {}, {}, {} characters", zoom, error ? "error" : "status", text.size()));
                // A new toolkit context for each combination, since the zoom is fixed when it is
                // made and a window's size would otherwise carry over.
                test::GuiHarness h(ImVec2(1100, 720), zoom);
                GuiApp app;
                app.state.config.profiles = {profile("aaaaaaaa", "Crew")};
                app.state.config.active_profile = "aaaaaaaa";
                app.state.config.settings.update_repo = kLoopbackUpdateRepo;
                app.state.page = Page::Profiles;
                if (error) app.state.error = text;
                else app.state.status = text;
                // More than one frame, as the bar can take its height from its text only after
                // that text has been laid out.
                h.frames(3, [&] { draw_main_window(app); });
                const ImGuiWindow* bar = status_bar_window();
                ASSERT_NE(bar, nullptr);
                EXPECT_LT(bar->Size.y, 720 * 0.5f) << "the bar leaves the pages their room";
                if (text.size() < 1000) {
                    // The half pixel allows for rounding between the content's height and the
                    // window's.
                    EXPECT_LE(bar->ContentSize.y, bar->Size.y + 0.5f) << "the message is cut off";
                    EXPECT_FALSE(bar->ScrollbarY);
                } else {
                    EXPECT_TRUE(bar->ScrollbarY) << "the rest of the message can be scrolled to";
                }
            }
        }
    }
}

// The launch panel is laid out from the top bar's right edge, whatever the
// window's width and the profile name's length.
TEST_F(HomeFixture, TheLaunchPanelEndsAtTheTopBarsRightEdge) {
    for (float width : {1100.0f, 1600.0f}) {
        for (const char* name : {"A", "A much longer name of a profile"}) {
            SCOPED_TRACE(fmt::format("{} px, {}", width, name));
            test::GuiHarness h(ImVec2(width, 720));
            GuiApp app;
            app.state.config.profiles = {profile("aaaaaaaa", name)};
            app.state.config.active_profile = "aaaaaaaa";
            app.state.config.settings.update_repo = kLoopbackUpdateRepo;
            h.frames(3, [&] { draw_main_window(app); });
            auto launch = h.item("▶ Launch");
            auto vanilla = h.item("Launch vanilla");
            auto copy = h.item("📋 Copy Steam launch options");
            ASSERT_TRUE(launch && vanilla && copy) << h.text();
            EXPECT_LE(launch->max.x, width);
            // The distance to the edge is bounded on both sides: the button may not pass it and
            // may not stop more than 40 pixels short, whichever width and name are used.
            EXPECT_GE(launch->max.x, width - 40) << "the panel does not reach the right edge";
            // From right to left the row holds Launch, Launch vanilla and the copy button. Each
            // must end before the next one begins, also when a long profile name takes up room on
            // the left.
            EXPECT_LT(vanilla->max.x, launch->min.x);
            EXPECT_LT(copy->max.x, vanilla->min.x);
            EXPECT_NEAR(copy->min.y, launch->min.y, 4) << "the copy button is not on the launch row";
        }
    }
}

TEST_F(HomeFixture, ProfileRowsAreDisabledWhileBusyAndAClickSwitches) {
    test::GuiHarness h;
    GuiApp app;
    app.state.config.profiles = {profile("aaaaaaaa", "Alpha"), profile("bbbbbbbb", "Beta")};
    app.state.config.active_profile = "aaaaaaaa";
    app.state.config.settings.update_repo = kLoopbackUpdateRepo;
    // Set directly, without an operation behind it: the rows look at this flag alone.
    app.state.busy = true;
    auto draw = [&] { draw_main_window(app); };
    h.frames(2, draw);
    auto rows = std::count_if(recorded_items().begin(), recorded_items().end(), [](const RecordedItem& i) { return i.label == "##row"; });
    ASSERT_EQ(rows, 2);
    // Searched from the end, so it finds the last row recorded, which is Beta's. The centre is
    // worked out before the click records the items anew.
    auto second = std::find_if(recorded_items().rbegin(), recorded_items().rend(), [](const RecordedItem& i) { return i.label == "##row"; });
    ImVec2 at((second->min.x + second->max.x) / 2, (second->min.y + second->max.y) / 2);
    h.click_at(at, draw);
    EXPECT_EQ(app.state.config.active_profile, std::optional<std::string>("aaaaaaaa"));
    app.state.busy = false;
    // The same click at the same place, with only the busy flag changed, so the switch can be put
    // down to that flag.
    h.click_at(at, draw);
    EXPECT_EQ(app.state.config.active_profile, std::optional<std::string>("bbbbbbbb"));
}

TEST_F(HomeFixture, TheCrashBannerOpensTheModAndHides) {
    test::GuiHarness h;
    GuiApp app;
    app.state.config.profiles = {profile("aaaaaaaa", "Alpha")};
    app.state.config.active_profile = "aaaaaaaa";
    app.state.page = Page::Debug;
    CrashReport r;
    r.suspects = {{new_mod_ref("Ns", "Bad", "1.0.0"), 2}};
    r.error_count = 2;
    r.log_mtime_ns = 77;
    app.state.crash_report = std::make_pair(std::string("aaaaaaaa"), r);
    auto draw = [&] { draw_main_window(app); };
    h.frames(2, draw);
    EXPECT_TRUE(h.shows("Last game session: 2 error(s); 2 of them name Bad."));
    // The click queues an action and leaves the page as it is. frame_logic is not called in this
    // test, so the action stays in the list and can be looked at.
    h.click("Open Bad", draw);
    ASSERT_EQ(app.state.pending_actions.size(), 1u);
    EXPECT_EQ(std::get<ShowMod>(app.state.pending_actions[0]).mod_ref.name, "Bad");
    app.state.pending_actions.clear();
    // A missing dependency's package opens in the Mod browser, where Install adds it.
    app.state.crash_report->second.missing_dependencies = {
        {"Bad 1.0.0", "com.an0n.patch", std::nullopt, "an0nymooose-An0n_Patches-1.0.0", true}};
    h.frames(2, draw);
    h.click("⬇ Install An0n_Patches…", draw);
    ASSERT_EQ(app.state.pending_actions.size(), 1u);
    const auto& browse = std::get<BrowseMod>(app.state.pending_actions[0]);
    // The action carries the package split into its namespace and name, without the version: the
    // browser finds the package by those two.
    EXPECT_EQ(browse.namespace_ + "-" + browse.name, "an0nymooose-An0n_Patches");
    h.click("Hide", draw);
    EXPECT_FALSE(app.state.crash_report);
    // Hiding also writes the log's time, 77, to the file, so the same report does not have to be
    // hidden again after the next start.
    EXPECT_NE(read_file_text(home.config() / "crash_seen.json").find("77"), std::string::npos);
}

// Three packages to install in the smallest window: the banner's buttons
// wrap inside it.
TEST_F(HomeFixture, TheCrashBannersButtonsWrapInTheSmallestWindow) {
    test::GuiHarness h(ImVec2(720, 480));
    GuiApp app;
    app.state.config.profiles = {profile("aaaaaaaa", "Alpha")};
    app.state.config.active_profile = "aaaaaaaa";
    app.state.page = Page::Debug;
    CrashReport r;
    r.suspects = {{new_mod_ref("Ns", "Bad", "1.0.0"), 3}};
    r.error_count = 3;
    r.missing_dependencies = {
        {"Bad 1.0.0", "a.b", std::nullopt, "SomeoneLong-AVeryLongLibraryNameIndeed-1.0.0", false},
        {"Bad 1.0.0", "c.d", std::nullopt, "SomeoneLonger-AnotherQuiteLongLibraryName-2.0.0", true},
        {"Bad 1.0.0", "e.f", std::nullopt, "Third-YetAnotherLibraryWithALongName-3.0.0", false}};
    app.state.crash_report = std::make_pair(std::string("aaaaaaaa"), r);
    auto draw = [&] { draw_main_window(app); };
    h.frames(3, draw);
    // The five buttons are too wide for one row of 720 pixels. Each right edge is compared with
    // the window's, so a button that runs out at the side is named in the failure.
    for (const char* label : {"Open Bad", "⬇ Install AVeryLongLibraryNameIndeed…", "⬇ Install AnotherQuiteLongLibraryName…",
                              "⬇ Install YetAnotherLibraryWithALongName…", "Hide"}) {
        auto item = h.item(label);
        ASSERT_TRUE(item) << label;
        EXPECT_LE(item->max.x, 720.0f) << label;
    }
}

TEST(GuiWidgets, ConfirmDialogConfirmsOnceAndEscapeCancels) {
    test::GuiHarness h;
    // The dialog takes this by reference and clears it on confirming and on cancelling. The caller
    // opens it by setting it to true and learns of the confirmation from the return value.
    bool open = true;
    int confirmed = 0;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoSavedSettings);
        // The true result comes in a single frame. Counting instead of setting a flag would show a
        // second one, which in a page would mean the action done twice.
        if (confirm_dialog("mods-uninstall", open, "Remove?", "Remove the mod\nfor good?", "Remove")) ++confirmed;
        ImGui::End();
    };
    h.frames(3, draw);
    EXPECT_TRUE(h.shows("Remove?"));
    EXPECT_TRUE(h.shows("for good?"));
    h.click("Remove", draw);
    EXPECT_EQ(confirmed, 1);
    EXPECT_FALSE(open);
    h.frames(2, draw);
    EXPECT_FALSE(h.shows("Remove?")) << "gone in the next frame";
    EXPECT_EQ(confirmed, 1);

    // Opened again with the same id after it was confirmed, so nothing of the earlier round may be
    // left that answers at once.
    open = true;
    h.frames(3, draw);
    h.press_key(ImGuiKey_Escape, draw);
    EXPECT_FALSE(open);
    EXPECT_EQ(confirmed, 1);

    open = true;
    h.frames(3, draw);
    h.click("Cancel", draw);
    EXPECT_FALSE(open);
    EXPECT_EQ(confirmed, 1);

    bool closed = false;
    h.frames(2, [&] {
        ImGui::Begin("host2");
        // With the flag false from the start the call draws nothing and returns false, so a page
        // can call it in each frame without asking first.
        EXPECT_FALSE(confirm_dialog("x", closed, "t", "x", "ok"));
        ImGui::End();
    });
    EXPECT_FALSE(h.shows("ok"));
}

TEST(GuiWidgets, PrimaryButtonGrowsWithItsLabelAndNeverFiresDisabled) {
    test::GuiHarness h;
    bool clicked = false;
    std::string label = "⬇ Update now and then some more words to make it wide";
    auto draw = [&] {
        ImGui::Begin("host");
        // The second argument says whether the button is enabled. The disabled one is still drawn
        // at full size, so it can be measured and clicked below.
        if (primary_button(label, false)) clicked = true;
        if (primary_button("Go", true)) clicked = true;
        ImGui::End();
    };
    h.frames(2, draw);
    auto wide = h.item(label), small = h.item("Go");
    ASSERT_TRUE(wide && small);
    EXPECT_GT(wide->max.x - wide->min.x, 200.0f);
    // A short label still gets a button of at least 200 by 38 pixels. A longer one widens it, so
    // its text is not cut.
    EXPECT_GE(small->max.x - small->min.x, 200.0f);
    EXPECT_GE(small->max.y - small->min.y, 38.0f);
    h.click(label, draw);
    EXPECT_FALSE(clicked);
    h.click("Go", draw);
    EXPECT_TRUE(clicked);
}

TEST_F(HomeFixture, StatusBarTellsOfASetAsideConfig) {
    // JSON that breaks off in the middle, as after a write that was cut short. It cannot be
    // parsed, and the file is moved aside instead of being overwritten.
    write_config("{\"version\": 2, \"profiles\": [");
    AppState s = new_app_state(load_or_recover_config());
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->rfind("config.json cannot be read (config.json is corrupt", 0), 0u) << *s.error;
    // Only the beginning of the new name is compared, as the part after "broken-" is chosen when
    // the file is moved.
    EXPECT_NE(s.error->find("set aside: " + (home.config() / "config.json.broken-").string()), std::string::npos);
    // The next start finds no file to set aside and has nothing to say.
    EXPECT_FALSE(new_app_state(load_or_recover_config()).error);
}

// Button labels are quoted in hints, README italics and log lines, so every
// font role must carry the symbols, not only the label roles.
TEST(Fonts, EveryRoleHasTheSymbolsTheTextsQuote) {
    FontFiles files = find_font_files();
    // The glyphs come from fonts of the system. Without them a missing glyph would say nothing
    // about this code, so the test is skipped.
    if (files.regular.empty() || files.symbols.empty()) GTEST_SKIP() << "the text or symbol font is not installed";
    test::GuiHarness h(ImVec2(400, 300));
    for (size_t i = 0; i < static_cast<size_t>(FontRole::Count); ++i) {
        ImFont* font = ui_font(static_cast<FontRole>(i));
        ASSERT_NE(font, nullptr) << "role " << i;
        // The down arrow, the check mark and the gear. The lookup without fallback returns null
        // for a missing glyph, where the ordinary one would hand back the replacement character
        // and hide the gap.
        for (ImWchar c : {ImWchar(0x2B07), ImWchar(0x2714), ImWchar(0x2699)})
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "role " << i << " lacks U+" << std::hex << c;
    }
}

// Every character of the desktop's own texts, the literals of its sources and
// both sides of the translation table, is in the ranges the atlas loads, and
// with the system's fonts every role has a glyph for it: one left out draws
// as the replacement character.
TEST(Fonts, EveryCharacterOfTheDesktopTextsHasAGlyph) {
    // Keeps one entry for each character; emplace leaves an existing one as it is, so the place
    // reported is the first that was found.
    std::map<char32_t, std::string> used;  // a character and one place that uses it
    auto add = [&](std::string_view text, const std::string& where) {
        for (size_t i = 0; i < text.size();) {
            Utf8Char ch = decode_utf8_at(text, i);
            i += ch.len;
            // Bytes that do not decode are stepped over, and control characters are left out
            // because they are not drawn. The position moves on by the length the decoder reports
            // in either case.
            if (ch.cp && *ch.cp >= 0x20 && *ch.cp != 0x7F) used.emplace(*ch.cp, where);
        }
    };
    size_t files = 0;
    const std::filesystem::path gui = std::filesystem::path(VORDA_SOURCE_DIR) / "src" / "gui";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(gui)) {
        const std::filesystem::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
        ++files;
        std::ifstream in(p, std::ios::binary);
        std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The sources are split into tokens and only the text literals are looked at. A character
        // that appears just in a comment needs no glyph.
        for (const test::Token& t : test::tokenize(src))
            if (t.kind == test::Token::Text)
                add(t.text, fmt::format("{}:{}", std::filesystem::relative(p, VORDA_SOURCE_DIR).string(), t.line));
    }
    // A wrong folder would give no characters, and every check below would pass on nothing. The
    // number of files shows that the scan really read the sources, and the gear that it read their
    // symbols.
    ASSERT_GT(files, 50u) << gui;
    for (const TranslationPair& pair : builtin_translation_table()) {
        add(pair.en, fmt::format("the translation table: \"{}\"", pair.en));
        add(pair.hu, fmt::format("the translation table: \"{}\"", pair.hu));
    }
    ASSERT_TRUE(used.count(U'⚙')) << "the scan missed the sources' symbols";

    auto named = [](char32_t c, const std::string& where) {
        std::string utf8;
        append_utf8(utf8, c);
        return fmt::format("U+{:04X} \"{}\" ({})", static_cast<uint32_t>(c), utf8, where);
    };
    // Comes before the skip on purpose: the ranges are part of the code and can be checked on a
    // machine without the fonts.
    for (const auto& [c, where] : used) EXPECT_TRUE(glyph_ranges_cover(c)) << "not loaded: " << named(c, where);

    FontFiles fonts = find_font_files();
    if (fonts.regular.empty() || fonts.symbols.empty()) GTEST_SKIP() << "the text or symbol font is not installed";
    test::GuiHarness h(ImVec2(400, 300));
    for (size_t i = 0; i < static_cast<size_t>(FontRole::Count); ++i) {
        ImFont* font = ui_font(static_cast<FontRole>(i));
        ASSERT_NE(font, nullptr) << "role " << i;
        // Each character is looked up in the font of each role, so a role that was built without
        // the symbol font is found even if the others have it.
        for (const auto& [c, where] : used)
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                << "role " << i << " has no glyph for " << named(c, where);
    }
}

// A program unpacked from the portable bundle draws with the fonts it
// carries (<bundle>/share/vorda/fonts beside <bundle>/bin), each file taken
// from there before the system's, and one it lacks from the system.
TEST(Fonts, AProgramThatCarriesItsFontsUsesThemBeforeTheSystems) {
    // Without a program path the list holds the system's folders alone. What is found there is
    // both the source of the copies and the measure for the comparisons.
    FontFiles system = find_font_files(font_folders(std::nullopt));
    if (system.regular.empty() || system.symbols.empty()) GTEST_SKIP() << "the text or symbol font is not installed";
    vorda::testing::TempDir dir;
    const std::filesystem::path bundle = dir.path() / "vorda 1.2.0";
    const std::filesystem::path fonts = bundle / "share" / "vorda" / "fonts";
    std::filesystem::create_directories(fonts);
    // Only two of the faces are put into the bundle. The bold one is left out, so that the search
    // has to go on to the system for it.
    std::filesystem::copy_file(system.regular, fonts / "DejaVuSans.ttf");
    std::filesystem::copy_file(system.symbols, fonts / "Symbola_hint.ttf");

    // The program's path is used just to work out the folder beside its bin. The program file
    // itself does not exist here, and neither does the bin folder.
    std::vector<std::filesystem::path> folders = font_folders(bundle / "bin" / "vorda");
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), fonts);
    FontFiles carried = find_font_files(folders);
    EXPECT_EQ(carried.regular, fonts / "DejaVuSans.ttf");
    EXPECT_EQ(carried.symbols, fonts / "Symbola_hint.ttf");
    EXPECT_EQ(carried.bold, system.bold) << "a face the bundle lacks comes from the system";
    ImFontAtlas atlas;
    // Finding the files is not enough: the atlas must also build from a mixture of carried and
    // system fonts.
    EXPECT_TRUE(build_fonts(atlas, carried, 1.0f));

    // An installed program (/usr/bin) has no such folder: the system's fonts.
    FontFiles installed = find_font_files(font_folders(std::filesystem::path("/usr/bin/vorda")));
    EXPECT_EQ(installed.regular, system.regular);
    EXPECT_EQ(installed.symbols, system.symbols);
}

// The window builds its atlas on a thread of its own while the window opens,
// with no toolkit context anywhere, and then hands it to the context.
TEST(Fonts, AtlasBuiltOnAThreadWithoutAContextIsTheOneBuiltInPlace) {
    FontFiles files = find_font_files();
    if (files.regular.empty()) GTEST_SKIP() << "the text font is not installed";
    // A context left over from another test would make this one meaningless, since the builder
    // could then lean on it without being noticed.
    ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
    std::unique_ptr<ImFontAtlas> threaded;
    // Joined at once: the test is about the work being possible on another thread without a
    // context, not about two threads at the same time.
    std::thread([&] { threaded = make_font_atlas(files, 1.5f); }).join();
    ASSERT_TRUE(threaded);
    ASSERT_TRUE(threaded->IsBuilt());
    ASSERT_EQ(threaded->Fonts.Size, static_cast<int>(FontRole::Count));
    // Rasterised for the one-channel upload: no RGBA copy is made.
    ASSERT_NE(threaded->TexPixelsAlpha8, nullptr);
    EXPECT_EQ(threaded->TexPixelsRGBA32, nullptr);

    ImFontAtlas in_place;
    // The same files and the same scale on the test's own thread. The two pictures are then
    // compared, so a setting taken from thread or context would show as a difference.
    build_fonts(in_place, files, 1.5f);
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    int aw = 0, ah = 0, bw = 0, bh = 0;
    threaded->GetTexDataAsAlpha8(&a, &aw, &ah);
    in_place.GetTexDataAsAlpha8(&b, &bw, &bh);
    ASSERT_EQ(std::make_pair(aw, ah), std::make_pair(bw, bh));
    // One byte per pixel, so width times height is the size of the whole picture. The sizes were
    // asserted equal before, so neither buffer is read past its end.
    EXPECT_EQ(std::memcmp(a, b, static_cast<size_t>(aw) * static_cast<size_t>(ah)), 0);

    // The context borrows the atlas: it draws with it and leaves it whole.
    ImGuiContext* ctx = ImGui::CreateContext(threaded.get());
    ImGuiIO& io = ImGui::GetIO();
    // Keeps the toolkit from reading or writing its settings file in the working folder.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(300, 200);
    // The toolkit only passes this value on to a renderer. There is none here, so any value other
    // than zero will do.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    ImGui::NewFrame();
    ImGui::TextUnformatted("Árvíztűrő tükörfúrógép ⬇");
    ImGui::Render();
    // The text holds accented letters and a symbol. Vertices in the draw data show that the
    // borrowed atlas was really used for drawing.
    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
    ImGui::DestroyContext(ctx);
    EXPECT_TRUE(threaded->IsBuilt());
    EXPECT_EQ(threaded->Fonts.Size, static_cast<int>(FontRole::Count));
}
