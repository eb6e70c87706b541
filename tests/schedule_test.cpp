/*
 * Tests scheduled publishing, from the typed time to the moment one program takes the request.
 * Text is parsed in a pinned time zone, requests go into schedule.json under a temporary home, and
 * a claim moves a due request from there into schedule-claims.json. The later tests fork children
 * and start threads that share this home, since a claim has to hold across both. Children report
 * through files or a pipe, because memory is not shared after a fork, and they leave by _exit or a
 * kill so that no test cleanup runs in them.
 */
#include "schedule/schedule.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;

// Runs a test in a fixed time zone.
class ZoneScope {
public:
    // env_ is initialised before the body runs, so tzset already reads the new TZ. The C library
    // caches the zone, and without this call some time functions could go on using the previous
    // one.
    explicit ZoneScope(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
    ~ZoneScope() { ::tzset(); }

private:
    ScopedEnv env_;
};

// The offset comes from the zone in force at the moment of the call, so a ZoneScope has to exist
// first.
LocalDateTime at(int64_t unix_seconds) { return to_local(unix_seconds, 0); }

// 2026-11-06 18:00 in Budapest (a Friday, +01:00).
constexpr int64_t kFriday1800 = 1793984400;

// googletest builds a new fixture for each test, so every test starts with its own home and
// without requests from another.
class ScheduleTest : public ::testing::Test {
protected:
    TempHome home;
    ZoneScope zone{"Europe/Budapest"};
};

TEST_F(ScheduleTest, AcceptsTheThreeFormsAndRefusesOthers) {
    // A day before the wanted time, so the accepted texts are still to come.
    LocalDateTime now = at(kFriday1800 - 86400);
    for (const char* text : {"2026-11-06 18:00", "2026.11.06 18:00", "2026.11.06. 18:00", "  2026-11-06 18:00\n"}) {
        auto r = parse_schedule_time(text, now);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().full();
        EXPECT_EQ(r->unix_seconds, kFriday1800) << text;
        EXPECT_EQ(r->offset_seconds, 3600) << text;
    }
    // The same message covers a T separator, a missing date, month 13, 30 February, hour 24 and
    // empty text. 2026-02-30 must not roll over to 2 March, as mktime would do with it.
    for (const char* text : {"2026-11-06T18:00", "18:00", "2026-13-06 18:00", "2026-02-30 10:00", "2026-11-06 24:00", ""}) {
        auto r = parse_schedule_time(text, now);
        ASSERT_FALSE(r.ok()) << text;
        std::string trimmed = text;
        EXPECT_EQ(r.error().message(), "Not a date and time: “" + trimmed + "” (use YYYY-MM-DD HH:MM)") << text;
        EXPECT_NE(r.error().cause(), nullptr) << text;
    }
}

TEST_F(ScheduleTest, RefusesPastTimesAndClockChangeGaps) {
    auto equal = parse_schedule_time("2026-11-06 18:00", at(kFriday1800));
    ASSERT_FALSE(equal.ok());
    EXPECT_EQ(equal.error().full(), "That time has already passed.");
    // Now equal to the wanted time counts as passed, but here it is one nanosecond earlier, so now
    // must not be rounded up to a whole second.
    EXPECT_TRUE(parse_schedule_time("2026-11-06 18:00", LocalDateTime{kFriday1800 - 1, 999999999, 3600}).ok());

    // 2026-03-29: Budapest skips 02:00-03:00.
    auto gap = parse_schedule_time("2026-03-29 02:30", at(kFriday1800 - 365 * 86400));
    // The clock goes from 01:59 straight to 03:00 that night, so 02:30 belongs to no instant. It
    // is refused, not moved to a neighbouring hour.
    ASSERT_FALSE(gap.ok());
    EXPECT_EQ(gap.error().full(), "This local time does not exist (clock change)");
    // 2026-10-25: 02:30 happens twice; the earlier (summer time) instant counts.
    auto twice = parse_schedule_time("2026-10-25 02:30", at(kFriday1800 - 30 * 86400));
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->unix_seconds, 1792888200);
}

