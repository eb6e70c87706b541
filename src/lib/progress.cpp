/*
 * Formats progress counts, marks the point where a request can no longer be taken back, and runs a
 * delayed notice for a long wait. The notice has a thread of its own, which shares a mutex, a
 * condition variable and an ended flag with the object that started it. That thread releases the
 * mutex before it calls the progress callback, and the destructor sets the flag, wakes the thread
 * and joins it.
 */
#include "lib/progress.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lib/clock.hpp"
#include "lib/fsutil.hpp"

namespace vorda {

// The total alone picks the form, so it stays the same while done grows: 5 of 10000 gives
// "5/10000", a total of 10001 gives two sizes.
std::string format_count(uint64_t done, uint64_t total) {
    if (total > 10000) return fmt::format("{} / {}", format_size(done), format_size(total));
    return fmt::format("{}/{}", done, total);
}

Status pass_point_of_no_return(const ProgressCallback& progress, const CancelFlag& cancel) {
    send_no_return(progress);
    if (cancel && cancel->load(std::memory_order_seq_cst)) {
        if (progress) progress(ProgressNoReturn{false});
        return cancelled_error();
    }
    return {};
}

struct WaitNotice::Shared {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
};

WaitNotice::WaitNotice(ProgressCallback progress, std::string text, std::chrono::milliseconds after, CancelFlag cancel,
                       std::string cancelled_text)
    : shared_(std::make_shared<Shared>()) {
    if (!progress) return;
    // Without a cancel text the flag is dropped, so the thread can sleep straight through to the
    // notice and end there.
    if (cancelled_text.empty()) cancel.reset();
    else send_no_return(progress);
    const MonotonicTime due = monotonic_now() + after;
    try {
        thread_ = std::thread([shared = shared_, progress = std::move(progress), text = std::move(text), due,
                               cancel = std::move(cancel), cancelled_text = std::move(cancelled_text)] {
            // A Cancel is a flag, not a signal: it is looked at this often.
            constexpr std::chrono::milliseconds kCancelLook{100};
            bool told = false;
            std::unique_lock lock(shared->mutex);
            while (!shared->ended) {
                if (is_cancelled(cancel)) {
                    lock.unlock();
                    send_step(progress, cancelled_text);
                    return;
                }
                auto left = due - monotonic_now();
                if (!told && left <= left.zero()) {
                    told = true;
                    lock.unlock();
                    send_step(progress, text);
                    lock.lock();
                    // Still there for a Cancel pressed after the notice: it is answered too.
                    if (!cancel) return;
                    continue;
                }
                // With 30 ms left and a flag the nap is 30 ms, not 100; once told, left is no
                // longer positive and cannot be used.
                auto nap = !cancel ? std::chrono::nanoseconds(left)
                           : told  ? std::chrono::nanoseconds(kCancelLook)
                                   : std::min<std::chrono::nanoseconds>(left, kCancelLook);
                shared->ended_cv.wait_for(lock, nap, [&] { return shared->ended; });
            }
        });
    } catch (const std::system_error&) {
    }
}

WaitNotice::~WaitNotice() {
    {
        // Set under the mutex, or the thread could miss the wake-up between its test and its
        // sleep.
        std::lock_guard lock(shared_->mutex);
        shared_->ended = true;
    }
    shared_->ended_cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace vorda
