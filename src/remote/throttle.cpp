/*
 * Keeps downloads under a shared byte rate by letting a balance go negative and sleeping off the
 * debt. A throttled call refills the balance for the time passed, takes its bytes off and works
 * out its wait under one mutex, then sleeps after releasing it, so other threads can add their own
 * debt meanwhile. A limit of 0 turns throttling off.
 */
#include "remote/throttle.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "lib/clock.hpp"

namespace vorda {

namespace {

uint64_t now_ns() {
    auto since = monotonic_now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

struct Limiter {
    std::mutex mutex;
    std::optional<uint64_t> last_refill_ns;
    double allowance = 0.0;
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
    // The next throttled call then starts with one full second's budget, whatever balance or debt
    // was left.
    l.last_refill_ns.reset();
}

void throttle_download(uint64_t n) {
    uint64_t limit = g_limit.load();
    if (limit == 0) return;
    Limiter& l = limiter();
    uint64_t wait_ns = 0;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        double rate = static_cast<double>(limit);
        uint64_t now = now_ns();
        if (!l.last_refill_ns) {
            l.last_refill_ns = now;
            l.allowance = rate;
        }
        double elapsed = now > *l.last_refill_ns ? static_cast<double>(now - *l.last_refill_ns) / 1e9 : 0.0;
        // The cap holds saved-up budget to one second's worth, but debt has no floor: at 1000
        // bytes per second, 3000 bytes on a full balance leave -2000, a wait of 2 seconds.
        l.allowance = std::min(l.allowance + elapsed * rate, rate) - static_cast<double>(n);
        l.last_refill_ns = now;
        if (l.allowance >= 0) return;
        double secs = -l.allowance / rate;
        double ns = std::floor(secs * 1e9);
        if (ns < 1.0) return;
        wait_ns = ns >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ns);
    }
    // Longer than the clock's range means "for good": the wait saturates.
    constexpr uint64_t kMaxNs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(std::min(wait_ns, kMaxNs))));
}

uint64_t kib_to_bytes_per_second(uint64_t kib) {
    if (kib > std::numeric_limits<uint64_t>::max() / 1024) return std::numeric_limits<uint64_t>::max();
    return kib * 1024;
}

}  // namespace vorda
