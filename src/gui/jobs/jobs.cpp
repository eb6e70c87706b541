/*
 * Carries a job from the GUI thread to a detached thread and its result back. A start call makes a
 * channel, hands the sending end to the thread and keeps the receiving end in Jobs. The thread
 * sends its result, closes its end and asks for a repaint; the next poll_operation takes the
 * result out, clears the job's bookkeeping and only then runs it. A job that ends without a result
 * shows up as a closed channel. Two process-wide counters, for live job threads and for icon
 * slots, sit outside Jobs behind mutexes of their own.
 */
#include "gui/jobs/jobs.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "gui/jobs/progress_sink.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "lib/applog.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

// The live job threads, and the signal of the last one ending. Never
// destroyed: a thread may end while the program's statics are torn down.
struct LiveJobs {
    std::mutex mutex;
    std::condition_variable ended;
    // Guarded by mutex; ended is signalled only when this falls to 0.
    size_t count = 0;
};
LiveJobs& live_jobs() {
    static LiveJobs* live = new LiveJobs;
    return *live;
}

// Counts a job thread from before it starts until its body is done.
class LiveJob {
public:
    // Runs on the starting thread, so a wait made right after a start already sees the job. If the
    // thread cannot be started, destroying the unrun body takes the count back.
    LiveJob() {
        LiveJobs& l = live_jobs();
        std::lock_guard lock(l.mutex);
        ++l.count;
    }
    // The count moves with the object: the source stops counting, so one job lowers the count once
    // however often its body is moved.
    LiveJob(LiveJob&& o) noexcept : counted_(o.counted_) { o.counted_ = false; }
    LiveJob(const LiveJob&) = delete;
    ~LiveJob() {
        if (!counted_) return;
        LiveJobs& l = live_jobs();
        std::lock_guard lock(l.mutex);
        if (--l.count == 0) l.ended.notify_all();
    }

private:
    bool counted_ = true;
};

// Runs a job body; an exception escaping it ends the thread without a result,
// which the poll reports as a job that stopped unexpectedly.
template <typename F>
std::optional<JobResult> run_guarded(const std::string& title, F&& body) {
    try {
        // Nothing may escape here, since an exception leaving a thread's function terminates the
        // whole program. An empty JobResult still fills the optional, so it means "done, nothing
        // to apply", unlike nullopt.
        return std::optional<JobResult>(body());
    } catch (const std::exception& e) {
        log_line(fmt::format("Background job {} failed: {}", title, e.what()));
    } catch (...) {
        log_line(fmt::format("Background job {} failed", title));
    }
    return std::nullopt;
}

// The thread's name as the system shows it, set from inside the thread.
void name_this_thread(const std::string& name) {
    std::string os = os_thread_name(name);
    // Linux refuses a name longer than 15 bytes instead of shortening it, so without the cut a
    // long name would not be set at all.
    pthread_setname_np(pthread_self(), os.c_str());
}

}  // namespace

// Counts whole UTF-8 characters, not bytes. The system then shows less: "job:check:abcdef" has 16
// bytes and os_thread_name makes it "job:check:abcde".
std::string job_thread_name(std::string_view key) {
    size_t i = 0, chars = 0;
    while (i < key.size() && chars < 40) {
        i += decode_utf8_at(key, i).len;
        ++chars;
    }
    return fmt::format("job:{}", key.substr(0, i));
}

