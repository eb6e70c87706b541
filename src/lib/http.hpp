// Blocking HTTP/1.1 client over TLS (libcurl), one agent shared by threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "lib/progress.hpp"

namespace vorda {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The slowest a transfer may be: moving fewer than `bytes_per_s` bytes a
// second for `seconds` seconds on end stops it with "The server is too
// slow: …". A server that sends a byte now and then never trips the idle
// limit, so only this ends it. Zero in either field is no floor.
struct SpeedFloor {
    uint32_t bytes_per_s = 1024;
    uint32_t seconds = 60;
};
// The floor of requests that do not name their own: 1 KiB/s for 60 s, or
// what a test put in its place.
SpeedFloor default_speed_floor();
// Tests put a shorter floor in place (none restores the usual one).
void set_speed_floor_for_testing(std::optional<SpeedFloor> floor);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;  // sent when body_reader is empty
    // Streaming upload: fills buf with up to n bytes, returns the count (0 = end).
    std::function<Result<size_t>(char* buf, size_t n)> body_reader;
    uint64_t body_size = 0;  // length of the streamed body
    // Streaming download: receives each chunk (at most 256 KiB) of a 2xx answer
    // body; an error aborts. When set, a 2xx body is not collected in
    // HttpResponse::body; other answers' bodies are, up to 1 MiB.
    std::function<Status(std::string_view chunk)> on_data;
    // Streaming download: called once with the status and headers of a 2xx
    // answer before its first chunk reaches on_data (e.g. to read
    // Content-Length); an error aborts the transfer.
    std::function<Status(long status, const HttpHeaders& headers)> on_response;
    uint64_t max_body_bytes = 0;      // 0 = unlimited; larger answers fail while reading
    // false: an answer over max_body_bytes is not an error but comes back with
    // its status and headers, an empty body and body_over_limit set.
    bool oversize_is_error = true;
    uint32_t connect_timeout_ms = 30000;
    uint32_t timeout_ms = 0;          // whole request, 0 = none
    uint32_t idle_timeout_s = 60;     // no data for this long fails the request, 0 = none
    std::optional<SpeedFloor> speed_floor;  // none: default_speed_floor()
    // Once the request is sent in full (its body, if it has one), the first
    // byte of its answer is awaited this long at most, with neither the idle
    // limit nor the speed floor (a server may take long to store and check a
    // large file, or to do what it was asked). Once the answer begins, the
    // idle limit and the floor hold again, the floor counted from there.
    // 0 = the idle limit and the floor run from the connection on.
    uint32_t answer_wait_s = 0;
    bool follow_redirects = false;
    uint32_t max_redirects = 10;
    bool allow_https_to_http = false;  // never set by callers that carry secrets
    CancelFlag cancel;                 // checked while waiting
    // Set once the connection is made and the request begins to go out: from
    // then on the server may act on it, whatever becomes of its answer.
    std::shared_ptr<std::atomic<bool>> went_out;
    // A request that changes the server: sent on a connection of its own.
    // Over a kept-alive one that the server closed meanwhile, the transfer
    // library would send it again by itself when no answer came, though the
    // server may have acted on the first.
    bool never_resend = false;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // names as received, in order
    std::string body;
    std::string effective_url;
    bool body_over_limit = false;  // see HttpRequest::oversize_is_error
    // Case-insensitive lookup of the last header of that name.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpAgent {
public:
    HttpAgent();
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // Transport failures are errors; any HTTP status is a response.
    // Cancellation gives the "Cancelled" error.
    Result<HttpResponse> send(const HttpRequest& req);

