/*
 * Counts repaint requests and runs the wake callback under the mutex that shutdown takes.
 */
#include "gui/jobs/wake.hpp"

namespace vorda {

void Waker::request_repaint() {
    requests_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (alive_ && wake_) wake_();
}

void Waker::shut_down() {
    std::lock_guard lock(mutex_);
    alive_ = false;
    wake_ = nullptr;
}

}  // namespace vorda
