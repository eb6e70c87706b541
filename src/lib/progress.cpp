#include "lib/progress.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lib/fsutil.hpp"

namespace vorda {

std::string format_count(uint64_t done, uint64_t total) {
    if (total > 10000) return fmt::format("{} / {}", format_size(done), format_size(total));
    return fmt::format("{}/{}", done, total);
}

struct WaitNotice::Shared {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
};

WaitNotice::WaitNotice(ProgressCallback progress, std::string text, std::chrono::milliseconds after)
    : shared_(std::make_shared<Shared>()) {
    if (!progress) return;
    try {
        thread_ = std::thread([shared = shared_, progress = std::move(progress), text = std::move(text), after] {
            std::unique_lock lock(shared->mutex);
            if (shared->ended_cv.wait_for(lock, after, [&] { return shared->ended; })) return;
            lock.unlock();
            send_message(progress, text);
        });
    } catch (const std::system_error&) {
    }
}

WaitNotice::~WaitNotice() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->ended = true;
    }
    shared_->ended_cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace vorda
