// The process-wide download rate limit (token bucket).
#pragma once

#include <cstdint>
#include <functional>

namespace vorda {

void set_download_limit(uint64_t bytes_per_second);
// Sleeps the calling thread as long as the budget demands.
void throttle_download(uint64_t n);
// KiB setting to bytes per second, saturating.
uint64_t kib_to_bytes_per_second(uint64_t kib);

// Test seam: the monotonic clock (nanoseconds) and the sleep the limiter uses.
// Empty functions restore the real ones.
void set_throttle_clock(std::function<uint64_t()> now_ns, std::function<void(uint64_t ns)> sleep_ns);

}  // namespace vorda
