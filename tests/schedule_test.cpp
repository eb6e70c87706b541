#include "schedule/schedule.hpp"

#include <gtest/gtest.h>

#include <ctime>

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
    explicit ZoneScope(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
    ~ZoneScope() { ::tzset(); }

private:
    ScopedEnv env_;
};

LocalDateTime at(int64_t unix_seconds) { return to_local(unix_seconds, 0); }

// 2026-11-06 18:00 in Budapest (a Friday, +01:00).
constexpr int64_t kFriday1800 = 1793984400;

class ScheduleTest : public ::testing::Test {
protected:
    TempHome home;
    ZoneScope zone{"Europe/Budapest"};
};

TEST_F(ScheduleTest, AcceptsTheThreeFormsAndRefusesOthers) {
    LocalDateTime now = at(kFriday1800 - 86400);
    for (const char* text : {"2026-11-06 18:00", "2026.11.06 18:00", "2026.11.06. 18:00", "  2026-11-06 18:00\n"}) {
        auto r = parse_schedule_time(text, now);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().full();
        EXPECT_EQ(r->unix_seconds, kFriday1800) << text;
        EXPECT_EQ(r->offset_seconds, 3600) << text;
    }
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
    EXPECT_TRUE(parse_schedule_time("2026-11-06 18:00", LocalDateTime{kFriday1800 - 1, 999999999, 3600}).ok());

    // 2026-03-29: Budapest skips 02:00-03:00.
    auto gap = parse_schedule_time("2026-03-29 02:30", at(kFriday1800 - 365 * 86400));
    ASSERT_FALSE(gap.ok());
    EXPECT_EQ(gap.error().full(), "This local time does not exist (clock change)");
    // 2026-10-25: 02:30 happens twice; the earlier (summer time) instant counts.
    auto twice = parse_schedule_time("2026-10-25 02:30", at(kFriday1800 - 30 * 86400));
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->unix_seconds, 1792888200);
}

TEST_F(ScheduleTest, SuggestsTheNextFridayEvening) {
    EXPECT_EQ(suggest_schedule_time(at(kFriday1800 - 60)), "2026-11-06 18:00");
    EXPECT_EQ(suggest_schedule_time(at(kFriday1800)), "2026-11-13 18:00");
    EXPECT_EQ(suggest_schedule_time(at(kFriday1800 - 4 * 86400)), "2026-11-06 18:00");
}

TEST(ScheduleSuggestion, SkipsAFridayWhoseEveningDoesNotExist) {
    // Summer time starting on the last Friday of March at 18:00.
    ZoneScope zone("XST-1XDT,M3.5.5/18,M10.5.0/3");
    std::tm thursday{};
    thursday.tm_year = 2026 - 1900;
    thursday.tm_mon = 2;
    thursday.tm_mday = 26;
    thursday.tm_hour = 12;
    thursday.tm_isdst = -1;
    EXPECT_EQ(suggest_schedule_time(at(std::mktime(&thursday))), "2026-04-03 18:00");
}

TEST_F(ScheduleTest, StoresClearsAndFindsDueRequests) {
    ASSERT_TRUE(set_scheduled_publish("bbbbbbbb", Scheduled{"2026-11-06T18:00:00+01:00", "Friday"}).ok());
    ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", Scheduled{"2026-11-06T17:30:00Z", ""}).ok());
    ASSERT_TRUE(set_scheduled_publish("cccccccc", Scheduled{"next friday", "x"}).ok());
    EXPECT_EQ(scheduled_publish_for("bbbbbbbb"), (Scheduled{"2026-11-06T18:00:00+01:00", "Friday"}));
    EXPECT_EQ(scheduled_publish_for("dddddddd"), std::nullopt);

    auto due = load_scheduled_publishes(at(kFriday1800));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, "bbbbbbbb");
    due = load_scheduled_publishes(at(kFriday1800 + 3600));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].first, "aaaaaaaa");
    // Unreadable times are never due and stay in the file.
    EXPECT_TRUE(scheduled_publish_for("cccccccc").has_value());

    fs::path file = home.config() / "schedule.json";
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0644));
    std::string text = read_text(file);
    EXPECT_NE(text.find("\n  \"aaaaaaaa\": {\n    \"at\": \"2026-11-06T17:30:00Z\",\n    \"message\": \"\"\n  }"),
              std::string::npos)
        << text;

    ASSERT_TRUE(set_scheduled_publish("aaaaaaaa", std::nullopt).ok());
    ASSERT_TRUE(set_scheduled_publish("zzzzzzzz", std::nullopt).ok());
    EXPECT_EQ(scheduled_publish_for("aaaaaaaa"), std::nullopt);
    EXPECT_TRUE(scheduled_publish_for("bbbbbbbb").has_value());
}

TEST_F(ScheduleTest, UnreadableFileCountsAsEmptyAndIsKeptAsideBeforeAWrite) {
    fs::path file = home.config() / "schedule.json";
    const std::string broken = "{\"aaaaaaaa\": {\"message\": \"no time\"}}";
    write_text(file, broken);
    EXPECT_TRUE(load_scheduled_publishes(at(kFriday1800)).empty());
    EXPECT_EQ(scheduled_publish_for("aaaaaaaa"), std::nullopt);
    EXPECT_EQ(read_text(file), broken);

    ASSERT_TRUE(set_scheduled_publish("bbbbbbbb", Scheduled{"2026-11-06T18:00:00+01:00", ""}).ok());
    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(home.config()))
        if (e.path().filename().string().starts_with("schedule.json.broken-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), broken);
    EXPECT_TRUE(scheduled_publish_for("bbbbbbbb").has_value());
}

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
