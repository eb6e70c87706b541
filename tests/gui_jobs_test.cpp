// Background tasks and the exclusive operation, on real threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "gui/jobs/browse_jobs.hpp"
#include "gui/jobs/frame_jobs.hpp"
#include "gui/jobs/game_watcher.hpp"
#include "gui/jobs/jobs.hpp"
#include "config/config_edit.hpp"
#include "gui/jobs/mods_jobs.hpp"
#include "gui/jobs/pack_jobs.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/join/join_page.hpp"
#include "gui/settings/settings_page.hpp"
#include "gui/jobs/progress_sink.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "mods/mods.hpp"
#include "profiles/profiles.hpp"
#include "profiles/snapshots.hpp"
#include "support/config_file_states.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using namespace std::chrono_literals;

namespace {

// Jobs whose wake handle lets the test wait for a job's repaint request
// instead of sleeping.
struct JobsFixture : ::testing::Test {
    // Declared before the other members, so it is destroyed after them: the temporary home still
    // exists while the jobs and the state are torn down.
    vorda::testing::TempHome home;
    Jobs jobs;
    AppState state;
    PageStates pages;
    // Guards `wakes`, which the waker callback raises from job threads while the test thread waits
    // for it in wait_wakes().
    std::mutex mutex;
    std::condition_variable woken;
    // Counts from the start of the test and is not reset by a poll, so the numbers given to
    // wait_wakes() are running totals. A test that waited for 1 and then starts one more task
    // waits for 2.
    uint64_t wakes = 0;

    // The callback holds `this`, so the fixture has to outlive the threads that can wake it. The
    // wait in the destructor ensures that before any member is destroyed.
    JobsFixture() {
        jobs.waker = std::make_shared<Waker>([this] {
            std::lock_guard lock(mutex);
            ++wakes;
            woken.notify_all();
        });
    }
    // A job thread still running would count its wake into the next test's fixture.
    ~JobsFixture() override { EXPECT_TRUE(wait_for_job_threads(60s)) << live_job_threads() << " job thread(s) left"; }

