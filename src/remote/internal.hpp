// Helpers shared by the forge client's source files.
#pragma once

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


}  // namespace vorda::forge_detail
