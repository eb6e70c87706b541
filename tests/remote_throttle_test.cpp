#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/clock.hpp"
#include "remote/throttle.hpp"

using namespace vorda;

namespace {

// A fake monotonic clock; sleeping advances it and records the wait.
struct FakeClock {
    std::mutex m;
    uint64_t now = 1'000'000'000;
    std::vector<uint64_t> sleeps;

    void install() {
        set_clock_seam_for_testing({
            .monotonic_now = [this] { std::lock_guard<std::mutex> l(m); return MonotonicTime(std::chrono::nanoseconds(now)); },
            .sleep = [this](std::chrono::nanoseconds ns) { std::lock_guard<std::mutex> l(m); sleeps.push_back(ns.count()); },
        });
    }
    void advance(uint64_t ns) { std::lock_guard<std::mutex> l(m); now += ns; }
};

class Throttle : public ::testing::Test {
protected:
    void SetUp() override { clock.install(); }
    void TearDown() override {
        set_download_limit(0);
        set_clock_seam_for_testing({});
    }
    FakeClock clock;
};

}  // namespace

TEST_F(Throttle, UnlimitedNeverSleeps) {
    set_download_limit(0);
    for (int i = 0; i < 100; ++i) throttle_download(1 << 20);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(Throttle, FullBucketThenDebt) {
    set_download_limit(1048576);
    throttle_download(1048576);
    EXPECT_TRUE(clock.sleeps.empty());
    throttle_download(65536);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], 62'500'000u);
    // The debt stays: after 62.5 ms the allowance is back at zero, and the next chunk waits again.
    clock.advance(62'500'000);
    throttle_download(1024);
    ASSERT_EQ(clock.sleeps.size(), 2u);
    EXPECT_NEAR(static_cast<double>(clock.sleeps[1]), 976'562.5, 1.0);
}

TEST_F(Throttle, TwoThreadsQueueBehindEachOther) {
    set_download_limit(1048576);
    std::thread a([] { throttle_download(1048576); });
    std::thread b([] { throttle_download(1048576); });
    a.join();
    b.join();
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], 1'000'000'000u);
}

TEST_F(Throttle, LongPauseRefillsAtMostOneSecond) {
    set_download_limit(1000);
    throttle_download(1000);
    clock.advance(10'000'000'000ull);
    throttle_download(1000);
    EXPECT_TRUE(clock.sleeps.empty());
    throttle_download(500);
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], 500'000'000u);
}

TEST_F(Throttle, NewLimitForgetsDebt) {
    set_download_limit(1000);
    throttle_download(100000);  // deep debt
    ASSERT_EQ(clock.sleeps.size(), 1u);
    set_download_limit(2000);
    throttle_download(2000);
    EXPECT_EQ(clock.sleeps.size(), 1u);
    // A clock that runs backwards refills nothing.
    clock.advance(0);
    {
        std::lock_guard<std::mutex> l(clock.m);
        clock.now -= 500'000'000;
    }
    throttle_download(1000);
    ASSERT_EQ(clock.sleeps.size(), 2u);
    EXPECT_EQ(clock.sleeps[1], 500'000'000u);
}

TEST(ThrottleReal, ShortRealSleep) {
    set_clock_seam_for_testing({});
    set_download_limit(1 << 20);
    auto start = std::chrono::steady_clock::now();
    throttle_download(1 << 20);
    throttle_download(10486);  // about 10 ms of debt
    auto took = std::chrono::steady_clock::now() - start;
    set_download_limit(0);
    EXPECT_GE(took, std::chrono::milliseconds(9));
    // The exact debt is checked with the fake clock; this only shows a real
    // sleep happens and ends, with room for a loaded machine waking late.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ThrottleKib, Saturates) {
    EXPECT_EQ(kib_to_bytes_per_second(0), 0u);
    EXPECT_EQ(kib_to_bytes_per_second(512), 524288u);
    EXPECT_EQ(kib_to_bytes_per_second(std::numeric_limits<uint64_t>::max() / 512), std::numeric_limits<uint64_t>::max());
}
