// OAuth 2.0 for forge logins: the token endpoint (code exchange and refresh)
// and the browser login with PKCE (S256), a state value and a one-shot
// loopback listener for the redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "auth/credentials.hpp"
#include "lib/error.hpp"
#include "lib/progress.hpp"

namespace vorda {

// ---- Token endpoint ---------------------------------------------------------

struct TokenResponse {
    std::string access_token;
    std::optional<uint64_t> expires_in;
    std::optional<std::string> refresh_token;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The public client id of the "tea" application that Forgejo and Gitea
// servers provide; used when the user registered no client of their own.
std::string default_oauth_client_id();
std::string token_endpoint_url(std::string_view server, bool gitlab);
// POSTs the form; a refusal for good is a token-rejected error. A failure
// sets `unconfirmed` when the server may have done what the form asked
// without saying so: an answer of 500 or above, a connection closed after
// the form went out, or no answer in time.
Result<TokenResponse> request_token(std::string_view endpoint, const FormFields& form, bool* unconfirmed = nullptr);
// Whether the error (or its innermost cause) is a token-rejected error.
bool is_token_rejected(const Error& e);

// ---- Browser login ----------------------------------------------------------

// Receives the login page's address once, before the wait begins.
using LoginPageReceiver = std::function<void(const std::string& url)>;

struct OAuthLoginResult {
    TokenResponse tokens;
    std::string client_id;
};

inline constexpr std::chrono::seconds kOAuthLoginLimit{300};

Result<Credentials> complete_oauth_login(std::string_view server, std::optional<std::string_view> client_id,
                                         const LoginPageReceiver& receiver, const CancelFlag& cancel,
                                         std::chrono::milliseconds limit = kOAuthLoginLimit);
Result<OAuthLoginResult> run_oauth_login(std::string_view server, ServerKind kind, std::optional<std::string_view> client_id,
                                         const LoginPageReceiver& receiver, const CancelFlag& cancel,
                                         std::chrono::milliseconds limit = kOAuthLoginLimit);

std::string login_refused_text(std::string_view server_text);
Error login_rejected_error(Error e);
std::string callback_page_html(std::string_view title, std::string_view message);
// Writes a whole HTTP/1.1 answer to a connected socket; failures are ignored.
void write_http_reply(int fd, std::string_view status, std::string_view body);
std::string escape_html(std::string_view s);
std::string percent_encode_oauth(std::string_view s);
std::string percent_decode_query(std::string_view s);
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::pair<std::string, std::string> split_query_pair(std::string_view piece);
QueryPairs parse_query_pairs(std::string_view query);
std::optional<std::string> query_value(const QueryPairs& pairs, std::string_view key);

}  // namespace vorda