    // Waits (generously) until `n` repaint requests have come in.
    void wait_wakes(uint64_t n) {
        // The predicate is checked under the lock before sleeping, so a wake that came in before
        // this call is counted and not missed. The timeout only bounds a failing run; a passing
        // one goes on as soon as the count is reached.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(woken.wait_for(lock, 60s, [&] { return wakes >= n; })) << "only " << wakes << " wakes";
    }
    // Stands for one frame of the window. Results run inside this call, on the test's own thread,
    // so the tests can read `state` and `pages` afterwards without a lock.
    void poll() { poll_operation(jobs, state, pages); }
    // Matches a part of a line, not the whole line, so a negative check with a short text also
    // rules out longer lines that contain it.
    bool log_has(std::string_view text) const {
        for (const auto& l : state.log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

// A job that runs until released.
struct Gate {
    // If a failed assertion leaves the test before set_value(), the promise's destructor makes the
    // shared state ready with a broken-promise error. wait() then returns, and the held job can
    // end before the fixture's destructor counts the remaining threads.
    std::promise<void> open;
    // Initialised from `open`, so it must stay declared after it. Jobs capture a copy of this
    // shared future and therefore do not depend on the Gate object itself.
    std::shared_future<void> opened = open.get_future().share();
};

// Builds the second half of a job: the job thread returns this closure, and a poll runs it later
// on the test thread. The log therefore shows which results were delivered and in what order, not
// when the jobs ran.
JobResult append(std::string text) {
    return [text = std::move(text)](AppState& s, PageStates&) { s.log.push_back(text); };
}

}  // namespace

TEST_F(JobsFixture, DuplicateKeyIsRefusedUntilThePollRemovesIt) {
    // Atomic because the job thread increments it, and shared so that the closure keeps it alive
    // by itself.
    auto runs = std::make_shared<std::atomic<int>>(0);
    start_task(jobs, "k", [runs]() -> JobResult {
        ++*runs;
        return append("first");
    });
    // The wake tells that the job has ended. Without this wait the second start could be refused
    // merely because the first job was still working, which is not the case under test.
    wait_wakes(1);
    // The thread has ended, but no poll ran: the key still counts as running.
    auto refused = std::make_shared<int>(0);
    // The closure captures `refused` only to make its own lifetime visible: the count is 2 while
    // the closure exists and falls back to 1 once it is destroyed.
    start_task(jobs, "k", [refused]() -> JobResult { return append("second"); });
    EXPECT_EQ(refused.use_count(), 1) << "a refused job is destroyed with what it captured";
    EXPECT_EQ(jobs.tasks.size(), 1u);
    // Delivers the first result and frees the key, which is what lets the start below succeed
    // under the same name.
    poll();
    EXPECT_EQ(state.log, std::vector<std::string>{"first"});
    EXPECT_FALSE(task_running(jobs, "k"));
    start_task(jobs, "k", []() -> JobResult { return append("third"); });
    // Two in total: the end of the first job and the end of the third. The refused one had no
    // thread that could end.
    wait_wakes(2);
    poll();
    EXPECT_EQ(state.log.back(), "third");
    EXPECT_EQ(runs->load(), 1);
}

// Task a is held at the gate while b, c and the operation finish, so a single poll meets finished
// and unfinished jobs together and the delivery order can be read from the log.
TEST_F(JobsFixture, EachTaskDeliversAtMostOneMessagePerFrameAndTheOperationRunsFirst) {
    Gate gate;
    start_task(jobs, "a", [f = gate.opened]() -> JobResult {
        f.wait();
        return append("task a");
    });
    start_task(jobs, "b", []() -> JobResult { return append("task b"); });
    start_task(jobs, "c", []() -> JobResult { return append("task c"); });
    // The operation produces two things for the poll, a message sent while it runs and the result
    // it returns. The result records `busy` at the moment it is run, which shows whether the poll
    // cleared the flag before or after calling it.
    ASSERT_TRUE(start_operation(jobs, "Op", [](const ProgressCallback& p, const CancelFlag&) -> JobResult {
        send_message(p, "op message");
        return [](AppState& s, PageStates&) { s.log.push_back(s.busy ? "op busy" : "op idle"); };
    }));
    // wakes: the starter's own request, b, c, the operation's message and its end.
    wait_wakes(5);
    poll();
    // Fatal, because the lines below index the log and build a set starting at its third entry.
    ASSERT_GE(state.log.size(), 4u);
    EXPECT_EQ(state.log[0], "op message");
    EXPECT_EQ(state.log[1], "op idle") << "the operation's result runs first, with busy already false";
    // Compared as a set, since b and c run on separate threads and the test makes no claim about
    // which of them is delivered first.
    std::set<std::string> tasks(state.log.begin() + 2, state.log.end());
    EXPECT_EQ(tasks, (std::set<std::string>{"task b", "task c"}));
    EXPECT_TRUE(task_running(jobs, "a"));
    gate.open.set_value();
    // The sixth wake is the end of task a, after the five counted above.
    wait_wakes(6);
    poll();
    EXPECT_EQ(state.log.back(), "task a");
    // Both records of a task have to go, the entry in `tasks` and its key in `running_keys`. A key
    // left behind would block later starts under that name.
    EXPECT_TRUE(jobs.tasks.empty());
    EXPECT_TRUE(jobs.running_keys.empty());
}

// An exception that escapes a std::thread's function ends the whole program. The tests show that
// it is caught and reported instead, in the log for a task and in `state.error` for the operation.
TEST_F(JobsFixture, AnExceptionInAJobBecomesAStoppedJobNotATerminate) {
    start_task(jobs, "boom", []() -> JobResult { throw std::runtime_error("bad"); });
    wait_wakes(1);
    poll();
    EXPECT_TRUE(log_has("A background job stopped unexpectedly: boom"));
    EXPECT_FALSE(task_running(jobs, "boom"));

    ASSERT_TRUE(start_operation(jobs, "Install: X", [](const ProgressCallback&, const CancelFlag&) -> JobResult {
        throw std::logic_error("worse");
    }));
    // Three in total: the end of the task, the operation's request at its start and the
    // operation's end.
    wait_wakes(3);
    poll();  // first poll shows the operation
    poll();
    EXPECT_FALSE(jobs.operation);
    EXPECT_EQ(state.error, std::optional<std::string>("The operation stopped unexpectedly: Install: X"));
    EXPECT_FALSE(state.busy);
}

TEST_F(JobsFixture, AThreadThatCannotStartEndsAtTheNextPollAndFreesItsKey) {
    auto captured = std::make_shared<int>(0);
    // Replaces the thread starter with one that fails. The body is taken by value and is destroyed
    // when the function returns, so what the job captured is released although it never ran.
    jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return Error("Resource temporarily unavailable"); };
    start_task(jobs, "icon:x", [captured]() -> JobResult { return append("never"); });
    EXPECT_EQ(captured.use_count(), 1);
    // The failure is not handled inside start_task(): the key stays taken until the poll reports
    // it, just as with a job that ran and ended.
    EXPECT_TRUE(task_running(jobs, "icon:x"));
    EXPECT_TRUE(start_operation(jobs, "Snapshot", [](const ProgressCallback&, const CancelFlag&) -> JobResult {
        return append("never");
    })) << "the starter still fills the slot";
    // No wait_wakes() here, because no thread was started that could still be working; the failed
    // starts are ready for the first poll.
    poll();
    EXPECT_TRUE(log_has("A background job stopped unexpectedly: icon:x"));
    EXPECT_EQ(state.error, std::optional<std::string>("The operation stopped unexpectedly: Snapshot"));
    EXPECT_FALSE(task_running(jobs, "icon:x"));
    EXPECT_FALSE(jobs.operation);
}

// The operation slot is taken by start_operation() itself, not by the poll that later sets `busy`.
// Two clicks within one frame therefore cannot both start an operation.
TEST_F(JobsFixture, ASecondOperationIsRefusedAndItsInputsDestroyed) {
    Gate gate;
    ASSERT_TRUE(start_operation(jobs, "First", [f = gate.opened](const ProgressCallback&, const CancelFlag&) -> JobResult {
        f.wait();
        return append("first done");
    }));
    auto inputs = std::make_shared<int>(0);
    EXPECT_FALSE(start_operation(jobs, "Second", [inputs](const ProgressCallback&, const CancelFlag&) -> JobResult {
        return append("second");
    })) << "refused even before the poll sets busy";
    // Only the test's own pointer is left, so the refused closure and its captured inputs were
    // destroyed and not kept for later.
    EXPECT_EQ(inputs.use_count(), 1);
    EXPECT_EQ(jobs.operation->title, "First");

    // Set by hand to stand for an error of an earlier action, so that the next poll has something
    // to clear.
    state.error = "left from before";
    poll();
    EXPECT_TRUE(state.busy);
    EXPECT_EQ(state.operation_title, "First");
    EXPECT_FALSE(state.error) << "the first poll of a new operation clears an old error";
    gate.open.set_value();
    // Two in total: the first operation's request at its start and its end. The refused start adds
    // none.
    wait_wakes(2);
    poll();
    EXPECT_EQ(state.log.back(), "first done");
    // The slot is free again once the poll has delivered the result. This third operation is not
    // polled; the fixture's destructor waits for its thread to end.
    EXPECT_TRUE(start_operation(jobs, "Third", [](const ProgressCallback&, const CancelFlag&) -> JobResult {
        return append("third");
    }));
}

TEST_F(JobsFixture, CancelReachesTheJobThroughItsFlag) {
    ASSERT_TRUE(start_operation(jobs, "Update all (3)", [](const ProgressCallback&, const CancelFlag& cancel) -> JobResult {
        while (!is_cancelled(cancel)) std::this_thread::yield();
        return error_result(cancelled_error());
    }));
    poll();
    // The job holds a reference to this same flag and spins until it changes, so without this
    // store the operation would not end. The resulting error reaches the state in the ordinary
    // way, through the job's returned result.
    jobs.operation->cancel->store(true);
    wait_wakes(2);
    poll();
    EXPECT_EQ(state.error, std::optional<std::string>("Cancelled"));
}

TEST_F(JobsFixture, ProfileBoundResultsApplyOnlyWhileTheirProfileIsSelected) {
    // Another profile than the one both jobs are bound to, as if the user had switched before they
    // finished. The check is made when the result is delivered, so the jobs themselves still run
    // to their end.
    state.config.active_profile = "bbbbbbbb";
    start_profile_task(jobs, "aaaaaaaa", "mods:aaaaaaaa", []() -> JobResult { return append("applied"); });
    ASSERT_TRUE(start_profile_operation(jobs, "aaaaaaaa", "Verify integrity",
                                        [](const ProgressCallback&, const CancelFlag&) -> JobResult {
                                            return append("verify applied");
                                        }));
    // Three in total: the task's end, the operation's request at its start and the operation's
    // end.
    wait_wakes(3);
    poll();
    poll();
    EXPECT_TRUE(log_has("Dropped because of a profile switch: mods:aaaaaaaa"));
    EXPECT_TRUE(log_has("Dropped because of a profile switch: Verify integrity"));
    // The search is for a part of a line, so this covers both results at once: "verify applied"
    // contains "applied" too.
    EXPECT_FALSE(log_has("applied"));
    EXPECT_FALSE(task_running(jobs, "mods:aaaaaaaa"));

    // With the bound profile selected, the same key is used again. That works because the dropped
    // result freed its key as well.
    state.config.active_profile = "aaaaaaaa";
    start_profile_task(jobs, "aaaaaaaa", "mods:aaaaaaaa", []() -> JobResult { return append("applied"); });
    wait_wakes(4);
    poll();
    EXPECT_EQ(state.log.back(), "applied");
}

TEST_F(JobsFixture, AJobThatEndsAfterTheWindowClosedTouchesNothing) {
    Gate gate;
    // Shared, so the result closure can write it safely whatever the test has already torn down.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    start_task(jobs, "late", [f = gate.opened, seen]() -> JobResult {
        f.wait();
        return [seen](AppState&, PageStates&) { seen->store(true); };
    });
    // The shut-down comes before the gate opens, so the job is certain to end after the window has
    // closed. The count taken next is then the final one.
    jobs.waker->shut_down();
    uint64_t before = wakes;
    // Clearing both containers stands for the destruction of the window's Jobs: nothing is left
    // that could poll for the result and run it.
    jobs.tasks.clear();  // the window's Jobs are gone
    jobs.running_keys.clear();
    gate.open.set_value();
    while (live_job_threads() > 0) std::this_thread::yield();
    EXPECT_EQ(wakes, before) << "no wake after shut-down";
    EXPECT_FALSE(seen->load()) << "the result is dropped unrun";
}

