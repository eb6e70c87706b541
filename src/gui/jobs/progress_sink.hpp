// The exclusive operation's progress receiver: forwards progress events to the
// operation's channel and wakes the window. Count events are thinned to one
// per 80 ms (a Count whose done equals its total always passes); Step and
// Message always pass. Callable from many threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "gui/jobs/jobs.hpp"

namespace vorda {

class ProgressSink {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ProgressSink(JobChannel::Sender sender, WakeHandle waker, Clock now = {});

    void send_progress(ProgressEvent event);
    // A ProgressNoReturn goes to the marks (at once, on the sending thread)
    // instead of through the channel.
    void mark_no_return_in(std::shared_ptr<NoReturnMarks> marks) { no_return_ = std::move(marks); }

private:
    std::chrono::steady_clock::time_point now() const;

    JobChannel::Sender sender_;
    WakeHandle waker_;
    Clock clock_;
    std::mutex mutex_;  // guards last_count_at_ and sends
    std::chrono::steady_clock::time_point last_count_at_;
    std::shared_ptr<NoReturnMarks> no_return_;
};

// The sink as a ProgressCallback (shares the sink).
ProgressCallback progress_callback(std::shared_ptr<ProgressSink> sink);

}  // namespace vorda
