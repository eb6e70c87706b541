#include "remote/throttle.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include <time.h>

namespace vorda {

namespace {

uint64_t real_now_ns() {
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Sleeps until a monotonic deadline, so an interrupted sleep goes on with the rest.
void real_sleep_ns(uint64_t ns) {
    uint64_t deadline = real_now_ns() + ns;
    timespec ts {};
    ts.tv_sec = static_cast<time_t>(deadline / 1000000000ull);
    ts.tv_nsec = static_cast<long>(deadline % 1000000000ull);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

struct Limiter {
    std::mutex mutex;
    std::optional<uint64_t> last_refill_ns;
    double allowance = 0.0;
    std::function<uint64_t()> now = real_now_ns;
    std::function<void(uint64_t)> sleep = real_sleep_ns;
};

std::atomic<uint64_t> g_limit{0};

Limiter& limiter() {
    static Limiter l;
    return l;
}

}  // namespace

void set_download_limit(uint64_t bytes_per_second) {
    g_limit.store(bytes_per_second);
    Limiter& l = limiter();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.last_refill_ns.reset();
}

void throttle_download(uint64_t n) {
    uint64_t limit = g_limit.load();
    if (limit == 0) return;
    Limiter& l = limiter();
    uint64_t wait_ns = 0;
    std::function<void(uint64_t)> sleep;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        double rate = static_cast<double>(limit);
        uint64_t now = l.now();
        if (!l.last_refill_ns) {
            l.last_refill_ns = now;
            l.allowance = rate;
        }
        double elapsed = now > *l.last_refill_ns ? static_cast<double>(now - *l.last_refill_ns) / 1e9 : 0.0;
        l.allowance = std::min(l.allowance + elapsed * rate, rate) - static_cast<double>(n);
        l.last_refill_ns = now;
        if (l.allowance >= 0) return;
        double secs = -l.allowance / rate;
        double ns = std::floor(secs * 1e9);
        if (ns < 1.0) return;
        wait_ns = ns >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ns);
        sleep = l.sleep;
    }
    sleep(wait_ns);
}

uint64_t kib_to_bytes_per_second(uint64_t kib) {
    if (kib > std::numeric_limits<uint64_t>::max() / 1024) return std::numeric_limits<uint64_t>::max();
    return kib * 1024;
}

void set_throttle_clock(std::function<uint64_t()> now_ns, std::function<void(uint64_t ns)> sleep_ns) {
    Limiter& l = limiter();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.now = now_ns ? std::move(now_ns) : std::function<uint64_t()>(real_now_ns);
    l.sleep = sleep_ns ? std::move(sleep_ns) : std::function<void(uint64_t)>(real_sleep_ns);
}

}  // namespace vorda
