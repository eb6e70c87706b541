// The retries of transfers that are safe to repeat (downloads, and uploads
// that first look whether an earlier try already stored the file): which
// outcomes are worth another try, how long to wait before it, and what the
// progress line says meanwhile. Requests that change state in ways a repeat
// could double are never sent through here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/http.hpp"
#include "lib/progress.hpp"

namespace vorda {

// Tries after the first, and the waits before them.
inline constexpr unsigned kTransferRetries = 3;
inline constexpr std::array<std::chrono::seconds, kTransferRetries> kTransferRetryWaits{
    std::chrono::seconds(1), std::chrono::seconds(4), std::chrono::seconds(10)};
// Tries of a download that each kept more of it than any try before; they
// spend none of the retries above, up to this many of them.
inline constexpr unsigned kForwardTries = 12;
// A server's Retry-After lengthens a wait up to this much, never beyond.
inline constexpr std::chrono::seconds kMaxRetryAfterWait{120};

// One retry about to be waited for: the `retry`th of `of`, after `wait`,
// because of `reason` ("connection reset", "HTTP 503").
struct RetryNotice {
    unsigned retry = 0;
    unsigned of = kTransferRetries;
    std::chrono::seconds wait{0};
    std::string reason;
};
// Told before each wait. A transfer that keeps state of its own between tries
// (a body gathered so far) also drops it here: the next try starts again.
using RetryListener = std::function<void(const RetryNotice&)>;

// "retrying in 4 s (2 of 3): connection reset", translated.
std::string retry_notice_text(const RetryNotice& notice);
// The notice as a message of `progress`, after the name of what is moved:
// "{what}: retrying in …".
RetryListener retry_notices_to(const ProgressCallback& progress, std::string what);

// Why the outcome of one try is worth another: a connection reset or cut, a
// time limit, an answer that stalled or came too slowly, or a 429, 500, 502,
// 503 or 504 answer. None for every other outcome, a cancel among them.
std::optional<std::string> retry_reason(const Result<HttpResponse>& outcome);
// The same for an error alone.
std::optional<std::string> retry_reason(const Error& e);

// How long a Retry-After header asks to wait: delta seconds or an HTTP date
// (against `now`); none for anything else.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

// The wait before the `retry`th retry (1-based), lengthened by a 5xx
// answer's Retry-After, up to kMaxRetryAfterWait.
std::chrono::seconds retry_wait(unsigned retry, const Result<HttpResponse>& outcome);

// Sleeps through the clock seam; with a flag, in short steps, so that a set
// flag ends the wait at once with "Cancelled".
Status wait_before_retry(std::chrono::seconds wait, const CancelFlag& cancel);

// Runs `attempt` (given 0 for the first try, then 1, 2, 3) until its outcome
// is not worth another try or the retries are spent, telling `on_retry`
// before each wait; returns the last outcome. A Cancel during a wait gives
// "Cancelled".
Result<HttpResponse> send_with_retries(const std::function<Result<HttpResponse>(unsigned attempt)>& attempt,
                                       const CancelFlag& cancel, const RetryListener& on_retry);
// The same for a download that keeps its bytes between tries and continues
// them: `bytes_kept` tells how many it holds. A try whose connection was cut
// or reset and after which it holds more than ever before spends no retry
// (up to kForwardTries such tries): a network that breaks every so often
// still brings the file, while one that lets nothing through, or a server
// too slow for the floor, ends it after the usual retries. Its notice tells
// the retry it would have spent; the wait is the first one.
Result<HttpResponse> send_with_retries(const std::function<Result<HttpResponse>(unsigned attempt)>& attempt,
                                       const CancelFlag& cancel, const RetryListener& on_retry,
                                       const std::function<uint64_t()>& bytes_kept);

}  // namespace vorda