std::string os_thread_name(std::string_view name) {
    if (name.size() <= 15) return std::string(name);
    // name[cut] is the first byte dropped. If a two-byte character fills bytes 14 and 15, name[15]
    // is a continuation byte, cut goes back to 14 and the character is left out whole.
    size_t cut = 15;
    // Step back over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

size_t live_job_threads() {
    LiveJobs& l = live_jobs();
    std::lock_guard lock(l.mutex);
    return l.count;
}

bool wait_for_job_threads(std::chrono::milliseconds limit) {
    LiveJobs& l = live_jobs();
    std::unique_lock lock(l.mutex);
    // Gives the predicate's value also on a timeout, so a limit of 0 is a plain check.
    return l.ended.wait_for(lock, limit, [&] { return l.count == 0; });
}

// Only raises flags and returns at once; the threads are detached, so waiting for them is left to
// wait_for_job_threads.
void cancel_all_jobs(Jobs& jobs) {
    if (jobs.operation && jobs.operation->cancel) jobs.operation->cancel->store(true);
    for (TaskHandle& t : jobs.tasks)
        if (t.cancel) t.cancel->store(true);
}

Status start_detached_thread(const std::string& name, ThreadBody body) {
    try {
        std::thread t([name, body = std::move(body)]() mutable {
            name_this_thread(name);
            body();
        });
        // Needed before t goes out of scope: destroying a thread that is still joinable terminates
        // the program.
        t.detach();
        return {};
    } catch (const std::system_error& e) {
        return Error::from_error_code(e.code());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

namespace {

// What a job's thread runs: the body, with the job's own end of the channel.
using JobRun = UniqueFunction<JobResult(JobChannel::Sender&)>;

// The thread of a task or the operation: runs the body guarded, releases its
// inputs, hands over the result (wrapped when it is profile-bound), closes
// the channel and wakes the window, also when there is no result.
void start_job_thread(Jobs& jobs, JobChannel::Sender sender, std::optional<std::string> profile_id,
                      const std::string& title, JobRun run) {
    WakeHandle waker = jobs.waker;
    LiveJob live;
    ThreadBody body = [sender = std::move(sender), waker, run = std::move(run), profile_id = std::move(profile_id),
                       title, live = std::move(live)]() mutable {
        std::optional<JobResult> result = run_guarded(title, [&] { return run(sender); });
        // Destroys what the job captured here, on its own thread, before the GUI thread can see
        // the result.
        run.reset();
        if (result) {
            JobResult r = std::move(*result);
            if (profile_id) r = profile_tagged_result(std::move(*profile_id), title, std::move(r));
            sender.send(JobDone{std::move(r)});
        }
        // Closed before the wake, so the frame it brings finds the channel finished. The other way
        // round, that frame could find it still open and empty, with no further wake to follow.
        sender.release();
        waker->request_repaint();
        // The count drops last, once the body's own state is gone: a waiter
        // at exit may let the program end right then.
        waker.reset();
        LiveJob ending = std::move(live);
    };
    Status started = jobs.start_thread(job_thread_name(title), std::move(body));
    if (!started) log_line(fmt::format("Cannot start a thread: {}", started.error().full()));
}

void start_task_impl(Jobs& jobs, std::optional<std::string> profile_id, std::string key, Job job) {
    // The key stays taken until poll_operation picks up the end of the job, not just until the
    // thread ends, so a second start in between is refused too.
    if (!jobs.running_keys.insert(key).second) return;  // job destroyed unrun
    auto [sender, receiver] = JobChannel::make();
    start_job_thread(jobs, std::move(sender), std::move(profile_id), key,
                     [job = std::move(job)](JobChannel::Sender&) mutable { return job(); });
    jobs.tasks.push_back(TaskHandle{std::move(receiver), key, key, make_cancel_flag(), false, nullptr, {}});
}

bool start_operation_impl(Jobs& jobs, std::optional<std::string> profile_id, std::string title, OpJob job,
                          CloseWait close_wait) {
    if (jobs.operation) return false;
    auto [sender, receiver] = JobChannel::make();
    CancelFlag cancel = make_cancel_flag();
    // Shared by the thread, which marks it, and the handle, where a close reads it directly.
    auto no_return = std::make_shared<NoReturnMarks>();
    start_job_thread(jobs, std::move(sender), std::move(profile_id), title,
                     [job = std::move(job), cancel, no_return, waker = jobs.waker](JobChannel::Sender& sender) mutable {
                         // The sink, and its clone of the sender, end with the body.
                         auto sink = std::make_shared<ProgressSink>(sender, waker);
                         sink->mark_no_return_in(no_return);
                         ProgressCallback progress = progress_callback(std::move(sink));
                         return job(progress, cancel);
                     });
    // The true is just_started: no application state is at hand here, so the first poll clears the
    // old error and status.
    jobs.operation = OperationHandle{std::move(receiver), title, std::string(), cancel, true, std::move(no_return),
                                     std::move(close_wait)};
    jobs.waker->request_repaint();
    return true;
}

}  // namespace

void start_task(Jobs& jobs, std::string key, Job job) {
    start_task_impl(jobs, std::nullopt, std::move(key), std::move(job));
}

void start_profile_task(Jobs& jobs, std::string profile_id, std::string key, Job job) {
    start_task_impl(jobs, std::move(profile_id), std::move(key), std::move(job));
}

bool start_operation(Jobs& jobs, std::string title, OpJob job, CloseWait close_wait) {
    return start_operation_impl(jobs, std::nullopt, std::move(title), std::move(job), std::move(close_wait));
}

// Passes an empty CloseWait, so such an operation holds a close only once it is past its point of
// no return.
bool start_profile_operation(Jobs& jobs, std::string profile_id, std::string title, OpJob job) {
    return start_operation_impl(jobs, std::move(profile_id), std::move(title), std::move(job), {});
}

bool operation_past_no_return(const Jobs& jobs) {
    return jobs.operation && jobs.operation->no_return && jobs.operation->no_return->past();
}

bool operation_holds_close(const Jobs& jobs) {
    return jobs.operation && (jobs.operation->close_wait.from_start || operation_past_no_return(jobs));
}

bool released_for_close(Jobs& jobs) {
    if (!jobs.operation || !jobs.operation->cancel) return !operation_holds_close(jobs);
    // A weaker store could let the mark be read before the flag is visible, and then each side
    // might miss the other.
    jobs.operation->cancel->store(true, std::memory_order_seq_cst);
    return !operation_holds_close(jobs);
}

bool task_running(const Jobs& jobs, std::string_view key) {
    return jobs.running_keys.find(std::string(key)) != jobs.running_keys.end();
}

void request_repaint(const Jobs& jobs) {
    if (jobs.waker) jobs.waker->request_repaint();
}

namespace {

void end_operation(Jobs& jobs, AppState& state) {
    jobs.operation.reset();
    state.operation_title.clear();
    state.progress = {0, 0};
    state.busy = false;
}

}  // namespace

void poll_operation(Jobs& jobs, AppState& state, PageStates& pages) {
    state.busy = jobs.operation.has_value();
    if (jobs.operation) {
        OperationHandle& op = *jobs.operation;
        if (op.just_started) {
            op.just_started = false;
            state.error.reset();
            state.status.reset();
            state.operation_title = op.title;
            state.progress = {0, 0};
        }
        std::optional<OperationMessage> msg;
        // Drains the channel in one frame. With counts 3 of 10 and 7 of 10 waiting, only 7 of 10
        // gets drawn, while log messages are all kept.
        for (;;) {
            auto got = jobs.operation->receiver.try_recv(msg);
            if (got == JobChannel::RecvStatus::Empty) break;
            ++jobs.applied;
            if (got == JobChannel::RecvStatus::Disconnected) {
                std::string title = std::move(jobs.operation->title);
                end_operation(jobs, state);
                set_error_string(state, fmt::format("The operation stopped unexpectedly: {}", title));
                break;
            }
            if (auto* step = std::get_if<ProgressStep>(&*msg)) {
                state.operation_title = std::move(step->text);
                // The old counts belonged to the previous step.
                state.progress = {0, 0};
            } else if (auto* count = std::get_if<ProgressCount>(&*msg)) {
                state.progress = {count->done, count->total};
            } else if (auto* text = std::get_if<ProgressMessage>(&*msg)) {
                push_log(state, std::move(text->text));
            } else {
                JobResult result = std::move(std::get<JobDone>(*msg).result);
                // The result was moved out first, and the operation is ended before it runs, so
                // busy is already false and whatever the result sets in the state stays.
                msg.reset();
                end_operation(jobs, state);
                begin_handler_saves(state);
                if (result) result(state, pages);
                break;
            }
        }
    }

    size_t i = 0;
    while (i < jobs.tasks.size()) {
        std::optional<OperationMessage> msg;
        auto got = jobs.tasks[i].receiver.try_recv(msg);
        bool done = got == JobChannel::RecvStatus::Message && std::holds_alternative<JobDone>(*msg);
        if (got == JobChannel::RecvStatus::Disconnected || done) {
            ++jobs.applied;
            TaskHandle handle = std::move(jobs.tasks[i]);
            // Fills the gap with the last task, so order is not kept. From A, B, C with A done
            // comes C, B; i stays 0 and C is polled next. The test avoids moving the last task
            // onto itself.
            if (i + 1 != jobs.tasks.size()) jobs.tasks[i] = std::move(jobs.tasks.back());
            jobs.tasks.pop_back();
            jobs.running_keys.erase(handle.key);
            if (done) {
                JobResult result = std::move(std::get<JobDone>(*msg).result);
                msg.reset();
                begin_handler_saves(state);
                if (result) result(state, pages);
            } else {
                push_log(state, fmt::format("A background job stopped unexpectedly: {}", handle.key));
            }
            continue;
        }
        ++i;
    }
}

void apply_task_result(AppState& state, PageStates& pages, const std::string& profile_id, const std::string& key,
                       JobResult inner) {
    const auto& active = state.config.active_profile;
    // Compares at the moment the result is applied: a switch away and back before then still lets
    // it through, while having no active profile drops it.
    if (!active || *active != profile_id) {
        push_log(state, fmt::format("Dropped because of a profile switch: {}", key));
        return;
    }
    if (inner) inner(state, pages);
}

JobResult profile_tagged_result(std::string profile_id, std::string key, JobResult inner) {
    return [profile_id = std::move(profile_id), key = std::move(key), inner = std::move(inner)](
               AppState& s, PageStates& p) mutable { apply_task_result(s, p, profile_id, key, std::move(inner)); };
}

JobResult error_result(Error error) {
    return [error = std::move(error)](AppState& s, PageStates&) { set_error_string(s, error.full()); };
}

// ---- Icon slots ---------------------------------------------------------------

namespace {

struct IconSlots {
    std::mutex mutex;
    std::condition_variable freed;
    size_t in_use = 0;
};

IconSlots& icon_slots() {
    static IconSlots* slots = new IconSlots;  // never destroyed: detached threads may still wait
    return *slots;
}

}  // namespace

IconSlot acquire_icon_slot() {
    IconSlots& s = icon_slots();
    std::unique_lock lock(s.mutex);
    // With 6 slots in use a seventh caller sleeps here; the predicate is tested again after every
    // wake, so a slot taken by someone else meanwhile means more waiting.
    s.freed.wait(lock, [&] { return s.in_use < kIconSlots; });
    ++s.in_use;
    return IconSlot();
}

IconSlot::~IconSlot() {
    // A moved-from slot holds nothing and must not give a place back, or more than 6 downloads
    // could run at once.
    if (!held_) return;
    IconSlots& s = icon_slots();
    {
        std::lock_guard lock(s.mutex);
        if (s.in_use > 0) --s.in_use;
    }
    // One slot came free, so waking one waiter is enough; the lock is released first so that it
    // need not block on it.
    s.freed.notify_one();
}

size_t icon_slots_in_use() {
    IconSlots& s = icon_slots();
    std::lock_guard lock(s.mutex);
    return s.in_use;
}

}  // namespace vorda