// At exit: the operation is told to stop, and the bounded wait ends with the
// last job thread (or reports that one is still running).
TEST_F(JobsFixture, AtExitTheOperationIsCancelledAndTheWaitEndsWithTheLastJob) {
    Gate gate;
    // This task does not look at a cancel flag, so only the gate can end it. That keeps one thread
    // alive through the short wait below.
    start_task(jobs, "slow", [f = gate.opened]() -> JobResult {
        f.wait();
        return append("slow done");
    });
    ASSERT_TRUE(start_operation(jobs, "Download", [](const ProgressCallback&, const CancelFlag& cancel) -> JobResult {
        while (!is_cancelled(cancel)) std::this_thread::sleep_for(1ms);  // a library call checking its flag
        return append("stopped");
    }));
    cancel_all_jobs(jobs);
    EXPECT_FALSE(wait_for_job_threads(50ms)) << "the task has not ended";
    // At least one and not exactly one, because the cancelled operation's thread may or may not
    // have ended by now; the gated task surely has not.
    EXPECT_GE(live_job_threads(), 1u);
    gate.open.set_value();
    EXPECT_TRUE(wait_for_job_threads(60s)) << live_job_threads() << " job thread(s) left";
    EXPECT_EQ(live_job_threads(), 0u);
    // With no thread left the answer is true even for a zero timeout, so an exit without running
    // jobs costs no delay.
    EXPECT_TRUE(wait_for_job_threads(0ms)) << "nothing left to wait for";
}

// Two limits in two units: the job name keeps forty characters of the key after "job:", and the
// system name is cut to fifteen bytes without splitting a UTF-8 character. Linux allows sixteen
// bytes for a thread name, the terminating zero included.
TEST(GuiJobsNames, ThreadNamesTakeFortyCharactersAndTheSystemNameFifteenBytes) {
    struct Case {
        std::string key, name, os;
    };
    // 41 characters of two bytes each, one past the forty that are kept. Cutting by bytes would
    // keep only twenty of them, so the two ways of counting give different results here.
    std::string forty_two_byte;
    for (int i = 0; i < 41; ++i) forty_two_byte += "é";
    std::string forty_expected = "job:";
    for (int i = 0; i < 40; ++i) forty_expected += "é";
    // For the fifty k the job name keeps 4 + 40 characters, and the system name keeps 4 + 11 = 15
    // bytes. The euro signs take three bytes each, so two of them fill the fifteen bytes exactly.
    const Case cases[] = {
        {"crashscan", "job:crashscan", "job:crashscan"},
        {std::string(50, 'k'), "job:" + std::string(40, 'k'), "job:" + std::string(11, 'k')},
        {forty_two_byte, forty_expected, "job:ééééé"},  // 4 + 5*2 = 14 bytes; a sixth é would split
        {"icon:€€€€", "job:icon:€€€€", "job:icon:€€"},  // 9 + 3*2 = 15
    };
    for (const Case& c : cases) {
        EXPECT_EQ(job_thread_name(c.key), c.name) << c.key;
        EXPECT_EQ(os_thread_name(job_thread_name(c.key)), c.os) << c.key;
        EXPECT_LE(os_thread_name(job_thread_name(c.key)).size(), 15u);
    }
}

// Traced on the hand-driven clock: 1/10 goes out at 0 ms, 5/10 is dropped at 50 ms, 10/10 goes out
// at 51 ms, 11/20 is dropped at 130 ms and 12/20 goes out at 131 ms. The window runs from the last
// forwarded count, not from the first one.
TEST(GuiJobsProgress, CountsAreThinnedToOnePer80Milliseconds) {
    auto [sender, receiver] = JobChannel::make();
    // The sink reads this variable through the lambda below, so adding to it moves the sink's
    // clock. The test neither sleeps nor depends on the speed of the machine.
    auto t = std::chrono::steady_clock::time_point() + 100s;
    auto waker = std::make_shared<Waker>();
    ProgressSink sink(sender, waker, [&] { return t; });
    // Empties the channel into short texts such as "1/10", so the order and the content of what
    // was forwarded can be compared in one go. It binds the receiver by reference through an
    // init-capture, since `receiver` is a structured binding.
    auto received = [&r = receiver] {
        std::vector<std::string> out;
        std::optional<OperationMessage> m;
        while (r.try_recv(m) == JobChannel::RecvStatus::Message) {
            if (auto* c = std::get_if<ProgressCount>(&*m)) out.push_back(std::to_string(c->done) + "/" + std::to_string(c->total));
            if (auto* s = std::get_if<ProgressStep>(&*m)) out.push_back("step " + s->text);
        }
        return out;
    };
    sink.send_progress(ProgressCount{1, 10});  // the first is forwarded at once
    t += 50ms;
    sink.send_progress(ProgressCount{5, 10});  // dropped
    sink.send_progress(ProgressStep{"s"});     // never dropped, does not move the window
    t += 1ms;
    // Only 51 ms after the first count, so it would be dropped if done were not equal to total. A
    // finished count has to arrive, or the display would stay at an older number.
    sink.send_progress(ProgressCount{10, 10});  // complete: always forwarded, restarts the window
    t += 79ms;
    // This is 130 ms after the first forwarded count. That it is still dropped shows that the
    // complete count restarted the window.
    sink.send_progress(ProgressCount{11, 20});  // 79 ms after the last forwarded: dropped
    t += 1ms;
    sink.send_progress(ProgressCount{12, 20});  // exactly 80 ms: forwarded
    EXPECT_EQ(received(), (std::vector<std::string>{"1/10", "step s", "10/10", "12/20"}));
    EXPECT_EQ(waker->requests(), 4u) << "a repaint after each forwarded event only";
    // Assigning an empty receiver gives up the old one, as a closed window does. The sink on the
    // job's side then has nobody to send to.
    receiver = JobChannel::Receiver();
    sink.send_progress(ProgressStep{"after the window"});  // neither fails nor blocks
}

