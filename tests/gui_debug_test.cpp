// The Debug page: its decisions as tables, and the page drawn headless.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gui/debug/debug_info.hpp"
#include "gui/debug/debug_page.hpp"
#include "gui/debug/debug_state.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/jobs/pack_jobs.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/widgets.hpp"
#include "profiles/snapshots.hpp"
#include "pull/pull.hpp"
#include "push/push.hpp"
#include "support/gui_harness.hpp"
#include "support/page_draw.hpp"
#include "support/sync_forge_fixture.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using namespace std::chrono_literals;

// Two small rules of the Debug page: when a reading counts as too old, and when two game folders
// count as the same.
TEST(DebugInfo, AgeAndGameFolderDecideARereading) {
    // The limit itself still counts as fresh: exactly 5 s is not over 5, one nanosecond more is.
    EXPECT_FALSE(more_than_seconds(5s, 5));
    EXPECT_TRUE(more_than_seconds(5s + 1ns, 5));
    EXPECT_TRUE(more_than_seconds(6s, 5));
    EXPECT_FALSE(more_than_seconds(-10s, 5)) << "a clock going back counts as 0";
    // Two absent folders are equal, so a game that was not found before and is not found now is no
    // change; one absent and one present differ.
    EXPECT_TRUE(same_game_dir(std::nullopt, std::nullopt));
    EXPECT_FALSE(same_game_dir(std::filesystem::path("/g"), std::nullopt));
    // std::filesystem::path compares element by element, so the doubled separator makes no
    // difference while LC against LD does.
    EXPECT_TRUE(same_game_dir(std::filesystem::path("/g/LC"), std::filesystem::path("/g//LC")));
    EXPECT_FALSE(same_game_dir(std::filesystem::path("/g/LC"), std::filesystem::path("/g/LD")));
}

// The cap keeps the first 500 entries and tells the rest as a number: 20000 entries give 500 shown
// and 20000 - 500 = 19500 more. The boundary matters: 500 entries fit whole and get no extra line,
// 501 get "1 more".
TEST(DebugInfo, ReportListsStopAtFiveHundred) {
    const std::vector<std::tuple<size_t, size_t, std::optional<std::string>>> cases = {
        {0, 0, std::nullopt}, {500, 500, std::nullopt}, {501, 500, "… and 1 more"}, {20000, 500, "… and 19500 more"}};
    for (const auto& [count, shown, more] : cases) {
        CappedList c = cap_verify_list(count);
        EXPECT_EQ(c.shown, shown) << count;
        EXPECT_EQ(c.more, more) << count;
    }
}

namespace {

// A page with one active, unlinked profile and no real threads. The members are destroyed in
// reverse order, so the temporary home outlives the app and the harness that are declared after
// it.
struct DebugFixture {
    vorda::testing::TempHome home;
    GuiApp app;
    test::GuiHarness h;
    // Names of the threads the jobs asked for, readings and operations alike; empty means that
    // nothing at all was started.
    std::vector<std::string> started;

    // The thread hook set here captures this, so a fixture has to stay where it was made: a copy
    // or a move would leave the hook pointing at the old object.
    DebugFixture() {
        Profile p;
        p.id = "0000abcd";
        p.name = "Mine";
        p.path = home.root() / "profile";
        std::filesystem::create_directories(p.path);
        app.state.config.profiles.push_back(p);
        app.state.config.active_profile = p.id;
        // The body is dropped without being run, so a started task stays "running" until the test
        // clears its key or applies a result itself. That makes each in-between state of the page
        // reachable without timing.
        app.jobs.start_thread = [this](const std::string& name, ThreadBody) -> Status {
            started.push_back(name);
            return {};
        };
    }
    // The returned callable reads the fixture's state anew on each frame, so changes a test makes
    // between two frames show up in the next one. It also holds this and must not outlive the
    // fixture.
    test::GuiHarness::Draw draw() {
        return test::in_page_window([this] { draw_debug_page(app.pages.debug, app.state, app.jobs); });
    }
};

}  // namespace

