/*
 * Repeats HTTP transfers whose outcome is worth another try. send_with_retries runs an attempt,
 * asks retry_reason about the outcome, gets the pause from retry_wait, tells the listener and
 * sleeps in wait_before_retry before it starts over. Downloads that got further before their
 * connection broke are counted apart from the ordinary retries, and both counts are bounded. The
 * cancel flag is read here only during the waits, so an attempt that should stop early has to
 * watch it itself.
 */
#include "lib/retry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/clock.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

bool is_retried_status(long status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

std::string retry_notice_text(const RetryNotice& n) {
    std::string text = fill_placeholder(tr("retrying in {n} s ({retry} of {of}): {reason}"), "{n}",
                                        std::to_string(n.wait.count()));
    text = fill_placeholder(text, "{retry}", std::to_string(n.retry));
    text = fill_placeholder(text, "{of}", std::to_string(n.of));
    // The reason goes in last, so text in it that looks like one of the other placeholders is left
    // alone.
    return fill_placeholder(text, "{reason}", n.reason);
}

RetryListener retry_notices_to(const ProgressCallback& progress, std::string what) {
    // The callback is copied into the listener, which may therefore outlive the reference passed
    // in.
    return [progress, what = std::move(what)](const RetryNotice& n) {
        send_message(progress, what.empty() ? retry_notice_text(n) : fmt::format("{}: {}", what, retry_notice_text(n)));
    };
}

std::optional<std::string> retry_reason(const Error& e) {
    // Tested first, so that a cancel is never taken for a broken transfer and tried again.
    if (e.is_cancelled()) return std::nullopt;
    if (auto broken = broken_transfer_of(e)) {
        switch (*broken) {
        case BrokenTransfer::Reset: return tr_owned("connection reset");
        case BrokenTransfer::Cut: return tr_owned("connection cut");
        case BrokenTransfer::TimedOut: return tr_owned("timed out");
        }
    }
    if (auto late = late_answer_of(e)) {
        if (late->began) return tr_owned("too slow");
        return fill_placeholder(tr("no answer in {n} s"), "{n}", std::to_string(late->seconds));
    }
    return std::nullopt;
}

std::optional<std::string> retry_reason(const Result<HttpResponse>& outcome) {
    if (!outcome.ok()) return retry_reason(outcome.error());
    if (is_retried_status(outcome->status)) return fmt::format("HTTP {}", outcome->status);
    return std::nullopt;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
    std::string_view v = trim_unicode(value);
    if (v.empty()) return std::nullopt;
    if (v.find_first_not_of("0123456789") == std::string_view::npos) {
        // Capped by length, so stoll below sees at most nine digits and cannot overflow; "120"
        // gives 120 seconds.
        if (v.size() > 9) return std::chrono::seconds(999999999);
        return std::chrono::seconds(std::stoll(std::string(v)));
    }
    // IMF-fixdate, the form servers send: "Sun, 06 Nov 1994 08:49:37 GMT".
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The exact length makes the fixed offsets below valid: day at 5, month at 8, year at 12, time
    // from 17.
    if (v.size() != 29 || v[3] != ',' || v.substr(25) != " GMT") return std::nullopt;
    auto digits = [&](size_t at, size_t n, int& out) {
        out = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (v[i] < '0' || v[i] > '9') return false;
            out = out * 10 + (v[i] - '0');
        }
        return true;
    };
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!digits(5, 2, day) || !digits(12, 4, year) || !digits(17, 2, hour) || !digits(20, 2, minute) ||
        !digits(23, 2, second) || v[19] != ':' || v[22] != ':')
        return std::nullopt;
    unsigned month = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (v.substr(8, 3) == months[i]) month = i + 1;
    // Second 60 is let through for a leap second.
    if (month == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    int64_t at = days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second;
    int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A date already past asks for no wait; one that is 30 seconds ahead of now gives 30.
    return std::chrono::seconds(at > now_s ? at - now_s : 0);
}

// The clamp keeps the index inside the table even for retry 0 or 4. For retry 2 the schedule says
// 4 s: a Retry-After of 2 leaves it, 30 raises it to 30, and 300 is cut to 120.
std::chrono::seconds retry_wait(unsigned retry, const Result<HttpResponse>& outcome) {
    std::chrono::seconds wait = kTransferRetryWaits[std::clamp<unsigned>(retry, 1, kTransferRetries) - 1];
    // A 429's wait is the business of the caller that paces its requests
    // (the resolver slows its lookups down and tells the wait); a transfer's
    // own retries keep their schedule for it.
    if (outcome.ok() && outcome->status != 429)
        if (auto header = outcome->header("Retry-After"))
            if (auto asked = parse_retry_after(*header, wall_now())) wait = std::max(wait, std::min(*asked, kMaxRetryAfterWait));
    return wait;
}

Status wait_before_retry(std::chrono::seconds wait, const CancelFlag& cancel) {
    if (!cancel) {
        sleep_for(wait);
        return {};
    }
    constexpr std::chrono::milliseconds kStep{100};
    for (std::chrono::milliseconds left = wait; left.count() > 0; left -= kStep) {
        if (is_cancelled(cancel)) return cancelled_error();
        sleep_for(std::min(left, kStep));
    }
    // Catches a flag set during the last step, before another try is started; a wait of zero gets
    // its one look here.
    if (is_cancelled(cancel)) return cancelled_error();
    return {};
}

Result<HttpResponse> send_with_retries(const std::function<Result<HttpResponse>(unsigned attempt)>& attempt,
                                       const CancelFlag& cancel, const RetryListener& on_retry) {
    return send_with_retries(attempt, cancel, on_retry, {});
}

Result<HttpResponse> send_with_retries(const std::function<Result<HttpResponse>(unsigned attempt)>& attempt,
                                       const CancelFlag& cancel, const RetryListener& on_retry,
                                       const std::function<uint64_t()>& bytes_kept) {
    // Each round that goes on raises one of the two counts, so there are at most 1 + 3 + 12 = 16
    // tries, or 4 without bytes_kept.
    unsigned spent = 0, forward = 0;
    // Bytes held before the first try are the starting mark and do not count as progress.
    uint64_t most_kept = bytes_kept ? bytes_kept() : 0;
    for (unsigned n = 0;; ++n) {
        Result<HttpResponse> outcome = attempt(n);
        bool moved = false;
        if (bytes_kept) {
            uint64_t kept = bytes_kept();
            // Only a broken connection: a server too slow for the floor stays
            // too slow however much it lets through first.
            auto broken = outcome.ok() ? std::nullopt : broken_transfer_of(outcome.error());
            moved = kept > most_kept && forward < kForwardTries &&
                    (broken == BrokenTransfer::Reset || broken == BrokenTransfer::Cut);
            // The mark never goes down: after 500 bytes, a drop to 0 and a return to 400 is no
            // step forward.
            most_kept = std::max(most_kept, kept);
        }
        if (!moved && spent >= kTransferRetries) return outcome;
        std::optional<std::string> reason = retry_reason(outcome);
        if (!reason) return outcome;
        // A forward try names the retry it would have spent without spending it, so several in a
        // row can all say 1 of 3.
        unsigned retry = moved ? std::min(spent + 1, kTransferRetries) : ++spent;
        if (moved) ++forward;
        RetryNotice notice{retry, kTransferRetries, retry_wait(moved ? 1 : retry, outcome), std::move(*reason)};
        // Told before the sleep, so a listener has dropped its own state by the time the next try
        // begins.
        if (on_retry) on_retry(notice);
        VORDA_TRY(wait_before_retry(notice.wait, cancel));
    }
}

}  // namespace vorda