TEST(GuiJobsIcons, ASeventhIconDownloadWaitsForAFreeSlot) {
    // Each element owns a slot and gives it back on destruction, so the vector's size is the
    // number of slots the test holds.
    std::vector<IconSlot> held;
    for (size_t i = 0; i < kIconSlots; ++i) held.push_back(acquire_icon_slot());
    EXPECT_EQ(icon_slots_in_use(), 6u);
    std::promise<void> got;
    // acquire_icon_slot() blocks while every slot is taken, so it has to run on a thread of its
    // own; the test thread holds the slots and is the one that must free one.
    std::thread seventh([&] {
        IconSlot s = acquire_icon_slot();
        got.set_value();
    });
    auto future = got.get_future();
    // A timeout is the expected outcome: the seventh request is still waiting after 100 ms
    // although nothing but the held slots stands in its way.
    EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
    // Destroying one held slot is the only step between the two waits, so the seventh thread can
    // only have gone on because of it.
    held.pop_back();
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    // The thread reports success while it still holds its slot and gives it back when its function
    // ends. Joining first makes the count of zero below reliable.
    seventh.join();
    held.clear();
    EXPECT_EQ(icon_slots_in_use(), 0u);
}

TEST(GuiJobsWatcher, TheWatcherWakesOnlyWhenTheAnswerChanges) {
    auto answer = std::make_shared<std::atomic<bool>>(false);
    auto checks = std::make_shared<std::atomic<int>>(0);
    // With an hour between the regular checks, a second check within the test can only come from
    // look_now().
    GameWatcher watcher([answer, checks] {
        ++*checks;
        return answer->load();
    }, std::chrono::hours(1));
    auto waker = std::make_shared<Waker>();
    std::thread t([&] { watcher.run(waker); });
    while (checks->load() < 1) std::this_thread::yield();
    EXPECT_EQ(waker->requests(), 0u);
    // Stored before look_now(), so the check that this call triggers already sees the new answer.
    // In the other order the watcher could read the old one and then sleep for the hour.
    answer->store(true);
    watcher.look_now();  // a launch: look at once, not after the wait
    // The watcher stores its answer before it asks for the repaint, so wait
    // for the repaint itself; the answer is then visible too.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (waker->requests() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(watcher.game_running());
    EXPECT_EQ(waker->requests(), 1u);
    // run() occupies the thread until it is told to stop, so this has to come before the join.
    watcher.stop();
    t.join();
}

// A version change whose hold could not be written to holds.json: the line
// says what happened instead of "(held)" or a plain success.
TEST(GuiJobsHandlers, AHoldThatCannotBeSavedIsNotShownAsHeld) {
    struct Case {
        std::string what;
        bool rollback;  // a pick older than the newest (a hold) or an update to it (a release)
        bool lock_blocked;
        // Empty means that no success line may appear; the text is then expected in `error`,
        // beginning with `error_start`.
        std::optional<std::string> status;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"rolled back, hold saved", true, false, "M rolled back: 2.0.0 ➡ 1.0.0 (held)", ""},
        {"rolled back, hold not saved", true, true, std::nullopt,
         "M rolled back: 2.0.0 ➡ 1.0.0, but the hold could not be saved: Cannot open: "},
        {"updated, release not saved", false, true, std::nullopt,
         "M updated: 1.0.0 ➡ 2.0.0, but its hold could not be released: Cannot open: "},
        {"updated, released", false, false, "M updated: 1.0.0 ➡ 2.0.0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each case, so a hold or a blocked lock of the case before does not carry
        // over.
        vorda::testing::TempHome home;
        // An update releases a hold that is there.
        if (!c.rollback) ASSERT_TRUE(set_mod_hold("0000000a", "Main", "Ns-M", true, "test").ok());
        if (c.lock_blocked) {
            // A non-empty directory takes the place of the lock file, so opening it as a file
            // fails. Removing the file comes first, because create_directories() cannot make a
            // directory where a file of that name exists.
            std::filesystem::remove(home.config() / "holds.lock");
            std::filesystem::create_directories(home.config() / "holds.lock" / "in-the-way");
        }
        AppState s = new_app_state(AppConfig{});
        PageStates pages;
        // Filled as the job would hand it over. For the rollback, 2.0.0 goes to 1.0.0 while
        // `latest` stays 2.0.0, so the chosen version is older than the newest; for the update the
        // chosen version is the newest itself.
        VersionChangeOutcome o;
        o.profile_id = "0000000a";
        o.profile_name = "Main";
        o.before = new_mod_ref("Ns", "M", c.rollback ? "2.0.0" : "1.0.0");
        o.version = c.rollback ? "1.0.0" : "2.0.0";
        o.latest = "2.0.0";
        record_version_hold(o);  // the job's part, which may wait for holds.lock
        // The result's part, on the drawing thread, takes no lock: another
        // program's hold on holds.lock does not hold the window.
        std::optional<StateFileLock> other;
        // Taken only after record_version_hold(), which needs this lock itself. In the blocked
        // cases there is no lock file to take, so the step is left out.
        if (!c.lock_blocked) other = std::move(lock_state_file(home.config() / "holds.lock")).value();
        auto before = std::chrono::steady_clock::now();
        if (c.rollback) apply_mod_version_result(s, pages, std::move(o));
        else apply_update_mod_result(s, pages, std::move(o));
        // The lock is still held at this point. A handler that waited for it could not return
        // until the test released it, so the bound tells waiting from not waiting.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
        // Released before the holds are read back below.
        other.reset();
        EXPECT_EQ(s.status, c.status);
        if (c.error_start.empty()) {
            EXPECT_FALSE(s.error) << *s.error;
        } else {
            ASSERT_TRUE(s.error);
            // Only the beginning is compared, because what follows "Cannot open: " depends on the
            // temporary home and the system.
            EXPECT_EQ(s.error->rfind(c.error_start, 0), 0u) << *s.error;
        }
        // Looked up in lower case although the hold was set as "Ns-M": the stored names are
        // folded.
        bool held_now = held_mods("0000000a").count("ns-m") > 0;
        // Traced over the four cases: a saved rollback is held, a blocked rollback is not, a
        // blocked update is still held because its release failed, and a saved update is not held.
        EXPECT_EQ(held_now, c.rollback != c.lock_blocked);
    }
}

