// Progress reports of long waits: the notice of a wait a Cancel cannot end,
// and the mark it gives of a request past the point of no return.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/clock.hpp"
#include "lib/progress.hpp"

using namespace vorda;
using namespace std::chrono_literals;

namespace {

// What a front end was told, in order: a Step's text, or "<no return>".
class Seen {
public:
    ProgressCallback callback() {
        return [this](ProgressEvent e) {
            std::lock_guard lock(mutex_);
            if (auto* step = std::get_if<ProgressStep>(&e)) events_.push_back(step->text);
            else if (auto* mark = std::get_if<ProgressNoReturn>(&e)) events_.push_back(mark->past ? "<no return>" : "<withdrawn>");
        };
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (at most a minute) until `n` events came.
    bool wait_for(size_t n) const {
        const auto until = monotonic_now() + 60s;
        while (events().size() < n) {
            if (monotonic_now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

const std::string kNotice = "Waiting for the server to confirm the new version…";
const std::string kSent = "Already sent, no longer cancellable: waiting for the server to confirm…";

}  // namespace

// A wait that a Cancel cannot end marks its operation as past the point of no
// return at once, and answers a Cancel whether it comes before the notice or
// after it; a plain wait is no such mark.
TEST(WaitNotice, ACancelIsAnsweredBeforeAndAfterTheNoticeAndTheWaitMarksNoReturn) {
    struct Case {
        const char* what;
        bool cancel_text;
        std::chrono::milliseconds after;
        bool cancel_after_notice;
        std::vector<std::string> told;
    };
    const std::vector<Case> cases = {
        {"a Cancel before the notice", true, 1h, false, {"<no return>", kSent}},
        {"a Cancel after the notice", true, 1ms, true, {"<no return>", kNotice, kSent}},
        {"a wait without a Cancel text", false, 1ms, false, {kNotice}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        CancelFlag cancel = make_cancel_flag();
        {
            WaitNotice notice(seen.callback(), kNotice, c.after, cancel, c.cancel_text ? kSent : std::string());
            if (c.cancel_text) {
                EXPECT_EQ(seen.events(), std::vector<std::string>{"<no return>"}) << "at once";
            }
            if (c.cancel_after_notice || !c.cancel_text) {
                ASSERT_TRUE(seen.wait_for(c.told.size() - (c.cancel_text ? 1 : 0)));
            }
            if (c.cancel_text) {
                cancel->store(true);
                ASSERT_TRUE(seen.wait_for(c.told.size())) << "the Cancel got no answer";
            }
        }
        EXPECT_EQ(seen.events(), c.told);
    }
}

// The last look at the Cancel comes after the mark: a Cancel set before it
// (a window that closed first) keeps the request from going out and takes the
// mark back; without one the request goes, marked.
TEST(PointOfNoReturn, TheMarkComesBeforeTheLastLookAtTheCancel) {
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled first" : "not cancelled");
        Seen seen;
        CancelFlag cancel = make_cancel_flag();
        bool cancel_seen_at_mark = false;
        ProgressCallback progress = [&, inner = seen.callback()](ProgressEvent e) {
            if (auto* mark = std::get_if<ProgressNoReturn>(&e); mark && mark->past) cancel_seen_at_mark = is_cancelled(cancel);
            inner(std::move(e));
        };
        if (cancelled) cancel->store(true);
        Status passed = pass_point_of_no_return(progress, cancel);
        EXPECT_EQ(passed.ok(), !cancelled);
        if (cancelled) {
            EXPECT_TRUE(passed.error().is_cancelled());
        }
        EXPECT_EQ(cancel_seen_at_mark, cancelled);
        const std::vector<std::string> told =
            cancelled ? std::vector<std::string>{"<no return>", "<withdrawn>"} : std::vector<std::string>{"<no return>"};
        EXPECT_EQ(seen.events(), told);
    }
}