// The reading is numbered per profile; a lost task shows the failure row and
// no new reading starts until "Retry".
TEST(DebugPage, ReadingsAreNumberedAndALostOneWaitsForRetry) {
    DebugFixture f;
    // The page has no information yet, so drawing it once is what starts the first reading.
    f.h.frames(1, f.draw());
    // The key is made of the job's kind, the profile's id and the reading's number, which starts
    // at 1.
    EXPECT_TRUE(f.app.jobs.running_keys.count("debug-info:0000abcd:1"));
    EXPECT_TRUE(f.h.shows("Looking for log files…"));

    f.app.jobs.running_keys.clear();  // its thread died
    f.app.jobs.tasks.clear();
    // The page finds its reading neither running nor answered and takes it for failed. A page that
    // restarted it on its own would leave a key behind in these frames, which the check on
    // running_keys would catch.
    f.h.frames(2, f.draw());
    EXPECT_TRUE(f.app.pages.debug.info_failed);
    EXPECT_TRUE(f.app.jobs.running_keys.empty()) << "no reading starts by itself";
    EXPECT_TRUE(f.h.shows("Reading the system info failed (details in the session log)."));
    f.h.click("Retry", f.draw());
    // The retry takes the next number rather than using 1 again, so a late answer of the lost
    // reading can be told apart from the new one's.
    EXPECT_TRUE(f.app.jobs.running_keys.count("debug-info:0000abcd:2"));

    // An older reading's result is dropped.
    apply_debug_info_result(f.app.pages, 1, DebugSystemInfo{});
    // Reading 2 is awaited, so a result that carries number 1 leaves the information empty.
    EXPECT_FALSE(f.app.pages.debug.info);
    DebugSystemInfo info;
    info.read_at = std::chrono::steady_clock::now();
    apply_debug_info_result(f.app.pages, 2, info);
    EXPECT_TRUE(f.app.pages.debug.info);
}

// An idle window on the Debug page sleeps: information that is fresh asks
// for no frame of its own; a frame drawn once it is older than 5 seconds reads
// it again; while a reading runs the page still asks for the frame that
// brings the slow-disk notice.
TEST(DebugPage, FreshInformationAsksForNoFrameAndADrawnPageReadsItAgainWhenOld) {
    DebugFixture f;
    f.h.frames(1, f.draw());
    ASSERT_TRUE(f.app.jobs.running_keys.count("debug-info:0000abcd:1"));
    EXPECT_TRUE(take_frame_time_request()) << "a reading runs";
    // With the key and the task gone, the page is left as it is after a reading has ended; the
    // result itself is handed over below by its number.
    f.app.jobs.running_keys.clear();
    f.app.jobs.tasks.clear();
    DebugSystemInfo info;
    info.read_at = std::chrono::steady_clock::now();
    apply_debug_info_result(f.app.pages, 1, info);
    // Applying the result also ends the loading state; if it stayed set, the page would go on
    // asking for frames and the check for a sleeping window would mean nothing.
    ASSERT_FALSE(f.app.pages.debug.info_loading);

    (void)take_frame_time_request();
    // Taking a request also clears it, so the one left over from the loading frames is gone and
    // what is found after these three frames was asked for by them.
    f.h.frames(3, f.draw());
    EXPECT_FALSE(take_frame_time_request()) << "nothing is due: the window may sleep";
    EXPECT_TRUE(f.app.jobs.running_keys.empty());

    // Moving the reading's time back replaces a real wait: 6 s is over the limit of 5 s, so the
    // next drawn frame has to read again, under number 2.
    f.app.pages.debug.info->read_at = std::chrono::steady_clock::now() - 6s;
    f.h.frames(1, f.draw());
    EXPECT_TRUE(f.app.jobs.running_keys.count("debug-info:0000abcd:2")) << "drawn with old information";
    EXPECT_TRUE(take_frame_time_request()) << "the reading's own frames stay";
}

namespace {

// A chooser that answers at once that it cannot be used, which sends the page to its typed path
// field without any desktop service.
struct NoChooser : FileChooser {
    ChooserAnswer ask(const ChooserRequest&) override {
        ChooserAnswer a;
        // Unavailable is not the same as Cancelled: it says that nobody could be asked, so the
        // page has to offer another way to name the path.
        a.kind = ChooserAnswer::Kind::Unavailable;
        a.problem = "no portal";
        return a;
    }
};

}  // namespace

