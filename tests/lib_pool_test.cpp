#include "lib/pool.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace vorda {
namespace {

TEST(WorkerPool, EmptyRunSucceedsUnlessAlreadyCancelled) {
    auto cancel = make_cancel_flag();
    int calls = 0;
    EXPECT_TRUE(run_worker_pool(0, 8, cancel, [&](size_t) { ++calls; return Status(); }).ok());
    cancel->store(true);
    auto st = run_worker_pool(0, 8, cancel, [&](size_t) { ++calls; return Status(); });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "Cancelled");
    EXPECT_EQ(calls, 0);
}

TEST(WorkerPool, HandlesEveryItemOnTheGivenThreads) {
    std::mutex m;
    std::set<size_t> seen;
    std::set<std::thread::id> threads;
    auto st = run_worker_pool(500, 8, make_cancel_flag(), [&](size_t i) {
        std::lock_guard<std::mutex> lock(m);
        seen.insert(i);
        threads.insert(std::this_thread::get_id());
        return Status();
    });
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_LE(threads.size(), 8u);
}

TEST(WorkerPool, FirstErrorWinsAndNoItemStartsAfterIt) {
    std::atomic<int> started{0};
    std::atomic<bool> failed{false};
    std::atomic<int> started_after{0};
    auto st = run_worker_pool(1000, 8, make_cancel_flag(), [&](size_t i) -> Status {
        started.fetch_add(1);
        if (failed.load()) {
            // The failing item sets `failed` a moment before the pool records
            // its error; on a loaded machine its thread can be held between
            // the two. An item that starts in that window stays long enough
            // that its worker sees the recorded error before it claims again.
            started_after.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return Status();
        }
        if (i == 3 || i == 4) {
            // Both fail; the pool must report one of them.
            std::this_thread::sleep_for(std::chrono::milliseconds(i == 3 ? 5 : 10));
            failed.store(true);
            return Error(fmt::format("boom {}", i));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Status();
    });
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().full() == "boom 3" || st.error().full() == "boom 4") << st.error().full();
    EXPECT_LT(started.load(), 1000);
    // Each of the other seven workers can start one item in the window and
    // one more claimed just before it checks; no stream of new items follows.
    EXPECT_LE(started_after.load(), 14);
}

TEST(WorkerPool, CancelBetweenItemsGivesCancelled) {
    auto cancel = make_cancel_flag();
    std::atomic<int> done{0};
    auto st = run_worker_pool(1000, 4, cancel, [&](size_t i) {
        if (i == 10) cancel->store(true);
        // Later items wait for the cancel, so a thread held before item 10
        // cannot let the others run through the rest first.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (i > 10 && !is_cancelled(cancel) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done.fetch_add(1);
        return Status();
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "Cancelled");
    // Items 0..10, and at most one more claimed by each of the other workers.
    EXPECT_LE(done.load(), 14);
}

TEST(WorkerPool, StoppedByUserRecognisesPauseAndCancel) {
    EXPECT_TRUE(is_stopped_by_user(Error("Cancelled")));
    EXPECT_TRUE(is_stopped_by_user(Error("Paused").context("Downloading")));
    EXPECT_FALSE(is_stopped_by_user(Error("paused")));
    EXPECT_FALSE(is_stopped_by_user(Error("timeout").context("Paused")));
}

}  // namespace
}  // namespace vorda