// Every handler that records its result in config.json, with a config.json
// that cannot be written: the error is shown, the success line is not, and
// the text says what did happen.
TEST(GuiJobsHandlers, AFailedSaveIsNeverShownAsSuccess) {
    using Handler = std::function<void(AppState&, PageStates&, const std::filesystem::path&)>;
    // Shared by the rows and by the profile set up for each of them, so the links of the rows
    // point at the same pack.
    auto remote = new_remote_config("https://forge.example", "me", "pack");
    auto manifest = [] {
        Manifest m;
        m.pack = "Friends";
        m.version = "2026.12.16";
        return m;
    };
    struct Row {
        const char* what;
        Handler run;
        // The handler's own line, which stays beside the failure.
        std::string says;
    };
    const std::vector<Row> rows = {
        {"Update", [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             auto state = std::make_shared<RemoteState>();
             state->manifest = manifest();
             apply_pack_update_result(s, p, "0000000a", std::chrono::steady_clock::now(),
                                      PackUpdateOutcome(PackUpdateDone{state}));
         },
         "Done: Friends 2026.12.16"},
        {"Join", [&](AppState& s, PageStates&, const std::filesystem::path&) {
             // The link is put on the last profile by hand, because the handler is given only the
             // profile's id and name.
             s.config.profiles.back().link = Link{remote};
             show_joined_profile(s, "0000000a", "Friends");
         },
         "Joined: Friends."},
        {"Publish", [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             PublishOutcome o;
             o.manifest = manifest();
             o.committed = true;
             apply_push_result(s, p, "0000000a", "Friends", std::nullopt, Result<PublishOutcome>(o), std::nullopt);
         },
         "Published: 2026.12.16"},
        {"New profile", [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             apply_profile_create_result(s, p, "0000000a", Result<std::string>(std::string("5.4.2100")));
         },
         "The profile is ready (BepInExPack 5.4.2100)"},
        {"Import", [&](AppState& s, PageStates&, const std::filesystem::path& root) {
             // The handler gets the profile as the job returns it. Its id differs from that of
             // "Mine", so it stands for a second profile beside the existing one.
             Profile made;
             made.id = "0000000b";
             made.name = "Imported";
             made.path = root / "imported";
             apply_profile_import_result(s, Result<std::optional<Profile>>(std::optional<Profile>(made)));
         },
         "The import is done"},
        {"Copy", [&](AppState& s, PageStates&, const std::filesystem::path& root) {
             Profile made;
             made.id = "0000000b";
             made.name = "Copy";
             made.path = root / "copy";
             apply_profile_copy_result(s, Result<std::optional<Profile>>(std::optional<Profile>(made)));
         },
         "The copy is ready"},
        {"Remove from the list", [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             remove_profile_from_list(s, p.profiles, "0000000a");
         },
         "“Mine” removed from the list"},
        {"Add folder", [&](AppState& s, PageStates& p, const std::filesystem::path& root) {
             std::filesystem::create_directories(root / "folder");
             apply_add_folder_result(s, p, root / "folder", "Folder", Result<std::vector<GaleProfile>>(std::vector<GaleProfile>{}));
         },
         "The folder was added as a profile"},
        {"Game folder", [&](AppState& s, PageStates&, const std::filesystem::path& root) {
             // The handler can start a background job once the folder changes. This starter
             // reports success without running the body, so no thread outlives the row.
             Jobs jobs;
             jobs.start_thread = [](const std::string&, ThreadBody) -> Status { return {}; };
             apply_game_dir_setting(s, jobs, root / "game");
         },
         "Game folder saved"},
        {"Scheduled publish",
         [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             ScheduledPublishOutcome done;
             done.outcome.manifest = manifest();
             done.outcome.committed = true;
             apply_scheduled_publish_result(s, p, "0000000a", "Mine",
                                            Result<std::optional<ScheduledPublishOutcome>>(std::optional(done)));
         },
         "Scheduled publish done: Friends 2026.12.16"},
        {"Install of a BepInEx pack",
         [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             InstallOutcomeReport report;
             report.profile_id = "0000000a";
             // The pack itself and not an ordinary mod, because its installed version is what has
             // to be recorded in config.json; the row needs a handler that really has something to
             // save.
             report.requested = ModRef{"BepInEx", "BepInExPack", "5.4.2100"};
             report.planned = {report.requested};
             InstallOutcome placed;
             placed.pack_version = "5.4.2100";
             placed.files = 3;
             report.entries = {placed};
             apply_install_result(s, p, std::move(report));
         },
         "Installed: BepInEx-BepInExPack-5.4.2100"},
        {"Update all, the BepInEx pack among them",
         [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             UpdateAllOutcome o;
             o.profile_id = "0000000a";
             // Two entries, of which the first is the BepInEx pack. The line still counts both,
             // although it is the pack's version that calls for the save.
             o.updated = {{ModRef{"BepInEx", "BepInExPack", "5.4.2100"}, "5.4.2101"},
                          {ModRef{"ns", "m", "1.0.0"}, "1.1.0"}};
             apply_update_all_result(s, p, std::move(o));
         },
         "All 2 mods updated"},
        {"Update of the BepInEx pack",
         [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             VersionChangeOutcome o;
             o.profile_id = "0000000a";
             o.profile_name = "Mine";
             o.before = ModRef{"BepInEx", "BepInExPack", "5.4.2100"};
             o.version = "5.4.2101";
             apply_update_mod_result(s, p, std::move(o));
         },
         "BepInExPack updated: 5.4.2100 ➡ 5.4.2101"},
        {"Create a new modpack",
         [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             // The last field of SetupDone picks the wording: true gives "Created and linked",
             // false in the next row gives "Linked".
             apply_publish_setup_result(s, p, SetupDone{"0000000a", remote, "Friends", "", true}, RepoInfo{});
         },
         "Created and linked: https://forge.example/me/pack"},
        {"Link an existing repo",
         [&](AppState& s, PageStates& p, const std::filesystem::path&) {
             apply_publish_setup_result(s, p, SetupDone{"0000000a", remote, "Friends", "", false}, RepoInfo{});
         },
         "Linked: https://forge.example/me/pack"},
        {"Join into a copy of a Gale profile",
         [&](AppState& s, PageStates& p, const std::filesystem::path& root) {
             Profile made;
             made.id = "0000000b";
             made.name = "Friends";
             made.kind = ProfileKind::folder();
             made.path = root / "copy";
             made.link = Link{remote};
             RemoteState state;
             state.manifest = manifest();
             apply_join_gale_copy_result(
                 s, p, GaleCopyDone{made, "Friends", PackCheckOutcome(std::optional<RemoteState>(state))});
         },
         "Joined: Friends. The copy is up to date, you can start the game!"},
        {"The old token moved to the token store",
         [&](AppState& s, PageStates&, const std::filesystem::path&) {
             // As read from a config.json that still held it.
             s.config_base.legacy_write_token = s.config.legacy_write_token = "old-token";
             apply_legacy_token_result(s, AppConfig{},
                                       Result<std::vector<std::string>>(std::vector<std::string>{"https://forge.example"}));
         },
         "The legacy write token was moved to the token store: https://forge.example"},
    };
    // The order inside the loop matters: a usable config.json is saved and loaded first, so each
    // handler starts from a valid state, and only then is the file made impossible to write.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        vorda::testing::TempHome home;
        AppConfig before;
        Profile own;
        own.id = "0000000a";
        own.name = "Mine";
        own.kind = ProfileKind::folder();
        own.path = home.root() / "mine";
        // The profile is linked as owner, since the list includes the handlers that publish.
        own.link = Link{remote, Role::Owner};
        before.profiles.push_back(own);
        before.active_profile = own.id;
        ASSERT_TRUE(save_config(before).ok());
        AppState s = new_app_state(load_or_recover_config());
        PageStates pages;
        // From now on no config.json can be written in its place.
        std::filesystem::path file = config_file_path();
        std::filesystem::remove(file);
        // The entry inside keeps the directory from being removed as an empty one, so the obstacle
        // stays in place for the whole row.
        std::filesystem::create_directories(file / "in-the-way");

        begin_frame_saves(s);
        r.run(s, pages, home.root());
        // Fatal, because the checks below read the error text. The status is added to the message
        // to show which success line appeared in its place.
        ASSERT_TRUE(s.error) << (s.status ? *s.status : std::string());
        EXPECT_FALSE(s.status) << *s.status;
        // Two wordings count as a reported failure: the handler's own sentence with "could not be
        // saved", or the general settings error at the very start of the text.
        EXPECT_TRUE(s.error->find("could not be saved") != std::string::npos ||
                    s.error->rfind("Failed to save settings: ", 0) == 0)
            << *s.error;
        EXPECT_NE(s.error->find(r.says), std::string::npos) << *s.error;
    }
}

