/*
 * Thins and sends progress events under one mutex, and asks for a repaint only after releasing it,
 * so the wake callback never runs inside the sink's lock.
 */
#include "gui/jobs/progress_sink.hpp"

#include <type_traits>

#include "lib/clock.hpp"

namespace vorda {

ProgressSink::ProgressSink(JobChannel::Sender sender, WakeHandle waker, Clock now)
    : sender_(std::move(sender)), waker_(std::move(waker)), clock_(std::move(now)) {
    // Backdating by one second lets the first Count through whatever its numbers.
    last_count_at_ = this->now() - std::chrono::seconds(1);
}

std::chrono::steady_clock::time_point ProgressSink::now() const {
    return clock_ ? clock_() : monotonic_now();
}

void ProgressSink::send_progress(ProgressEvent event) {
    if (auto* mark = std::get_if<ProgressNoReturn>(&event)) {
        if (no_return_) no_return_->take(*mark);
        if (waker_) waker_->request_repaint();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (auto* c = std::get_if<ProgressCount>(&event)) {
            auto t = now();
            // A dropped Count also skips the repaint. After a Count at 0 ms, 3/10 at 50 ms is
            // dropped, 4/10 at 80 ms passes, and 10/10 passes at any time.
            if (c->done != c->total && (t < last_count_at_ || t - last_count_at_ < std::chrono::milliseconds(80)))
                return;
            last_count_at_ = t;
        }
        OperationMessage msg;
        std::visit(
            [&](auto& e) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, ProgressNoReturn>) msg = std::move(e);
            },
            event);
        sender_.send(std::move(msg));
    }
    if (waker_) waker_->request_repaint();
}

ProgressCallback progress_callback(std::shared_ptr<ProgressSink> sink) {
    return [sink = std::move(sink)](ProgressEvent e) { sink->send_progress(std::move(e)); };
}

}  // namespace vorda
