// Helpers shared by the forge client's source files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http.hpp"
#include "lib/json.hpp"
#include "remote/remote.hpp"

namespace vorda::forge_detail {

inline constexpr uint32_t kConnectTimeoutMs = 20000;

// A request of the client's, ended by the client's cancel flag: no
// redirects, the body capped at 64 MiB (a larger one comes back empty), the
// connect time-out, the wait for the first byte of an API answer and the
// idle limit once it flows (forge_time_limits); no overall limit.
HttpRequest make_request(const ForgeClient& c, std::string method, std::string url);
// The same for a transfer of a file's bytes: no wait of its own for the
// answer, and the idle limit of transfers from the connection on, as long as
// it keeps above the agent's speed floor.
HttpRequest make_transfer_request(const ForgeClient& c, std::string method, std::string url);

// Sends with the client's agent; a transport failure becomes "Failed to
// reach the server: {server}", or "The server {host} did not answer in {n} s"
// for one that was reached, over the agent's error (context_no_answer).
Result<HttpResponse> send_request(const ForgeClient& c, const HttpRequest& req);

// The renewal rule of writes after a 401: an error of the hook, the "renewed,
// try again" error, or none when the answer stands as it came.
std::optional<Error> renewal_after_write_401(const ForgeClient& c);

// Whether a write got a 401 and the client can renew.
inline bool is_renewable_401(const ForgeClient& c, const HttpResponse& r) { return r.status == 401 && c.auth.is_provider(); }

// Removes the token of an Authorization value from an error answer's body,
// so that no excerpt of it can show the token even when a server echoes it.
void scrub_token(HttpResponse& r, std::string_view authorization);

// Parses a whole answer body as one JSON document.
Result<JsonValue> parse_body(std::string_view text);

// "Unexpected response from the server" over a reader's error.
inline Error unexpected(Error cause) { return std::move(cause).context(kUnexpectedResponse); }

// Reads an optional text member: absent and null give the default.
Result<std::string> text_or(const ObjectReader& r, std::string_view key, std::string def = {});

std::string trimmed(std::string_view s);

// A copy of the client with another owner and repository.
ForgeClient with_repo(const ForgeClient& c, std::string owner, std::string repo);

// Builds the ForgeHttpError value.
Error make_forge_http_error(std::string message, uint16_t status);

// Compact JSON with sorted keys.
std::string compact_sorted(const JsonValue& v);

// ---- Requests that change the server -----------------------------------------

// A request that changes the server (a commit, a creation, a topic, a
// removal), once it may have reached the server, came to nothing that says
// whether the server did it: no answer in time, a connection closed before
// the answer, or an answer that is neither a success nor the server's own
// refusal (a 5xx, or a page of a proxy in front of it). Only the server,
// read back, can tell.
struct UnsettledWrite {
    enum class Kind { Silent, Slow, Cut, Answer };
    Kind kind = Kind::Silent;
    uint32_t seconds = 0;  // Silent and Slow: what the wait allowed
    // The failure as the user reads it when the server did not do it: the
    // answer with the server's words cut to their first line, or the
    // transport's error under the words of context_no_answer.
    Error failure;
};

// The request sent once, never repeated: its answer (or the agent's own
// error) when that stands as it came, or what is unsettled about it.
// `context` names the request in its forge error ("Uploading manifest").
struct SentWrite {
    Result<HttpResponse> answer;
    std::optional<UnsettledWrite> unsettled;
};
SentWrite send_write(const ForgeClient& c, HttpRequest req, std::string_view context);

// What the user reads of an unsettled request the server did not do, or
// that could not be read back; empty texts leave the failure as it is.
// "{n}" in the Silent texts stands for the seconds waited.
struct WriteReadBackTexts {
    std::string log_name;  // the request in the log: "the commit of manifest.json"
    std::string silent_not_done, silent_unknown;
    std::string failed_not_done, failed_unknown;
};

// Settles an unsettled request by `landed`, which reads the server back:
// success when it holds what was asked (logged), else the failure.
Status settle_write(const ForgeClient& c, UnsettledWrite u, const std::function<Result<bool>()>& landed,
                    const WriteReadBackTexts& texts);

// The forge error of an answer with the server's words cut to their first
// line (an HTML page's title), so that no page of markup reaches the user.
Error forge_api_error_first_line(std::string_view context, const HttpResponse& answer);


}  // namespace vorda::forge_detail