// Debug Reinstall over a busy config.lock: the line keeps what was done and
// the snapshot that holds the owner's files beside the failed save; once the
// window's retry saves the installed version, the success line alone stays.
TEST(GuiJobsHandlers, AReinstallWhoseSaveMeetsABusyLockKeepsItsDoneLine) {
    vorda::testing::TempHome home;
    AppConfig before;
    Profile own;
    own.id = "0000000a";
    own.name = "Mine";
    own.kind = ProfileKind::folder();
    own.path = home.root() / "mine";
    own.link = Link{new_remote_config("https://forge.example", "me", "pack"), Role::Owner};
    before.profiles.push_back(own);
    before.active_profile = own.id;
    ASSERT_TRUE(save_config(before).ok());
    AppState s = new_app_state(load_or_recover_config());
    PageStates pages;
    PackReinstallOutcome o;
    o.changed = true;
    o.down = 3;
    o.manifest.pack = "Friends";
    o.manifest.version = "2026.12.16";
    Snapshot snap;
    snap.id = "20261216-181500";
    snap.files = 4;
    o.snapshot = OwnerSnapshot{snap, true};
    // The snapshot part comes from owner_snapshot_text(), so the expected line follows that
    // function's wording and the test fixes only how the two parts are joined.
    const std::string done = "Done: 3 files downloaded, 0 deleted (2026.12.16). " + owner_snapshot_text(*o.snapshot);

    vorda::testing::ConfigFileStateGuard other;
    // Holds the lock as a second program would. The file itself stays valid, so the save fails
    // only for the moment and can be tried again.
    other.apply(vorda::testing::ConfigFileState::Locked);
    begin_handler_saves(s);
    // A copy of the outcome is handed over. The error has to name what was done, the snapshot and
    // the reason the save failed, since the files are already changed whether or not the version
    // was recorded.
    apply_pack_reinstall_result(s, pages, own.id, Result<PackReinstallOutcome>(o));
    ASSERT_TRUE(s.error);
    EXPECT_NE(s.error->find("Done: 3 files downloaded, 0 deleted (2026.12.16)"), std::string::npos) << *s.error;
    EXPECT_NE(s.error->find("20261216-181500"), std::string::npos) << *s.error;
    EXPECT_NE(s.error->find("but the settings could not be saved: config.json is busy"), std::string::npos) << *s.error;
    ASSERT_TRUE(s.held_back_retry_at);

    // Has to come before the retry, which would meet the same busy lock otherwise.
    other.release();
    // The stored due time is passed in, so the retry takes place at once and the test does not
    // have to wait for it.
    retry_held_back_save(s, *s.held_back_retry_at);
    EXPECT_FALSE(s.error) << *s.error;
    EXPECT_EQ(s.status, std::optional<std::string>(done));
    const AppConfig on_disk = load_or_recover_config();
    const Profile* saved = on_disk.find_profile(own.id);
    ASSERT_TRUE(saved && saved->link);
    // Read from the file and not from the window's copy, which shows that the retry wrote the
    // installed version and did not just replace the message.
    EXPECT_EQ(saved->link->installed_version, std::optional<std::string>("2026.12.16"));
}

// The desktop's copy is saved as its change to the file as it is now: a
// profile another program added meanwhile stays, and the copy learns of it.
TEST(GuiJobsHandlers, ASaveKeepsWhatAnotherProgramWroteMeanwhile) {
    vorda::testing::TempHome home;
    AppConfig before;
    Profile a;
    a.id = "0000000a";
    a.name = "A";
    a.kind = ProfileKind::folder();
    a.path = home.root() / "a";
    before.profiles.push_back(a);
    before.active_profile = a.id;
    ASSERT_TRUE(save_config(before).ok());
    // Loaded before the second profile is added, so from here on the window's copy is older than
    // the file.
    AppState s = new_app_state(load_or_recover_config());

    // vorda-cli adds a profile while the window shows its older copy.
    Profile b = a;
    b.id = "0000000b";
    b.name = "B";
    b.path = home.root() / "b";
    // Changes the file directly and leaves `s` alone. Saving the window's whole copy over it would
    // lose this profile, which is what the test rules out.
    ASSERT_TRUE(edit_config_file([&](AppConfig& c) -> Status {
                    c.profiles.push_back(b);
                    return {};
                }).ok());

    // The pointer is used only up to the save. The save can add profiles to this list, as the last
    // check shows, and a pointer into it may not stay valid then.
    Profile* mine = s.config.find_profile(a.id);
    mine->name = "A renamed";
    ASSERT_TRUE(try_save_settings(s));
    AppConfig on_disk = load_or_recover_config();
    ASSERT_EQ(on_disk.profiles.size(), 2u);
    EXPECT_EQ(on_disk.find_profile(a.id)->name, "A renamed");
    EXPECT_TRUE(on_disk.find_profile(b.id));
    EXPECT_TRUE(s.config.find_profile(b.id)) << "the window's copy shows the outside change";
}

namespace {

using vorda::testing::read_text;
using vorda::testing::write_text;

// Folders in the profiles folder.
std::vector<std::filesystem::path> profile_folders() {
    std::vector<std::filesystem::path> out;
    // With an error code the iterator does not throw when the folder is missing; the loop then
    // runs zero times and the list is empty. The order of the entries is not defined, so callers
    // take an element only when there is exactly one.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(profiles_folder(), ec)) out.push_back(e.path());
    return out;
}

// A folder profile "Mine" holding one plugin, made the active one of `config`.
Profile add_folder_profile_mine(AppConfig& config, const vorda::testing::TempHome& home) {
    // The profile's folder lies outside the profiles folder, so profile_folders() does not count
    // it and an empty list there means that nothing new was made. The returned copy is the source
    // for the imports and copies.
    Profile mine;
    mine.id = "0000000a";
    mine.name = "Mine";
    mine.kind = ProfileKind::folder();
    mine.path = home.root() / "mine";
    write_text(mine.path / "BepInEx/plugins/Me-Mod/mod.dll", "mod");
    config.profiles.push_back(mine);
    config.active_profile = mine.id;
    return mine;
}

}  // namespace

