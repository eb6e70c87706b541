#include "lib/clock.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace vorda {

namespace {

// The real clocks are read without a lock; a replaced seam is copied out
// under the mutex and called outside it, so a fake may itself read the clock.
std::atomic<bool> g_replaced{false};
std::mutex g_mutex;
std::shared_ptr<const ClockSeam> g_seam;

std::shared_ptr<const ClockSeam> replaced_seam() {
    if (!g_replaced.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_seam;
}

}  // namespace

ClockSeam real_clock() {
    return ClockSeam{
        [] { return std::chrono::system_clock::now(); },
        [] { return std::chrono::steady_clock::now(); },
        // sleep_for resumes after signals until the whole time has passed.
        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
    };
}

WallTime wall_now() {
    if (auto s = replaced_seam()) return s->wall_now();
    return std::chrono::system_clock::now();
}

MonotonicTime monotonic_now() {
    if (auto s = replaced_seam()) return s->monotonic_now();
    return std::chrono::steady_clock::now();
}

void sleep_for(std::chrono::nanoseconds d) {
    if (auto s = replaced_seam()) return s->sleep(d);
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

int64_t now_unix_seconds() {
    auto since = wall_now().time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    return secs.count();
}

void set_clock_seam_for_testing(ClockSeam seam) {
    ClockSeam real = real_clock();
    bool replaced = seam.wall_now || seam.monotonic_now || seam.sleep;
    if (!seam.wall_now) seam.wall_now = std::move(real.wall_now);
    if (!seam.monotonic_now) seam.monotonic_now = std::move(real.monotonic_now);
    if (!seam.sleep) seam.sleep = std::move(real.sleep);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seam = replaced ? std::make_shared<const ClockSeam>(std::move(seam)) : nullptr;
    g_replaced.store(replaced, std::memory_order_release);
}

}  // namespace vorda
