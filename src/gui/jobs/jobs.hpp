// Background work of the desktop program: keyed background tasks (any number,
// one per key) and the one exclusive operation. Each job runs once on a
// detached thread of its own, never touches the application state, and hands
// back exactly one JobResult through its channel; the GUI thread polls every
// channel once per frame without blocking and runs the results there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/jobs/channel.hpp"
#include "gui/jobs/unique_function.hpp"
#include "gui/jobs/wake.hpp"
#include "lib/error.hpp"
#include "lib/progress.hpp"

namespace vorda {

struct AppState;
struct PageStates;

// A one-shot action made on a job's thread and run at most once on the GUI
// thread. It never sees Jobs: follow-up work is queued as a PendingAction.
using JobResult = UniqueFunction<void(AppState&, PageStates&)>;

// Body of a background task.
using Job = UniqueFunction<JobResult()>;
// Body of the exclusive operation: gets the operation's progress sink and
// cancel flag, to hand to the library calls that take them.
using OpJob = UniqueFunction<JobResult(const ProgressCallback&, const CancelFlag&)>;

struct JobDone {
    JobResult result;
};
using OperationMessage = std::variant<ProgressStep, ProgressCount, ProgressMessage, JobDone>;
using JobChannel = Channel<OperationMessage>;

// What a close of the window waits for while the operation runs (closing.hpp):
// the name the closing dialog gives it ("Publishing “Crew Pack”"), and
// whether the wait starts with the operation (one that took its request off
// the schedule) or once it sent a request past the point of no return
// (ProgressNoReturn), as every operation does.
struct CloseWait {
    std::string what;
    bool from_start = false;
};

struct TaskHandle {
    JobChannel::Receiver receiver;
    std::string title;  // a task: its key; the operation: its title
    std::string key;    // empty for the operation
    CancelFlag cancel;
    bool just_started = false;
    // The operation's: set by its thread the moment it sends a request past
    // the point of no return, read by the window's close without a poll.
    std::shared_ptr<NoReturnMarks> no_return;
    CloseWait close_wait;
};
using OperationHandle = TaskHandle;

using ThreadBody = UniqueFunction<void()>;
// Starts a detached thread with the given name; the seam lets tests refuse.
using ThreadStarter = std::function<Status(const std::string& name, ThreadBody body)>;

Status start_detached_thread(const std::string& name, ThreadBody body);

struct Jobs {
    std::optional<OperationHandle> operation;
    std::vector<TaskHandle> tasks;
    std::set<std::string> running_keys;
    WakeHandle waker = std::make_shared<Waker>();
    ThreadStarter start_thread = start_detached_thread;
    // Messages and results applied by poll_operation so far: a frame that
    // applied one shows a changed state.
    uint64_t applied = 0;
};

// Starts a task unless its key runs (a refused job is destroyed unrun).
void start_task(Jobs& jobs, std::string key, Job job);
// The same for a job whose result applies only while that profile is selected.
void start_profile_task(Jobs& jobs, std::string profile_id, std::string key, Job job);
// False when an operation runs; the caller shows its own message.
bool start_operation(Jobs& jobs, std::string title, OpJob job, CloseWait close_wait = {});
bool start_profile_operation(Jobs& jobs, std::string profile_id, std::string title, OpJob job);

// Whether the running operation must not be dropped by a close: it is past
// its point of no return, or waited for from its start.
bool operation_holds_close(const Jobs& jobs);
// Whether the running operation has sent a request past its point of no return.
bool operation_past_no_return(const Jobs& jobs);
// The window is about to close with nothing held: the running operation is
// cancelled first and its mark read after, as the operation marks first and
// reads its Cancel after (pass_point_of_no_return). False: it passed its
// point of no return meanwhile, and the window waits for it.
bool released_for_close(Jobs& jobs);

bool task_running(const Jobs& jobs, std::string_view key);
// Asks the window for one more frame (no-op headless, and after shut-down).
void request_repaint(const Jobs& jobs);

// Once per frame: the operation's messages, then at most one message per task.
void poll_operation(Jobs& jobs, AppState& state, PageStates& pages);

// A profile-bound result: runs `inner` only while that profile is selected.
JobResult profile_tagged_result(std::string profile_id, std::string key, JobResult inner);
void apply_task_result(AppState& state, PageStates& pages, const std::string& profile_id, const std::string& key,
                       JobResult inner);
// Running it makes the error's full text the error message.
JobResult error_result(Error error);

// "job:" and the first 40 characters of a key or title.
std::string job_thread_name(std::string_view key_or_title);
// The name cut to the 15 bytes Linux keeps, at a character boundary.
std::string os_thread_name(std::string_view name);

// Job threads (tasks and operations) that have not ended yet, process-wide.
size_t live_job_threads();
// Waits until no job thread is left, at most `limit`; true when none is.
bool wait_for_job_threads(std::chrono::milliseconds limit);
// Sets the cancel flag of the operation and of every task: the operation's
// library calls stop early; a body that takes no flag runs to its end.
void cancel_all_jobs(Jobs& jobs);

// One of the 6 process-wide icon download slots; released when it ends.
class IconSlot {
public:
    IconSlot(IconSlot&& o) noexcept : held_(o.held_) { o.held_ = false; }
    IconSlot(const IconSlot&) = delete;
    IconSlot& operator=(const IconSlot&) = delete;
    ~IconSlot();

private:
    friend IconSlot acquire_icon_slot();
    IconSlot() : held_(true) {}
    bool held_;
};
inline constexpr size_t kIconSlots = 6;
// Waits as long as needed for a free slot.
IconSlot acquire_icon_slot();
size_t icon_slots_in_use();

}  // namespace vorda