// Without a chooser the typed path field proposes the export's own file name,
// and the path typed there is where the export goes.
TEST(DebugPage, ExportWithoutAChooserProposesTheDefaultName) {
    DebugFixture f;
    // The chooser is set for the whole process and not for this app, so it is put back with
    // nullptr as soon as the page has its answer; otherwise later tests would meet this one.
    set_file_chooser_for_testing(std::make_unique<NoChooser>());
    DebugSystemInfo info;
    // A time one hour ahead gives a negative age, which counts as 0, so the information cannot
    // grow old however slowly the test runs.
    info.read_at = std::chrono::steady_clock::now() + 1h;
    // The information has to belong to the active profile's id; together with the time ahead this
    // keeps the page from starting a reading of its own.
    f.app.pages.debug.profile_id = "0000abcd";
    f.app.pages.debug.info = info;
    f.h.frames(2, f.draw());
    f.h.click("📋 Export diagnostics (.zip)", f.draw());
    f.h.frames(1, f.draw());
    set_file_chooser_for_testing(nullptr);
    const PathPromptState& prompt = f.app.pages.debug.export_prompt;
    ASSERT_TRUE(prompt.typing);
    // The time in the proposed name changes with each run, so the shape is checked instead of the
    // text: 18 characters of prefix, 15 of date and time, 4 of extension, 37 in all.
    ASSERT_EQ(prompt.text.size(), std::string("vorda-diagnostics-20261216-053000.zip").size()) << prompt.text;
    EXPECT_EQ(prompt.text.rfind("vorda-diagnostics-", 0), 0u) << prompt.text;
    EXPECT_EQ(prompt.text.substr(prompt.text.size() - 4), ".zip");
    // From position 18 on only digits and dashes may come until the dot of ".zip", which for this
    // length stands at 37 - 4 = 33.
    EXPECT_EQ(prompt.text.find_first_not_of("0123456789-", 18), prompt.text.size() - 4) << prompt.text;
    EXPECT_TRUE(f.h.shows("No file chooser answers on this desktop")) << f.h.text();
    // The last drawn "OK" is taken, which belongs to the prompt on top of the page.
    test::click_last(f.h, "OK", f.draw());
    // The operation is still set here because the fixture never runs its thread; nothing is
    // exported, only the start is checked.
    ASSERT_TRUE(f.app.jobs.operation);
    EXPECT_EQ(f.app.jobs.operation->title, "Export diagnostics");
    EXPECT_FALSE(f.app.pages.debug.export_prompt.typing);
}

// Three rules in one run: an unlinked profile cannot be reinstalled, a running operation blocks
// the other buttons, and Reinstall starts only after its dialog was confirmed. The state carries
// over from step to step, so the order of the blocks matters.
TEST(DebugPage, ActionsWaitForARunningOperationAndReinstallNeedsALink) {
    DebugFixture f;
    DebugSystemInfo info;
    info.read_at = std::chrono::steady_clock::now() + 1h;  // fresh for the whole test
    f.app.pages.debug.profile_id = "0000abcd";
    f.app.pages.debug.info = info;
    f.h.frames(2, f.draw());
    f.h.click("Reinstall", f.draw());
    EXPECT_FALSE(f.app.pages.debug.confirm_reinstall) << "not linked";

    // An empty handle is enough to make the page busy, as it only has to see that an operation is
    // set.
    f.app.jobs.operation = OperationHandle{};
    f.h.click("Verify integrity", f.draw());
    f.h.click("Clear caches", f.draw());
    // This covers readings too, since they go through the same hook: the information put in above
    // is fresh, so neither the clicks nor the frames may start a thread.
    EXPECT_TRUE(f.started.empty()) << "busy: nothing starts";
    f.app.jobs.operation.reset();

    f.h.click("Verify integrity", f.draw());
    ASSERT_TRUE(f.app.jobs.operation);
    EXPECT_EQ(f.app.jobs.operation->title, "Verify integrity");
    // The fixture's operations never end by themselves; left set, this one would keep the page
    // busy and block the Reinstall clicks below.
    f.app.jobs.operation.reset();

    // A linked owner's Reinstall asks first; Escape cancels; the warning about
    // own, not yet uploaded changes closes the message.
    Link l;
    l.remote.server = "https://git.example";
    l.role = Role::Owner;
    // The link is a copy put into the live config, so it takes effect with the next drawn frame.
    f.app.state.config.profiles[0].link = l;
    f.h.frames(1, f.draw());
    f.h.click("Reinstall", f.draw());
    // The click only asks for the dialog; one more frame draws it, and its text can be looked for
    // after that.
    f.h.frames(1, f.draw());
    ASSERT_TRUE(f.app.pages.debug.confirm_reinstall);
    EXPECT_TRUE(f.h.shows("Warning: this is your own modpack. What is not uploaded yet and gets deleted or replaced "
                          "here is kept in a snapshot first (Profiles page)."));
    f.h.press_key(ImGuiKey_Escape, f.draw());
    EXPECT_FALSE(f.app.pages.debug.confirm_reinstall);
    // Escape has to leave no trace: neither an open question nor a started operation.
    EXPECT_FALSE(f.app.jobs.operation);

    // The dialog's own "Reinstall" (drawn after the page's) is no click outside it.
    f.h.click("Reinstall", f.draw());
    f.h.frames(1, f.draw());
    ASSERT_TRUE(f.app.pages.debug.confirm_reinstall);
    // Two buttons now carry the same label. The page's own one lies outside the dialog, so the
    // last drawn one is the one that confirms.
    test::click_last(f.h, "Reinstall", f.draw());
    EXPECT_FALSE(f.app.pages.debug.confirm_reinstall);
    ASSERT_TRUE(f.app.jobs.operation);
    EXPECT_EQ(f.app.jobs.operation->title, "Reinstall");
}