// A local time the clock shows twice is the first of its instants still to
// come; a skipped one, and one whose every instant has gone by, are refused.
TEST(ScheduleTimeZones, RepeatedHourTakesTheFirstInstantStillToCome) {
    // The field now is in unix seconds, like want. The field error is read only when want is 0, so
    // the other rows leave it null.
    struct Case {
        const char* zone;
        const char* text;
        int64_t now;
        int64_t want;  // 0: refused with `error`
        const char* error;
    };
    constexpr const char* kPassed = "That time has already passed.";
    constexpr const char* kGap = "This local time does not exist (clock change)";
    // New York, 2026-11-01 01:30: EDT at 05:30Z, then EST at 06:30Z.
    constexpr int64_t kNyEdt = 1793511000, kNyEst = 1793514600;
    // Budapest, 2026-10-25 02:30: CEST at 00:30Z, then CET at 01:30Z.
    constexpr int64_t kBudSummer = 1792888200, kBudWinter = 1792891800;
    // Kathmandu keeps +05:45 all year: 2026-11-01 01:30 is 2026-10-31 19:45Z.
    constexpr int64_t kKtm = 1793475900;
    // The New York rows walk now across both instants of 01:30. One second before the first gives
    // the first; at the first itself, or 1800 s after it, gives the second, 3600 s later; at the
    // second nothing is left. In both gap rows now lies in April, after the skipped March night,
    // so the gap message has to win over the one for a past time. Kathmandu covers an offset that
    // is not a whole number of hours.
    const Case cases[] = {
        {"America/New_York", "2026-11-01 01:30", kNyEdt - 86400, kNyEdt, nullptr},
        {"America/New_York", "2026-11-01 01:30", kNyEdt - 1, kNyEdt, nullptr},
        {"America/New_York", "2026-11-01 01:30", kNyEdt, kNyEst, nullptr},
        {"America/New_York", "2026-11-01 01:30", kNyEdt + 1800, kNyEst, nullptr},
        {"America/New_York", "2026-11-01 01:30", kNyEst, 0, kPassed},
        {"America/New_York", "2026-03-08 02:30", kNyEdt - 200 * 86400, 0, kGap},
        {"Europe/Budapest", "2026-10-25 02:30", kBudSummer - 3600, kBudSummer, nullptr},
        {"Europe/Budapest", "2026-10-25 02:30", kBudSummer + 60, kBudWinter, nullptr},
        {"Europe/Budapest", "2026-10-25 02:30", kBudWinter + 60, 0, kPassed},
        {"Europe/Budapest", "2026-03-29 02:30", kBudSummer - 200 * 86400, 0, kGap},
        {"Asia/Kathmandu", "2026-11-01 01:30", kKtm - 1, kKtm, nullptr},
        {"Asia/Kathmandu", "2026-11-01 01:30", kKtm, 0, kPassed},
    };
    for (const Case& c : cases) {
        // Built inside the loop, so the row's zone is set before at() and the parser run and stays
        // set for the checks below.
        ZoneScope zone(c.zone);
        auto r = parse_schedule_time(c.text, at(c.now));
        std::string label = fmt::format("{} {} now={}", c.zone, c.text, c.now);
        if (c.want == 0) {
            // A wrong row is recorded and skipped with continue, where an ASSERT would end the
            // test and hide the rows after it.
            if (r.ok()) {
                ADD_FAILURE() << label << " gave " << r->unix_seconds;
                continue;
            }
            EXPECT_EQ(r.error().full(), c.error) << label;
            continue;
        }
        if (!r.ok()) {
            ADD_FAILURE() << label << ": " << r.error().full();
            continue;
        }
        EXPECT_EQ(r->unix_seconds, c.want) << label;
        // The offset has to belong to the chosen instant: for the repeated New York hour it is
        // -14400 at the first and -18000 at the second. Formatted back, both give the typed text.
        EXPECT_EQ(r->offset_seconds, to_local(c.want, 0).offset_seconds) << label;
        EXPECT_EQ(format_local(*r, "%Y-%m-%d %H:%M"), std::string(c.text).substr(0, 16)) << label;
    }
}

