// Where the program meets time: the wall clock, the monotonic clock and
// sleeping. One seam, so tests can stop the clocks or let waits pass without
// waiting; everything in src/ reads time through these functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vorda {

using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;

struct ClockSeam {
    // Calendar time: stamps, expiry times, file names.
    std::function<WallTime()> wall_now{};
    // Time that never jumps: time-outs, rate limits, cache ages.
    std::function<MonotonicTime()> monotonic_now{};
    // Blocks the calling thread for the whole duration (signals do not cut
    // the wait short).
    std::function<void(std::chrono::nanoseconds)> sleep{};
};

// The seam in use (the real clocks unless replaced).
WallTime wall_now();
MonotonicTime monotonic_now();
void sleep_for(std::chrono::nanoseconds d);

// Whole seconds since 1970-01-01 UTC of wall_now() (rounded down).
int64_t now_unix_seconds();

// The real implementations.
ClockSeam real_clock();
// Replaces the seam; a member left empty keeps the real implementation, so
// an empty seam restores the real clocks.
void set_clock_seam_for_testing(ClockSeam seam);

}  // namespace vorda