// One file over the cap of 500: the heading still gives the full count, while the list under it
// leaves out the last one.
TEST(DebugPage, ReportWithFiveHundredAndOneMissingFiles) {
    DebugFixture f;
    DebugSystemInfo info;
    info.read_at = std::chrono::steady_clock::now() + 1h;
    f.app.pages.debug.profile_id = "0000abcd";
    f.app.pages.debug.info = info;
    VerifyReport r;
    // The names count from 0, so m499 is the 500th and last one listed and m500 is the one cut.
    // The "m" in front keeps a search for m0.dll from matching m10.dll or m100.dll.
    for (int i = 0; i < 501; ++i) r.missing.push_back("BepInEx/plugins/m" + std::to_string(i) + ".dll");
    r.ok = 3;
    r.reference = "version 7";
    f.app.pages.debug.verify = r;
    f.h.frames(2, f.draw());
    ASSERT_TRUE(f.h.shows("Missing (501)"));
    EXPECT_FALSE(f.h.shows("Repair")) << "an unlinked profile gets no Repair";
    // The heading is clicked to unfold its list before the file names are looked for.
    f.h.click("Missing (501)", f.draw());
    f.h.frames(1, f.draw());
    EXPECT_TRUE(f.h.shows("m0.dll"));
    EXPECT_FALSE(f.h.shows("m500.dll"));
    f.h.click("✖", f.draw());
    // Closing the report removes it from the page's state and does not just hide it.
    EXPECT_FALSE(f.app.pages.debug.verify);
}