TEST_F(ScheduleTest, SuggestsTheNextFridayEvening) {
    // The calls are made one minute before Friday 18:00, exactly then, and on Monday 2 November.
    // At 18:00 sharp the next week is offered, in step with the parser, which refuses a time equal
    // to now.
    EXPECT_EQ(suggest_schedule_time(at(kFriday1800 - 60)), "2026-11-06 18:00");
    EXPECT_EQ(suggest_schedule_time(at(kFriday1800)), "2026-11-13 18:00");
    EXPECT_EQ(suggest_schedule_time(at(kFriday1800 - 4 * 86400)), "2026-11-06 18:00");
}

TEST(ScheduleSuggestion, SkipsAFridayWhoseEveningDoesNotExist) {
    // Summer time starting on the last Friday of March at 18:00.
    ZoneScope zone("XST-1XDT,M3.5.5/18,M10.5.0/3");
    // Thursday 26 March 2026 at noon; tm_year counts from 1900 and tm_mon from 0. The next day the
    // clock jumps from 18:00 to 19:00, so the suggestion has to move on a week to 3 April. mktime
    // depends on the zone set above, and a tm_isdst of -1 lets it work out summer time itself.
    std::tm thursday{};
    thursday.tm_year = 2026 - 1900;
    thursday.tm_mon = 2;
    thursday.tm_mday = 26;
    thursday.tm_hour = 12;
    thursday.tm_isdst = -1;
    EXPECT_EQ(suggest_schedule_time(at(std::mktime(&thursday))), "2026-04-03 18:00");
}

TEST_F(ScheduleTest, StoresClearsAndFindsDueRequests) {
    // These fall due at 17:00Z for bbbbbbbb and 17:30Z for aaaaaaaa. The text in cccccccc is no
    // time at all, and storing it still succeeds.
    ASSERT_TRUE(set_scheduled_publish("bbbbbbbb", Scheduled{"2026-11-06T18:00:00+01:00", "Friday"}).ok());
    ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", Scheduled{"2026-11-06T17:30:00Z", ""}).ok());
    ASSERT_TRUE(set_scheduled_publish("cccccccc", Scheduled{"next friday", "x"}).ok());
    EXPECT_EQ(scheduled_publish_for("bbbbbbbb"), (Scheduled{"2026-11-06T18:00:00+01:00", "Friday"}));
    EXPECT_EQ(scheduled_publish_for("dddddddd"), std::nullopt);

    auto due = load_scheduled_publishes(at(kFriday1800));
    // The exact second counts as due: 18:00+01:00 is kFriday1800 itself. An hour later aaaaaaaa is
    // listed first, although it was stored later and falls due later, so the order follows the id.
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, "bbbbbbbb");
    due = load_scheduled_publishes(at(kFriday1800 + 3600));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].first, "aaaaaaaa");
    // Unreadable times are never due and stay in the file.
    EXPECT_TRUE(scheduled_publish_for("cccccccc").has_value());

    fs::path file = home.config() / "schedule.json";
    // perms::all includes the set-id and sticky bits, so a stray one of those fails the check too.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0644));
    std::string text = read_text(file);
    // Pins the two-space indent and that an empty message is written out, not left away.
    EXPECT_NE(text.find("\n  \"aaaaaaaa\": {\n    \"at\": \"2026-11-06T17:30:00Z\",\n    \"message\": \"\"\n  }"),
              std::string::npos)
        << text;

    ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", std::nullopt).ok());
    // Clearing an id that was never stored succeeds, so a caller need not look first.
    ASSERT_TRUE(set_scheduled_publish("zzzzzzzz", std::nullopt).ok());
    EXPECT_EQ(scheduled_publish_for("aaaaaaaa"), std::nullopt);
    EXPECT_TRUE(scheduled_publish_for("bbbbbbbb").has_value());
}