// A new profile is made only when its record can be saved, and what was made
// for it is taken back when the save fails after all: no folder is left that
// no record lists.
TEST_F(JobsFixture, NewProfilesLeaveNoFolderWithoutARecord) {
    AppConfig start = default_config();
    const Profile mine = add_folder_profile_mine(start, home);
    ASSERT_TRUE(save_config(start).ok());
    state = new_app_state(load_or_recover_config());
    std::filesystem::create_directories(profiles_folder());
    // Well-formed JSON that the program refuses to load because of its version. It must not be
    // overwritten by a save, so it serves as a file that can take no record.
    const std::string newer = R"({"version": 3})";

    // Create, with a config.json that must stay: nothing is made.
    write_text(config_file_path(), newer);
    EXPECT_FALSE(create_new_profile(state, "Fresh"));
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->rfind("Failed to save settings: Settings cannot be saved because config.json cannot be "
                                 "loaded: The settings were written by a newer VORDA version", 0),
              0u)
        << *state.error;
    EXPECT_TRUE(profile_folders().empty());
    EXPECT_EQ(state.config.profiles.size(), 1u);
    EXPECT_FALSE(config_saveable_for_new_profile(state)) << "Import and Copy ask the same before their job starts";
    ASSERT_TRUE(save_config(start).ok());

    // Import: the check passes, the file turns unusable while the job copies;
    // the job's save fails and the copy is taken back.
    ASSERT_TRUE(config_saveable_for_new_profile(state));
    // Runs the body on the calling thread, right after spoiling the file. The check made before
    // the start has passed by then, so the failure falls inside the job, at a fixed point and
    // without a race.
    jobs.start_thread = [&](const std::string&, ThreadBody body) -> Status {
        write_text(config_file_path(), newer);
        body();
        return {};
    };
    // Starting succeeds, since the file turns unusable only once the job begins. The failure shows
    // up in the poll, and no wait is needed because the body has already run.
    ASSERT_TRUE(start_op_profile_import(jobs, "Import", state.config, "Imported", mine.path, std::nullopt));
    poll();
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->rfind("Import failed: Settings cannot be saved because config.json cannot be loaded", 0), 0u)
        << *state.error;
    EXPECT_TRUE(profile_folders().empty()) << "the copy is taken back";
    EXPECT_EQ(state.config.profiles.size(), 1u);
    // The refused save also left the file's text exactly as it was.
    EXPECT_EQ(read_text(config_file_path()), newer);

    // Import with a usable file: the job's save lists it, the window selects it.
    ASSERT_TRUE(save_config(start).ok());
    // Replaces the starter that spoiled the file; this one only runs the body, still on the
    // calling thread.
    jobs.start_thread = [](const std::string&, ThreadBody body) -> Status {
        body();
        return {};
    };
    ASSERT_TRUE(start_op_profile_import(jobs, "Import", state.config, "Imported", mine.path, std::nullopt));
    poll();
    ASSERT_EQ(profile_folders().size(), 1u);
    AppConfig on_disk = load_or_recover_config();
    ASSERT_EQ(on_disk.profiles.size(), 2u);
    EXPECT_EQ(on_disk.profiles[1].name, "Imported");
    // The imported profile is also the selected one on disk, so the job's save stored both the
    // record and the choice.
    EXPECT_EQ(on_disk.active_profile, std::optional<std::string>(on_disk.profiles[1].id));
    EXPECT_EQ(state.status, std::optional<std::string>("The import is done."));
    // A later save of the window keeps it.
    state.config.settings.zoom = 2.0f;
    ASSERT_TRUE(try_save_settings(state));
    EXPECT_EQ(load_or_recover_config().profiles.size(), 2u);
}