// The report says a newer version explains the differences only when it was
// made against a version other than the installed one; the update badge (set
// by any file to download, damage too) does not make that claim, and local
// changes are told as such with Repair beside them.
TEST(DebugPage, OnlyAnOutdatedReportBlamesANewerVersion) {
    // Both sentences are compared whole, as they must not appear together: the first sends the
    // user to Update, the second to Repair.
    const std::string newer = "There is a newer modpack version – the differences come from that. Update!";
    const std::string local =
        "These are local changes to the installed modpack version – Repair puts the files back as the modpack has them.";
    struct Case {
        const char* what;
        bool outdated, badge, damaged;
        bool claims_newer, says_local;
    };
    // The first two rows differ only in the badge and must read the same. In the third the report
    // itself is outdated, so the newer version is named. In the last the badge is set but nothing
    // differs, so there is nothing to explain and neither sentence appears.
    const std::vector<Case> cases = {
        {"latest installed, one file deleted, badge set by the damage", false, true, true, false, true},
        {"latest installed, one file deleted", false, false, true, false, true},
        {"an older version installed", true, true, true, true, false},
        {"latest installed, nothing differs", false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DebugFixture f;
        Link l;
        l.remote = new_remote_config("https://git.example", "o", "r");
        l.role = Role::Subscriber;
        l.installed_version = "7";
        f.app.state.config.profiles[0].link = l;
        DebugSystemInfo info;
        info.read_at = std::chrono::steady_clock::now() + 1h;
        f.app.pages.debug.profile_id = "0000abcd";
        f.app.pages.debug.info = info;
        // The badge is this set of profile ids in the app's state, kept apart from the report, so
        // the two can disagree.
        if (c.badge) f.app.state.update_available.insert("0000abcd");
        VerifyReport r;
        if (c.damaged) r.missing.push_back("BepInEx/config/one.cfg");
        r.ok = 3;
        r.outdated = c.outdated;
        r.reference = c.outdated ? "the modpack's latest version (8); you still have 7, so the update will fix it too"
                                 : "modpack version 7";
        f.app.pages.debug.verify = r;
        f.h.frames(2, f.draw());
        EXPECT_EQ(f.h.shows(newer), c.claims_newer) << f.h.text();
        EXPECT_EQ(f.h.shows(local), c.says_local) << f.h.text();
        // Repair follows the damage and not its cause: it is offered in the third row too, where
        // the newer version explains the missing file.
        EXPECT_EQ(f.h.shows("Repair"), c.damaged);
    }
}

namespace {

class DebugRepair : public vorda::testing::SyncForgeTest {};
// The TEST_P tests below run once for each kind listed here; kind_name makes the kind part of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Kinds, DebugRepair, ::testing::Values(fakes::ForgeKind::Forgejo), vorda::testing::kind_name);

}  // namespace

// Reinstall, Repair and Update delete the files the published version lacks:
// of the owner's profile, those are unpublished work, and a snapshot that
// nothing prunes holds them first; the result line names it.
TEST_P(DebugRepair, ReinstallRepairAndUpdateOfAnOwnersProfileKeepItsUnpublishedFilesInASnapshot) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    vorda::testing::write_text(owner.path / "BepInEx/core/BepInEx.dll", "core");
    vorda::testing::write_text(owner.path / "BepInEx/config/a.cfg", "a");
    UploadBase base = UploadBase::unchecked();
    auto out = publish_pack(owner_client(), owner, "Crew Pack", "", base, nullptr, no_progress(), make_cancel_flag());
    ASSERT_TRUE(out.ok()) << out.error().full();
    // Publishing does not record the version in this local profile. It is set by hand, and before
    // the profile is copied into the config, so that the profile counts as installed at exactly
    // what was published.
    owner.link->installed_version = out->manifest.version;
    AppConfig config;
    config.profiles.push_back(owner);
    config.active_profile = owner.id;
    // The app's state is then loaded from the saved file, as at a normal start, instead of being
    // put together in memory.
    ASSERT_TRUE(save_config(config).ok());
    // Unlike in the page tests above, the thread hook is left alone, so the operations really run
    // and change files.
    GuiApp app;
    app.state = new_app_state(load_or_recover_config());
    // Runs an operation to its end. The result reaches the app's state only through
    // poll_operation, so waiting without polling would never see the operation go away. The ASSERT
    // leaves just this lambda, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
    auto finish = [&] {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (app.jobs.operation && std::chrono::steady_clock::now() < deadline) {
            poll_operation(app.jobs, app.state, app.pages);
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(app.jobs.operation) << "the operation did not end";
    };

    // Nothing unpublished: nothing is at risk, and no snapshot is taken.
    ASSERT_TRUE(start_op_fetch_pack(app.jobs, "Reinstall", owner, true));
    ASSERT_NO_FATAL_FAILURE(finish());
    // The text behind << is evaluated only when the check fails, so the error is dereferenced only
    // if there is one.
    EXPECT_FALSE(app.state.error) << *app.state.error;
    EXPECT_EQ(app.state.status.value_or("").find("Snapshot"), std::string::npos) << app.state.status.value_or("");
    EXPECT_TRUE(list_snapshots(snapshots_dir(owner.id)).empty());

    enum class Road { Reinstall, Repair, Update };
    struct Case {
        const char* title;
        Road road;
        std::string file;
    } cases[] = {{"Reinstall", Road::Reinstall, "BepInEx/plugins/Me-GuiWip/w.dll"},
                 {"Repair", Road::Repair, "BepInEx/config/Me.Draft.cfg"},
                 {"Update", Road::Update, "BepInEx/plugins/Me-Later/l.dll"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Written anew in each round and after the publishing, so the published version lacks it
        // and the operation has cause to delete it.
        vorda::testing::write_text(owner.path / c.file, "unpublished");
        if (c.road == Road::Update) {
            // An update is started with the remote state that was looked up before, so it gets its
            // own copy of that state and the time of the look.
            auto shown = check_pack_update(owner, no_progress(), make_cancel_flag());
            ASSERT_TRUE(shown.ok() && shown.value());
            ASSERT_TRUE(start_op_pack_update(app.jobs, owner, std::make_shared<const RemoteState>(*shown.value()),
                                             std::chrono::steady_clock::now()));
        } else {
            // The last argument tells the two roads apart: true for the full Reinstall, false for
            // Repair.
            ASSERT_TRUE(start_op_fetch_pack(app.jobs, c.title, owner, c.road == Road::Reinstall));
        }
        ASSERT_NO_FATAL_FAILURE(finish());
        EXPECT_FALSE(app.state.error) << *app.state.error;
        EXPECT_FALSE(std::filesystem::exists(owner.path / c.file));
        std::vector<Snapshot> list = list_snapshots(snapshots_dir(owner.id));
        ASSERT_FALSE(list.empty());
        // The front of the list is expected to be this round's snapshot. Each round uses another
        // path, so an older snapshot at the front would fail here.
        EXPECT_EQ(vorda::testing::read_text(list.front().path / c.file), "unpublished");
        // Made by the program itself, yet marked to be kept: with auto_ alone it would look like
        // an ordinary automatic snapshot.
        EXPECT_TRUE(list.front().auto_ && list.front().keep);
        EXPECT_NE(app.state.status.value_or("").find("Snapshot taken: " + list.front().id), std::string::npos)
            << app.state.status.value_or("");
    }
    // The three kept ones, and the Update's ordinary "before update" snapshot
    // that every profile with files gets.
    std::vector<Snapshot> all = list_snapshots(snapshots_dir(owner.id));
    // One kept snapshot for each of the three rounds; the clean Reinstall before them added none.
    // With the ordinary one of the Update that makes 3 + 1 = 4 in all.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Snapshot& s) { return s.keep; }), 3);
    EXPECT_EQ(all.size(), 4u);
}

// An owner's Reinstall, Repair or Update that fails after it kept the owner's
// files names that snapshot beside its error: a folder of the owner's own
// stands where the published version has a file; its contents can go, the
// file cannot take its place.
TEST_P(DebugRepair, AnOwnersUpdateThatFailsAfterItsSnapshotNamesIt) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    vorda::testing::write_text(owner.path / "BepInEx/core/BepInEx.dll", "core");
    // Published as a plain file; the same name becomes a folder further down, which is what makes
    // the operations fail.
    vorda::testing::write_text(owner.path / "BepInEx/notes.dll", "published notes");
    UploadBase base = UploadBase::unchecked();
    auto out = publish_pack(owner_client(), owner, "Crew Pack", "", base, nullptr, no_progress(), make_cancel_flag());
    ASSERT_TRUE(out.ok()) << out.error().full();
    owner.link->installed_version = out->manifest.version;
    AppConfig config;
    config.profiles.push_back(owner);
    config.active_profile = owner.id;
    ASSERT_TRUE(save_config(config).ok());
    GuiApp app;
    app.state = new_app_state(load_or_recover_config());
    auto finish = [&] {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (app.jobs.operation && std::chrono::steady_clock::now() < deadline) {
            poll_operation(app.jobs, app.state, app.pages);
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(app.jobs.operation) << "the operation did not end";
    };
    // The file has to go first, as a folder cannot be made under a name that a file still holds.
    std::filesystem::remove(owner.path / "BepInEx/notes.dll");
    for (const char* title : {"Reinstall", "Repair", "Update"}) {
        SCOPED_TRACE(title);
        // This makes notes.dll a folder with the draft in it. The title in the text ties the draft
        // to its round, so a snapshot of an earlier round cannot pass for this one.
        vorda::testing::write_text(owner.path / "BepInEx/notes.dll/draft.txt", std::string("unpublished ") + title);
        if (std::string_view(title) == "Update") {
            auto shown = check_pack_update(owner, no_progress(), make_cancel_flag());
            ASSERT_TRUE(shown.ok() && shown.value());
            ASSERT_TRUE(start_op_pack_update(app.jobs, owner, std::make_shared<const RemoteState>(*shown.value()),
                                             std::chrono::steady_clock::now()));
        } else {
            ASSERT_TRUE(start_op_fetch_pack(app.jobs, title, owner, std::string_view(title) == "Reinstall"));
        }
        ASSERT_NO_FATAL_FAILURE(finish());
        std::vector<Snapshot> list = list_snapshots(snapshots_dir(owner.id));
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(vorda::testing::read_text(list.front().path / "BepInEx/notes.dll/draft.txt"),
                  std::string("unpublished ") + title);
        // A failed operation ends like any other for finish(); the difference shows in the state,
        // which holds an error now.
        ASSERT_TRUE(app.state.error) << app.state.status.value_or("");
        EXPECT_TRUE(app.state.error->starts_with("A directory is in the file's place: ")) << *app.state.error;
        // The snapshot's name is added at the end, so the reason stays in front.
        EXPECT_TRUE(app.state.error->ends_with("; Snapshot taken: " + list.front().id + " (2 files)"))
            << *app.state.error;
        // The status line stays empty, so the error is the only place where the user learns of the
        // snapshot.
        EXPECT_FALSE(app.state.status);
    }
}