TEST_F(ScheduleTest, UnreadableFileCountsAsEmptyAndIsKeptAsideBeforeAWrite) {
    fs::path file = home.config() / "schedule.json";
    // Well-formed JSON, but the entry has no "at", and one such entry makes the whole file
    // unreadable.
    const std::string broken = "{\"aaaaaaaa\": {\"message\": \"no time\"}}";
    write_text(file, broken);
    EXPECT_TRUE(load_scheduled_publishes(at(kFriday1800)).empty());
    EXPECT_EQ(scheduled_publish_for("aaaaaaaa"), std::nullopt);
    EXPECT_EQ(read_text(file), broken);

    ASSERT_TRUE(set_scheduled_publish("bbbbbbbb", Scheduled{"2026-11-06T18:00:00+01:00", ""}).ok());
    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(home.config()))
        if (e.path().filename().string().starts_with("schedule.json.broken-")) aside.push_back(e.path());
    // One file set aside, holding the old bytes unchanged. Its name carries a suffix after
    // "broken-", so only the beginning is compared.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), broken);
    EXPECT_TRUE(scheduled_publish_for("bbbbbbbb").has_value());
}

TEST_F(ScheduleTest, ClaimTakesADueRequestOnceAndLeavesTheOthers) {
    ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", Scheduled{"2026-11-06T18:00:00+01:00", "Friday"}).ok());
    ASSERT_TRUE(set_scheduled_publish("bbbbbbbb", Scheduled{"2026-11-07T18:00:00+01:00", "Saturday"}).ok());
    // Not yet due: nothing is taken, nothing written.
    auto early = claim_scheduled_publish("aaaaaaaa", at(kFriday1800 - 1));
    ASSERT_TRUE(early.ok()) << early.error().full();
    // Nothing to take is a success with an empty value. A caller has to look at both: ok() for
    // whether the files could be handled, then the optional for whether it may publish.
    EXPECT_EQ(*early, std::nullopt);
    EXPECT_TRUE(scheduled_publish_for("aaaaaaaa").has_value());

    auto first = claim_scheduled_publish("aaaaaaaa", at(kFriday1800));
    ASSERT_TRUE(first.ok()) << first.error().full();
    EXPECT_EQ(*first, (Scheduled{"2026-11-06T18:00:00+01:00", "Friday"}));
    // The first claim took the entry out of schedule.json, so a second one at the same time finds
    // nothing, even in the same process.
    auto second = claim_scheduled_publish("aaaaaaaa", at(kFriday1800));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, std::nullopt);
    EXPECT_EQ(scheduled_publish_for("aaaaaaaa"), std::nullopt);
    EXPECT_EQ(scheduled_publish_for("bbbbbbbb"), (Scheduled{"2026-11-07T18:00:00+01:00", "Saturday"}));
    auto missing = claim_scheduled_publish("zzzzzzzz", at(kFriday1800));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, std::nullopt);

    // A file that cannot be changed: the request is not claimed and stays.
    fs::path file = home.config() / "schedule.json";
    fs::path lock = home.config() / "schedule.lock";
    // A folder with something in it takes the place of the lock file, so it can neither be opened
    // for writing nor cleared by a plain unlink or rmdir. Now is Saturday 18:00, when bbbbbbbb is
    // due, which leaves the lock as the only reason to fail.
    fs::remove(lock);
    fs::create_directories(lock / "in-the-way");
    auto blocked = claim_scheduled_publish("bbbbbbbb", at(kFriday1800 + 86400));
    EXPECT_FALSE(blocked.ok());
    EXPECT_EQ(scheduled_publish_for("bbbbbbbb"), (Scheduled{"2026-11-07T18:00:00+01:00", "Saturday"}));
    EXPECT_NE(read_text(file).find("bbbbbbbb"), std::string::npos);
}

