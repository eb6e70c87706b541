/*
 * Publishes the latest answer of a check through an atomic, so readers never take the lock. The
 * mutex covers just the two flags that cut a wait short.
 */
#include "gui/jobs/game_watcher.hpp"

#include "lib/game_running.hpp"

namespace vorda {

GameWatcher::GameWatcher(std::function<bool()> check, std::chrono::milliseconds period)
    : check_(check ? std::move(check) : std::function<bool()>(is_game_running)), period_(period) {}

void GameWatcher::look_now() {
    {
        std::lock_guard lock(mutex_);
        look_now_ = true;
    }
    wake_.notify_all();
}

void GameWatcher::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void GameWatcher::run(const WakeHandle& waker) {
    for (;;) {
        bool answer = check_();
        // The exchange hands back the old answer as it stores the new one, so only a change costs
        // a repaint.
        bool previous = running_.exchange(answer);
        if (answer != previous && waker) waker->request_repaint();
        std::unique_lock lock(mutex_);
        // The flags are tested before sleeping, so a look_now() or stop() made while check_ ran is
        // not lost: the wait ends at once.
        wake_.wait_for(lock, period_, [&] { return look_now_ || stop_; });
        if (stop_) return;
        look_now_ = false;
    }
}

Result<std::shared_ptr<GameWatcher>> start_game_watcher(const Jobs& jobs, std::function<bool()> check) {
    auto watcher = std::make_shared<GameWatcher>(std::move(check));
    WakeHandle waker = jobs.waker;
    Status started = jobs.start_thread("launch:running", [watcher, waker]() { watcher->run(waker); });
    if (!started) return std::move(started).error();
    return watcher;
}

}  // namespace vorda
