// The process-wide download rate limit (token bucket).
#pragma once

#include <cstdint>

namespace vorda {

void set_download_limit(uint64_t bytes_per_second);
// Sleeps the calling thread (through lib/clock) as long as the budget demands.
void throttle_download(uint64_t n);
// KiB setting to bytes per second, saturating.
uint64_t kib_to_bytes_per_second(uint64_t kib);

}  // namespace vorda