// The desktop's timer and `vorda-cli schedule run` look at the same due
// request at once: threads of one program and separate processes both race
// for it, and exactly one of all of them runs it.
TEST_F(ScheduleTest, ClaimRacedByThreadsAndProcessesRunsOnce) {
    for (int round = 0; round < 5; ++round) {
        // The round before took this request, so it has to be stored anew.
        ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", Scheduled{"2026-11-06T18:00:00+01:00", "Friday"}).ok());
        ASSERT_TRUE(set_scheduled_publish("cccccccc", Scheduled{"2026-11-06T19:00:00+01:00", "later"}).ok());
        fs::path winners = home.root() / fmt::format("winners-{}", round);
        fs::create_directories(winners);

        constexpr int kProcesses = 4, kThreads = 4;
        std::vector<pid_t> children;
        // The children are forked before this round's threads start. A fork copies only the
        // calling thread, so a mutex held by another one would stay locked in the child for ever.
        for (int p = 0; p < kProcesses; ++p) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto got = claim_scheduled_publish("aaaaaaaa", at(kFriday1800));
                // Losing the race is normal and ends with 0 as well. Only a claim that failed ends
                // with 3, which the parent reports.
                if (got.ok() && *got) write_text(winners / fmt::format("process-{}", p), (*got)->message);
                ::_exit(got.ok() ? 0 : 3);
            }
            children.push_back(pid);
        }
        std::atomic<int> thread_wins{0}, thread_errors{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                auto got = claim_scheduled_publish("aaaaaaaa", at(kFriday1800));
                if (!got.ok()) ++thread_errors;
                else if (*got) ++thread_wins;
            });
        for (auto& t : threads) t.join();
        // All children have to be gone before the winners are counted, or a file could be missed
        // or read half written.
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        int process_wins = 0;
        for (auto& e : fs::directory_iterator(winners)) {
            ++process_wins;
            EXPECT_EQ(read_text(e.path()), "Friday");
        }
        EXPECT_EQ(thread_errors.load(), 0);
        EXPECT_EQ(thread_wins.load() + process_wins, 1) << "round " << round;
        // The request that was not due is still there.
        EXPECT_EQ(scheduled_publish_for("cccccccc"), (Scheduled{"2026-11-06T19:00:00+01:00", "later"}));
        EXPECT_EQ(scheduled_publish_for("aaaaaaaa"), std::nullopt);
    }
}

// A process that claims the due request, says so on a pipe, and then waits
// to be killed, as a publish under way would.
class Claimer {
public:
    // The parent waits in read until the child has tried its claim, so claimed() is settled once
    // the constructor returns. It closes its own write end first: if the child dies early, read
    // then returns 0 and claimed_ stays false, where an open write end would leave the parent
    // waiting for ever.
    explicit Claimer(int64_t now) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            auto got = claim_scheduled_publish("aaaaaaaa", at(now));
            char c = got.ok() && *got ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            // The child never leaves the constructor, so it runs no test code and stays alive as
            // the holder of the claim.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        claimed_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~Claimer() { kill(); }
    bool claimed() const { return claimed_; }
    void kill() {
        // For kill(2), -1 means every process the caller may signal and 0 its own process group,
        // so neither may reach the call below. The waitpid after it matters too: a killed child
        // that is not reaped stays a zombie whose pid still exists.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The destructor calls kill() again, and by then the old pid may belong to another
        // process.
        pid_ = 0;
    }

private:
    // Above 0 while a child has to be stopped, -1 if none was started, 0 once it is reaped.
    pid_t pid_ = -1;
    bool claimed_ = false;
};