    std::string user_agent = "vorda/1.2.0";
    // PEM file of the certificates to trust instead of the system's store
    // (tests with their own TLS servers). Verification itself is always on.
    std::string ca_file;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The certificate bundle a transfer trusts when its agent names none: the
// first file of the places the distributions keep theirs (Debian's first, as
// the libcurl this is built with names it). The bundle carries Debian's
// libcurl, whose own default is missing on Fedora and openSUSE; empty when no
// place holds a file (libcurl's default then stands).
std::string choose_ca_bundle(const std::function<bool(const std::string& file)>& is_file);
// The same for this system, looked up once.
const std::string& system_ca_bundle();

// The process-wide agent (connection sharing between worker threads).
std::shared_ptr<HttpAgent> shared_http_agent();

// A server that was reached but did not answer in time: the idle limit, the
// speed floor or the overall limit ended the request after the connection
// was made, or the wait for its answer (HttpRequest::answer_wait_s) ran out.
// What the agent's error tells of it; none for every other failure, a
// connection that could not be made among them.
struct LateAnswer {
    uint32_t seconds = 0;       // what the limit that ended it allowed
    bool after_upload = false;  // the body was sent; the server's answer did not come
    bool began = false;         // some of the answer came, too slowly
};
std::optional<LateAnswer> late_answer_of(const Error& e);

// A transfer the network broke off: the connection was reset or closed
// before the answer was whole, or a time limit ran out (also one of
// connecting). What the agent's error tells of it; none for every other
// failure (a refused connection, a name that does not resolve, a refused
// certificate, a failure of the caller's own callbacks).
enum class BrokenTransfer { Reset, Cut, TimedOut };
std::optional<BrokenTransfer> broken_transfer_of(const Error& e);

// The error of a request to `server` that got no answer in time: "The
// server {host} did not answer in {n} s" when it was reached and nothing of
// the answer came, "The server {host} answered too slowly" when some of it
// came (both translated), otherwise "Failed to reach the server: {server}";
// the agent's error is the cause of all three.
Error context_no_answer(Error cause, std::string_view server);

// A request that changes something on the server, sent once and never
// repeated (never_resend). A failure the server may have done the request
// behind (no answer in time, or the connection closed after the request
// went out) is `unconfirmed`: then `answer` holds the transport's error
// flattened, and `failure` the same worded for the user (context_no_answer,
// or "closed the connection without an answer"). A failure before the
// request went out, or a cancel, stays in `answer` as the agent gave it.
struct UnconfirmedSend {
    std::optional<LateAnswer> late;  // none: closed after the request went out
    Error failure;
};
struct SentOnce {
    Result<HttpResponse> answer;
    std::optional<UnconfirmedSend> unconfirmed;
};
SentOnce send_once(HttpAgent& agent, HttpRequest req, std::string_view server);

// ---- Answers ------------------------------------------------------------------

// Whether an answer is an HTML page (its Content-Type says so, or its text
// begins as one): a page of a proxy or a web server, not an API's words.
bool is_html_answer(const HttpResponse& r, std::string_view text);
// The words of a failed answer cut to their first line, so that no page of
// markup reaches the user: an HTML page's title (or, without one, its first
// words), else the first line of `text`, the caller's reading of the body.
std::string answer_first_line(const HttpResponse& r, std::string_view text);

// ---- Addresses ---------------------------------------------------------------

// The host part of a URL authority ("host:port", "[v6]:port"): an IPv6
// address without its brackets; no user info is taken off.
std::string authority_host(std::string_view authority);
// The host of an address ("scheme://user@host:port/path"), without user info
// or port; the whole text stands for the authority when it has no "://".
std::string url_host(std::string_view url);
// Four dotted decimal parts (0 to 255, at most three digits) beginning with 127.
bool is_ipv4_loopback(std::string_view host);
// ::1 in any written form: eight hex groups, all zero but a final 1, "::" allowed.
bool is_ipv6_loopback(std::string_view host);
// "localhost" or a loopback address, in lower case.
bool is_loopback_host(std::string_view host);
// An http:// address (case and blanks around it do not count) whose host is
// not this machine: what it sends can be read on the way.
bool is_insecure_http_address(std::string_view text);

// Percent-encodes one URL path segment (everything but unreserved characters).
std::string percent_encode_segment(std::string_view s);
// Percent-encodes a query component.
std::string percent_encode_query(std::string_view s);

}  // namespace vorda
