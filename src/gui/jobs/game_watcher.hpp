// The game watcher: a thread that asks every 2 seconds whether the game runs
// and wakes the window when the answer changes. A launch wakes it early.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "gui/jobs/jobs.hpp"

namespace vorda {

class GameWatcher {
public:
    explicit GameWatcher(std::function<bool()> check = {},
                         std::chrono::milliseconds period = std::chrono::seconds(2));

    bool game_running() const { return running_.load(); }
    // Ends the current wait so the game is looked for at once.
    void look_now();
    // Ends the thread after its current wait (tests; the program never stops it).
    void stop();

    // The thread's body; returns only after stop().
    void run(const WakeHandle& waker);

private:
    std::function<bool()> check_;
    std::chrono::milliseconds period_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool look_now_ = false;
    bool stop_ = false;
};

// Starts the watcher on a detached thread named "launch:running".
Result<std::shared_ptr<GameWatcher>> start_game_watcher(const Jobs& jobs, std::function<bool()> check = {});

}  // namespace vorda