// Returns void because ASSERT_NE needs that. The assertion catches a pattern that no longer fits
// the file; without it the case would run on an unchanged claim.
void replace_in(const fs::path& file, const std::string& pattern, const std::string& with) {
    std::string text = read_text(file);
    std::string changed = std::regex_replace(text, std::regex(pattern), with);
    ASSERT_NE(changed, text) << pattern;
    write_text(file, changed);
}

// A program that claimed a due request and then stopped outright (killed,
// a crash, a power cut) leaves the claim behind: the next look for due
// requests puts it back, unless its holder may still be publishing.
TEST_F(ScheduleTest, ClaimOfAStoppedProgramGoesBackOnce) {
    const Scheduled friday{"2026-11-06T18:00:00+01:00", "Friday"};
    const fs::path claims = home.config() / "schedule-claims.json";
    struct Case {
        const char* name;
        std::function<void(Claimer&)> change;
        bool due_again;
    };
    // Only the first row stops the holder. In the others the claimer lives on, so the claims file
    // decides: a start that does not fit the process at that pid, or another boot, means the
    // holder is gone. Without a holder in the file its age decides: fresh, the claim is kept; 25
    // hours old, it goes back.
    const std::vector<Case> cases = {
        {"killed", [](Claimer& c) { c.kill(); }, true},
        {"still running", [](Claimer&) {}, false},
        {"pid reused by a later process", [&](Claimer&) { replace_in(claims, R"("start": *[0-9]+)", R"("start": 1)"); },
         true},
        {"another boot", [&](Claimer&) {
             replace_in(claims, R"("boot": *"[^"]*")", R"("boot": "00000000-0000-0000-0000-000000000000")");
         }, true},
        {"no holder, of the build before", [&](Claimer&) {
             write_text(claims, schedule_json({{"aaaaaaaa", friday}}));
         }, false},
        {"no holder, a day and more ago", [&](Claimer&) {
             write_text(claims, schedule_json({{"aaaaaaaa", friday}}));
             // Has to follow the write, which sets the file's time to now.
             fs::last_write_time(claims, fs::file_time_type::clock::now() - std::chrono::hours(25));
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows that keep the claim leave it in this file, so each row starts by removing it. In
        // the first row there is no file yet, which fs::remove does not treat as an error.
        fs::remove(claims);
        ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", friday).ok());
        Claimer claimer(kFriday1800);
        ASSERT_TRUE(claimer.claimed());
        ASSERT_EQ(scheduled_publish_for("aaaaaaaa"), std::nullopt);
        c.change(claimer);

        auto due = load_scheduled_publishes(at(kFriday1800));
        if (c.due_again) {
            ASSERT_EQ(due.size(), 1u);
            EXPECT_EQ(due[0], (std::pair<std::string, Scheduled>{"aaaaaaaa", friday}));
            // Putting back moves the entry. A copy left among the claims could bring the request
            // back after it was published.
            EXPECT_EQ(read_text(claims).find("aaaaaaaa"), std::string::npos);
        } else {
            EXPECT_TRUE(due.empty());
            EXPECT_NE(read_text(claims).find("aaaaaaaa"), std::string::npos);
        }
        // Looking again changes nothing.
        EXPECT_EQ(load_scheduled_publishes(at(kFriday1800)).size(), due.size());
        ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", std::nullopt).ok());
    }

    // The owner scheduled it anew meanwhile in a program that knows no claims:
    // the new request stands and the old claim is gone.
    ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", friday).ok());
    Claimer claimer(kFriday1800);
    ASSERT_TRUE(claimer.claimed());
    claimer.kill();
    const Scheduled saturday{"2026-11-07T18:00:00+01:00", "Saturday"};
    // Written directly, past set_scheduled_publish, so the claim is not touched: the schedule
    // holds Saturday while the claims still hold Friday for the same id.
    write_text(home.config() / "schedule.json", schedule_json({{"aaaaaaaa", saturday}}));
    auto back = put_back_abandoned_scheduled_claims();
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_TRUE(back->empty());
    EXPECT_EQ(scheduled_publish_for("aaaaaaaa"), saturday);
    EXPECT_EQ(read_text(claims).find("aaaaaaaa"), std::string::npos);
}

// The desktop and cron both find the killed program's claim at once: it goes
// back once and exactly one of them takes it.
TEST_F(ScheduleTest, ClaimOfAStoppedProgramIsTakenByOneOfTheRacers) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", Scheduled{"2026-11-06T18:00:00+01:00", "Friday"}).ok());
        {
            // Leaving the block runs the destructor, which kills and reaps the child, so the claim
            // has no living holder before the racers start.
            Claimer dead(kFriday1800);
            ASSERT_TRUE(dead.claimed());
        }
        fs::path winners = home.root() / fmt::format("stopped-winners-{}", round);
        fs::create_directories(winners);
        std::vector<pid_t> children;
        for (int p = 0; p < 4; ++p) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The load is what puts the dead program's claim back, so several children may try
                // that at once. A child that finds nothing due has lost and ends with 0.
                for (const auto& [id, entry] : load_scheduled_publishes(at(kFriday1800))) {
                    auto got = claim_scheduled_publish(id, at(kFriday1800));
                    if (!got.ok()) ::_exit(3);
                    // Another child may take the request between the load and this claim, so being
                    // listed as due is no permission to publish.
                    if (!*got) continue;
                    // The claim has to be dropped before the child exits. Left behind, it would
                    // look like that of a stopped program, and a slower racer could put it back
                    // and win a second time.
                    write_text(winners / fmt::format("process-{}", p), (*got)->message);
                    // Published: the claim is given up, as a run that ends does.
                    drop_scheduled_claim(id, **got);
                }
                ::_exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        int wins = 0;
        for (auto& e : fs::directory_iterator(winners)) {
            ++wins;
            EXPECT_EQ(read_text(e.path()), "Friday");
        }
        EXPECT_EQ(wins, 1) << "round " << round;
        EXPECT_EQ(scheduled_publish_for("aaaaaaaa"), std::nullopt);
    }
}

TEST_F(ScheduleTest, TextThatIsNotUtf8IsRefusedAndTheFileStillReads) {
    ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", Scheduled{"2026-11-06T18:00:00+01:00", "fine"}).ok());
    fs::path file = home.config() / "schedule.json";
    std::string before = read_text(file);
    // The byte 0xff occurs in no UTF-8 text. The error names the id and the field, and the file
    // must keep its old bytes.
    auto refused = set_scheduled_publish("bbbbbbbb", Scheduled{"2026-11-06T18:00:00+01:00", "bad\xff"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(), "Not valid UTF-8: bbbbbbbb.message");
    EXPECT_EQ(read_text(file), before);
    EXPECT_TRUE(parse_schedule_json(read_text(file)).has_value());
}

// Repeated keys are refused among the ids as well as inside an entry, where many JSON readers
// would quietly keep one. "at" must be a string, though it need not be a readable time; a missing
// message reads as empty. One bad entry refuses the whole text instead of shortening the list.
TEST(ScheduleJson, ReadsStrictly) {
    EXPECT_TRUE(parse_schedule_json("{}").has_value());
    auto one = parse_schedule_json("{\"a\": {\"at\": \"x\"}}");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*one)[0].second.message, "");
    EXPECT_FALSE(parse_schedule_json("{\"a\": {\"message\": \"m\"}}").has_value());
    EXPECT_FALSE(parse_schedule_json("{\"a\": {\"at\": \"x\", \"at\": \"y\"}}").has_value());
    EXPECT_FALSE(parse_schedule_json("{\"a\": {\"at\": \"x\"}, \"a\": {\"at\": \"y\"}}").has_value());
    EXPECT_FALSE(parse_schedule_json("[]").has_value());
    EXPECT_FALSE(parse_schedule_json("{\"a\": {\"at\": 5}}").has_value());
}

}  // namespace
}  // namespace vorda