// The other roads that make a folder from the window (the Mods page's own
// copy, the Join page's new profile and Gale copy) store its record with it:
// a config.json that cannot take the record, from the start or from the
// moment the job copies, leaves nothing made and shows why; with a usable
// file the record is on disk, with the link for a join, and a later save of
// the window keeps it.
TEST_F(JobsFixture, CopiesAndJoinsLeaveNoFolderWithoutARecord) {
    AppConfig start = default_config();
    const Profile mine = add_folder_profile_mine(start, home);
    GaleProfile gale;
    gale.id = 1;
    gale.name = "Default";
    gale.path = home.root() / "gale/Default";
    write_text(gale.path / "BepInEx/plugins/G-Mod/g.dll", "gale");
    // The server cannot be reached, so a join gets as far as making and recording the profile
    // while its download fails.
    const RemoteConfig invite = new_remote_config("http://127.0.0.1:1", "me", "pack");
    const std::string newer = R"({"version": 3})";
    const std::string refused = "Failed to save settings: Settings cannot be saved because config.json cannot be loaded";

    enum class Road { OwnCopy, JoinNew, JoinGaleCopy };
    const std::string busy =
        "Failed to save settings: config.json is busy: another vorda program is changing it; nothing was changed, try "
        "again in a moment";
    // The state of config.json and the moment it arises: set before the user's action, or only
    // when the job starts, after the early check has passed.
    enum class File { Usable, UnusableFirst, LockedFirst, UnusableDuringTheJob };
    struct Case {
        const char* what;
        Road road;
        File file;
    };
    const Case cases[] = {
        {"own copy", Road::OwnCopy, File::Usable},
        {"own copy, file unusable first", Road::OwnCopy, File::UnusableFirst},
        {"own copy, file locked by another program", Road::OwnCopy, File::LockedFirst},
        {"own copy, file unusable while copying", Road::OwnCopy, File::UnusableDuringTheJob},
        {"join into a new profile", Road::JoinNew, File::Usable},
        {"join into a new profile, file unusable first", Road::JoinNew, File::UnusableFirst},
        {"join into a new profile, file locked by another program", Road::JoinNew, File::LockedFirst},
        {"join into a Gale copy", Road::JoinGaleCopy, File::Usable},
        {"join into a Gale copy, file unusable first", Road::JoinGaleCopy, File::UnusableFirst},
        {"join into a Gale copy, file unusable while copying", Road::JoinGaleCopy, File::UnusableDuringTheJob},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before made, so the folder counts below belong to this case alone.
        std::filesystem::remove_all(profiles_folder());
        std::filesystem::create_directories(profiles_folder());
        ASSERT_TRUE(save_config(start).ok());
        state = new_app_state(load_or_recover_config());
        state.gale_profiles = std::vector<GaleProfile>{gale};
        if (c.file == File::UnusableFirst) write_text(config_file_path(), newer);
        // Read after the file may have been replaced, so it is the text a refused action has to
        // leave in place.
        const std::string before = read_text(config_file_path());
        vorda::testing::ConfigFileStateGuard lock;
        if (c.file == File::LockedFirst) lock.apply(vorda::testing::ConfigFileState::Locked);
        // Runs the job within the start call. For the late failure it replaces the file first,
        // between the check and the job's own save.
        jobs.start_thread = [&](const std::string&, ThreadBody body) -> Status {
            if (c.file == File::UnusableDuringTheJob) write_text(config_file_path(), newer);
            body();
            return {};
        };
        JoinPageState page;
        page.new_profile_name = "Joined";
        switch (c.road) {
            case Road::OwnCopy: start_own_copy(state, jobs, mine, "Make your own copy"); break;
            case Road::JoinNew: start_join(page, state, jobs, invite); break;
            case Road::JoinGaleCopy:
                page.target = JoinTarget::GaleCopy;
                page.gale_source = gale.path;
                start_join(page, state, jobs, invite);
                break;
        }
        poll();
        // Frees config.json before the checks that read it and before the later save of a usable
        // case.
        lock.release();

        if (c.file != File::Usable) {
            ASSERT_TRUE(state.error);
            if (c.file == File::LockedFirst) {
                // Compared in full, because the busy message says that nothing was changed; an
                // addition promising a later save would be wrong for a profile that was not made.
                EXPECT_EQ(*state.error, busy) << "no later save carries what was not made";
            } else {
                EXPECT_EQ(state.error->rfind(refused, 0), 0u) << *state.error;
            }
            EXPECT_TRUE(profile_folders().empty()) << "nothing made stays";
            EXPECT_EQ(state.config.profiles.size(), 1u);
            EXPECT_EQ(state.config.active_profile, std::optional<std::string>(mine.id));
            // In the late case the starter itself put the newer text there, so that is what must
            // be found; otherwise the text read before the action must be unchanged.
            EXPECT_EQ(read_text(config_file_path()), c.file == File::UnusableDuringTheJob ? newer : before);
            continue;
        }
        ASSERT_EQ(profile_folders().size(), 1u);
        AppConfig on_disk = load_or_recover_config();
        ASSERT_EQ(on_disk.profiles.size(), 2u);
        // New records are added behind the existing one, so index 1 is the profile just made.
        const Profile& made = on_disk.profiles[1];
        EXPECT_EQ(made.path, profile_folders()[0]);
        // A join stores the link in the same record as the folder, while an own copy is made
        // without one and is free to be edited.
        EXPECT_EQ(made.link.has_value(), c.road != Road::OwnCopy);
        EXPECT_EQ(on_disk.active_profile, std::optional<std::string>(made.id));
        EXPECT_EQ(state.config.active_profile, std::optional<std::string>(made.id));
        if (c.road == Road::OwnCopy)
            EXPECT_EQ(state.status, std::optional<std::string>("The copy is ready: Mine (copy). You can edit the mods in it."));
        if (c.road == Road::JoinGaleCopy) {
            // The download from the unreachable server fails after the record is in.
            ASSERT_TRUE(state.error);
            EXPECT_EQ(state.error->rfind("The copy was made, but the update failed: ", 0), 0u) << *state.error;
        }
        state.config.settings.zoom = 2.0f;
        ASSERT_TRUE(try_save_settings(state));
        EXPECT_EQ(load_or_recover_config().profiles.size(), 2u);
    }
}

// Delete with the files: the record goes first; a save that fails deletes
// nothing, and the folder goes only after its record is out of config.json.
TEST_F(JobsFixture, DeletingAProfileRemovesItsRecordBeforeItsFiles) {
    std::filesystem::create_directories(profiles_folder());
    AppConfig start = default_config();
    auto id = create_profile(start, "Doomed");
    ASSERT_TRUE(id.ok()) << id.error().full();
    // Kept from the start, because the record that holds the path is gone by the time the folder
    // is checked at the end.
    const std::filesystem::path folder = start.find_profile(*id)->path;
    write_text(folder / "BepInEx/plugins/Me-Mod/mod.dll", "mod");
    ASSERT_TRUE(save_config(start).ok());
    state = new_app_state(load_or_recover_config());

    // The record cannot be saved: the files stay, and so does the record.
    const std::string newer = R"({"version": 3})";
    write_text(config_file_path(), newer);
    // Refused before a job is started: the record is saved first, within this call, and the
    // deletion of files depends on that save.
    EXPECT_FALSE(start_op_profile_delete(jobs, "Delete", state, pages.profiles, *id));
    EXPECT_TRUE(state.error);
    EXPECT_TRUE(std::filesystem::exists(folder / "BepInEx/plugins/Me-Mod/mod.dll"));
    EXPECT_TRUE(state.config.find_profile(*id));
    EXPECT_EQ(read_text(config_file_path()), newer);

    // config.json busy: the same, and the error does not promise that a later
    // save removes the record; a later save leaves it listed and the error shown.
    ASSERT_TRUE(save_config(start).ok());
    {
        // The scope ends the lock before the later save, which has to succeed.
        vorda::testing::ConfigFileStateGuard lock;
        lock.apply(vorda::testing::ConfigFileState::Locked);
        EXPECT_FALSE(start_op_profile_delete(jobs, "Delete", state, pages.profiles, *id));
    }
    EXPECT_EQ(state.error, std::optional<std::string>("Failed to save settings: config.json is busy: another vorda program "
                                                      "is changing it; nothing was changed, try again in a moment"));
    EXPECT_TRUE(std::filesystem::exists(folder / "BepInEx/plugins/Me-Mod/mod.dll"));
    state.config.settings.zoom = 2.0f;
    ASSERT_TRUE(try_save_settings(state));
    // The later save writes only the zoom change. If the window had already dropped the record
    // from its copy, this save would remove it from the file while the folder stayed.
    EXPECT_TRUE(load_or_recover_config().find_profile(*id));
    EXPECT_TRUE(state.error) << "what was not done stays said";

    // Saved: by the time the files are deleted, config.json no longer lists it.
    ASSERT_TRUE(save_config(start).ok());
    // Starts as true, so the check below also fails if the starter is not called at all.
    bool listed_at_deletion = true;
    jobs.start_thread = [&](const std::string&, ThreadBody body) -> Status {
        // Looks at the file at the last moment before the job body deletes anything, which is what
        // proves the order. Deleting first could leave a record that points at a missing folder if
        // the save then failed.
        listed_at_deletion = load_or_recover_config().find_profile(*id) != nullptr;
        body();
        return {};
    };
    ASSERT_TRUE(start_op_profile_delete(jobs, "Delete", state, pages.profiles, *id));
    poll();
    EXPECT_FALSE(listed_at_deletion);
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The window's own copy has lost the record as well, so a later save has nothing to bring
    // back.
    EXPECT_FALSE(state.config.find_profile(*id));
    EXPECT_EQ(state.status, std::optional<std::string>("“Doomed” deleted, together with its files."));
}
