// Progress reports, cancellation and log sinks shared by long operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "lib/error.hpp"

namespace vorda {

struct ProgressStep { std::string text; };
struct ProgressCount { uint64_t done = 0; uint64_t total = 0; };
struct ProgressMessage { std::string text; };
// A request that changes the server (a commit, a creation) is on its way:
// the server may carry it out whatever this side does now, so what the
// operation goes on to learn must not be dropped by a program that closes.
// `past` false withdraws the mark of a request that was not sent after all.
struct ProgressNoReturn { bool past = true; };

using ProgressEvent = std::variant<ProgressStep, ProgressCount, ProgressMessage, ProgressNoReturn>;

// What an operation's ProgressNoReturn events add up to, for whoever watches
// it (a closing window, a scheduled run). A withdrawal takes back only the
// mark sent just before it, never one of an earlier request that did go out:
// the operation stays past its point of no return while any mark stands.
class NoReturnMarks {
public:
    void take(const ProgressNoReturn& mark) {
        if (mark.past) marks_.fetch_add(1, std::memory_order_seq_cst);
        else marks_.fetch_sub(1, std::memory_order_seq_cst);
    }
    bool past() const { return marks_.load(std::memory_order_seq_cst) > 0; }

private:
    std::atomic<int> marks_{0};
};

// Receives progress; may be called from several worker threads at once.
using ProgressCallback = std::function<void(ProgressEvent)>;

// Shared cancel flag; a set flag ends the operation with "Cancelled".
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

using LogSink = std::function<void(std::string)>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_cancelled(const CancelFlag& f) { return f && f->load(std::memory_order_relaxed); }

// A callback that drops every event.
inline ProgressCallback no_progress() { return [](ProgressEvent) {}; }

inline void send_step(const ProgressCallback& cb, std::string text) { if (cb) cb(ProgressStep{std::move(text)}); }
inline void send_count(const ProgressCallback& cb, uint64_t done, uint64_t total) { if (cb) cb(ProgressCount{done, total}); }
inline void send_message(const ProgressCallback& cb, std::string text) { if (cb) cb(ProgressMessage{std::move(text)}); }
inline void send_no_return(const ProgressCallback& cb) { if (cb) cb(ProgressNoReturn{}); }

// The last look at the Cancel before a request that changes the server goes
// out, and the mark of its point of no return, as one step: the mark is set
// first and the Cancel read after it, while a closing window sets the Cancel
// first and reads the mark after it, so one of the two always sees the
// other. A Cancel found withdraws the mark and answers "Cancelled".
Status pass_point_of_no_return(const ProgressCallback& progress, const CancelFlag& cancel);

// Byte-progress reporter shared by the workers of one pool: adds n to the
// shared counter and reports Count(counter, total).
class ReportBytesDone {
public:
    ReportBytesDone(std::atomic<uint64_t>& counter, const ProgressCallback& cb, const uint64_t& total)
        : counter_(&counter), cb_(&cb), total_(&total) {}
    void operator()(uint64_t n) const {
        uint64_t v = counter_->fetch_add(n) + n;
        if (*cb_) (*cb_)(ProgressCount{v, *total_});
    }

private:
    std::atomic<uint64_t>* counter_;
    const ProgressCallback* cb_;
    const uint64_t* total_;
};

// Tells a long wait that would otherwise show nothing: sends `text` as a
// Step (what the front ends show as the operation's title or header line),
// once, from a thread of its own, when the scope holding it is still open
// `after` from its start (monotonic_now). With `cancel`, a Cancel sends
// `cancelled_text` at once, before the notice or after it: the wait goes on,
// and says why. A `cancelled_text` marks the wait as one past the point of
// no return: the notice sends ProgressNoReturn as it starts, on the caller's
// thread. The scope's end stops (and joins) that thread at once. Without a
// thread to spare it says nothing more.
class WaitNotice {
public:
    WaitNotice(ProgressCallback progress, std::string text, std::chrono::milliseconds after, CancelFlag cancel = {},
               std::string cancelled_text = {});
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Text of a Count as the front ends show it: "done/total", or two byte sizes
// joined by " / " when the total is above 10000.
std::string format_count(uint64_t done, uint64_t total);

}  // namespace vorda
