// The window-wake seam: any thread may ask the window for one more frame.
// Invariant: after shut_down() returns, the wake function is never called
// again, so a job that ends after the window closed touches nothing freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vorda {

class Waker {
public:
    Waker() = default;  // headless: counts requests, wakes nothing
    explicit Waker(std::function<void()> wake) : wake_(std::move(wake)) {}

    void request_repaint();
    void shut_down();
    uint64_t requests() const { return requests_.load(); }

private:
    std::mutex mutex_;
    std::function<void()> wake_;
    bool alive_ = true;
    std::atomic<uint64_t> requests_{0};
};

using WakeHandle = std::shared_ptr<Waker>;

}  // namespace vorda
