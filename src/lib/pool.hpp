// Worker pools: a fixed number of threads taking the next item from a shared
// counter, the first error kept, the cancel flag honoured between items.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "lib/error.hpp"
#include "lib/progress.hpp"

namespace vorda {

// Number of threads the transfer pools run with.
inline constexpr size_t kTransferWorkers = 8;

// Runs work(i) for every i in [0, count) on exactly `threads` threads (all
// started, even for fewer items). A worker stops before taking an item when
// the flag is set or another worker has failed; an item under way runs to its
// end. Returns the first error, else "Cancelled" when the flag is set at the
// end, else success (every item handled).
Status run_worker_pool(size_t count, size_t threads, const CancelFlag& cancel,
                       const std::function<Status(size_t index)>& work);

// Threads for hashing: the processors available, at most 8, 4 when unknown.
size_t hashing_thread_count();

// True when an operation ended because the user stopped it: the innermost
// error is "Cancelled" or the download pause "Paused".
bool is_stopped_by_user(const Error& e);

}  // namespace vorda
