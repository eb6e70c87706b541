// The OAuth token endpoint and the browser login with PKCE and a loopback
// redirect listener.
#include "auth/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/http.hpp"
#include "lib/json.hpp"
#include "remote/remote.hpp"
#include "lib/base64.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace {

// A token-rejected error keeps its status as a negative system code below
// this base (the forge HTTP errors use another range).
constexpr int kTokenRejectedBase = -200000;
// An answer above 1 MiB does not fail by its size alone: request_token reads its text as empty, so
// its status still counts.
constexpr uint64_t kTokenBodyLimit = 1048576;

// Secrets of a form never appear in an error text, even when a server
// echoes them back.
std::string redact(std::string text, const FormFields& form) {
    // Only these four fields are masked; client_id and redirect_uri stay readable. Values under
    // four characters are left alone, since replacing such a short run would also hit unrelated
    // words of the message.
    for (const auto& [name, value] : form) {
        if (name != "code" && name != "refresh_token" && name != "code_verifier" && name != "client_secret") continue;
        if (value.size() < 4) continue;
        for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at))
            text.replace(at, value.size(), "[redacted]");
    }
    return text;
}


}  // namespace

// ---- Token endpoint ---------------------------------------------------------

std::string default_oauth_client_id() { return "d57cb8c4-630c-4168-8324-ec79935e18d4"; }

// Only GitLab has a path of its own. The browser login picks its authorize path by the same test,
// so the two choices must stay in step.
std::string token_endpoint_url(std::string_view server, bool gitlab) {
    std::string base = normalize_server_address(server);
    return base + (gitlab ? "/oauth/token" : "/login/oauth/access_token");
}

// request_token stores the HTTP status below the base: a 400 becomes -200400 and a 401 becomes
// -200401. The window ends at -265535, so a positive errno or a code nearer to zero does not
// match.
bool is_token_rejected(const Error& e) {
    int code = e.sys_errno();
    return code <= kTokenRejectedBase && code > kTokenRejectedBase - 65536;
}

// Sorts the outcome into three: no usable answer, a 2xx answer with a token, or a refusal whose
// text is built from the JSON error fields. The flag is cleared first, so a caller that passes it
// reads a defined value after each return; passing null changes nothing else.
Result<TokenResponse> request_token(std::string_view endpoint, const FormFields& form, bool* unconfirmed) {
    if (unconfirmed) *unconfirmed = false;
    HttpAgent agent;
    agent.user_agent = kForgeUserAgent;
    HttpRequest req;
    req.method = "POST";
    req.url = std::string(endpoint);
    req.timeout_ms = 60000;
    req.connect_timeout_ms = 60000;
    req.idle_timeout_s = 60;
    // The form holds a code, verifier or refresh token, which must not be posted on to another
    // address. A 3xx answer therefore ends in the refusal part below.
    req.follow_redirects = false;
    req.max_body_bytes = kTokenBodyLimit;
    req.oversize_is_error = false;
    req.headers.emplace_back("Accept", "application/json");
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::string body;
    // Names and values are encoded before they are joined, so that an & or = inside a value is not
    // taken for a separator.
    for (const auto& [name, value] : form) {
        if (!body.empty()) body += '&';
        body += percent_encode_oauth(name) + "=" + percent_encode_oauth(value);
    }
    req.body = std::move(body);
    // Once the form is out, the server may have issued new tokens (and
    // spent a refresh token) whatever becomes of its answer.
    SentOnce once = send_once(agent, req, endpoint);
    // No answer falls into two cases. If the fate of the form is unknown, the stored failure is
    // returned and the flag warns that a refresh token may already be spent; otherwise the flag
    // stays false and the error only gains context.
    if (!once.answer.ok()) {
        if (unconfirmed) *unconfirmed = once.unconfirmed.has_value();
        if (once.unconfirmed) return std::move(once.unconfirmed->failure);
        return context_no_answer(std::move(once.answer).error(), endpoint);
    }
    const HttpResponse& r = once.answer.value();
    if (unconfirmed) *unconfirmed = r.status >= 500;
    // An oversized or non-UTF-8 body is dropped whole. The empty text then fails the JSON parse: a
    // 2xx turns into an error, and a refusal falls back to answer_first_line.
    std::string text = r.body_over_limit || !is_valid_utf8(r.body) ? std::string() : r.body;

    if (r.status >= 200 && r.status <= 299) {
        auto doc = parse_json_document(text);
        // The reading steps share one lambda so that each way to fail (bad JSON, no object, no
        // access_token) gets the same context below. expires_in and refresh_token may be absent.
        auto read = [&]() -> Result<TokenResponse> {
            if (!doc.ok()) return std::move(doc).error();
            auto o = ObjectReader::open(doc.value());
            if (!o.ok()) return std::move(o).error();
            TokenResponse t;
            VORDA_TRY_ASSIGN(t.access_token, o->req_string("access_token"));
            VORDA_TRY_ASSIGN(t.expires_in, o->opt_u64("expires_in"));
            VORDA_TRY_ASSIGN(t.refresh_token, o->opt_string("refresh_token"));
            return t;
        };
        auto t = read();
        if (!t.ok()) return std::move(t).error().context("Unexpected response from the token endpoint");
        // A token of blanks alone passes the JSON reading, so it has to be caught here.
        if (trim_unicode(t->access_token).empty()) return Error("The server did not return a token");
        return t;
    }

    std::string error, description;
    auto doc = parse_json_document(text);
    if (doc.ok() && doc->is_object()) {
        auto o = ObjectReader::open(doc.value());
        if (o.ok()) {
            auto e = o->opt_string("error");
            auto d = o->opt_string("error_description");
            // If either field cannot be read, both are ignored and the message comes from the
            // answer's first line.
            if (e.ok() && d.ok()) {
                error = e.value().value_or("");
                description = d.value().value_or("");
            }
        }
    }
    std::string message;
    // The description comes first and the code after it, as in "Grant expired (invalid_grant)".
    if (!description.empty()) message = fmt::format("{} ({})", description, error);
    else if (!trim_unicode(error).empty()) message = error;
    else message = answer_first_line(r, text);
    message = redact(std::move(message), form);
    // Only these three codes together with a 400 or 401 count as a rejection. A 403, or a 400 with
    // invalid_request, becomes an ordinary error for which is_token_rejected is false.
    if ((r.status == 400 || r.status == 401) &&
        (error == "invalid_grant" || error == "invalid_client" || error == "unauthorized_client"))
        return Error::system(fmt::format("HTTP {}: {}", r.status, message), kTokenRejectedBase - static_cast<int>(r.status));
    return format_error("Token request: HTTP {}: {}", r.status, message);
}

// ---- Small texts ------------------------------------------------------------

std::string escape_html(std::string_view s) {
    // One pass over the input, so the & of an entity just written is not escaped again: a<b&c
    // becomes a&lt;b&amp;c.
    std::string out;
    for (char ch : s) {
        switch (ch) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(ch);
        }
    }
    return out;
}

// Doubled braces in the style are literal braces for fmt. Title and message are escaped here
// because a refusal carries text from the request's query; callers pass plain text and must not
// escape it first.
std::string callback_page_html(std::string_view title, std::string_view message) {
    return fmt::format(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>VORDA</title><style>"
        "body{{font-family:sans-serif;background:#1b1b1f;color:#eee;display:flex;justify-content:center;padding-top:15vh}}"
        "div{{max-width:32em;text-align:center}}</style></head><body><div><h2>{}</h2><p>{}</p></div></body></html>",
        escape_html(title), escape_html(message));
}

void write_http_reply(int fd, std::string_view status, std::string_view body) {
    std::string all = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
        "Cache-Control: no-store\r\n\r\n{}",
        status, body.size(), body);
    size_t done = 0;
    // send may take only part of the bytes, so the loop goes on after what was accepted. Without
    // MSG_NOSIGNAL, a browser that has already gone would raise SIGPIPE, which ends the program by
    // default.
    while (done < all.size()) {
        ssize_t n = ::send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

std::string percent_encode_oauth(std::string_view s) { return percent_encode_query(s); }

std::string percent_decode_query(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The size test makes sure both digits exist. A broken sequence is kept as it stands, so
        // 100% and %zz come out unchanged. %2B gives a plus, not a space, because a decoded byte
        // is not looked at again.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    // Decoded bytes can be invalid UTF-8, such as a lone %FF. The conversion waits until all bytes
    // are joined, as a multi-byte character arrives in several %XX parts.
    return lossy_utf8_text(out);
}

// Splits before decoding, so an encoded %3D does not separate. a=b=c gives a and b=c; a piece
// without = is a key with an empty value.
std::pair<std::string, std::string> split_query_pair(std::string_view piece) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return {percent_decode_query(piece), std::string()};
    return {percent_decode_query(piece.substr(0, eq)), percent_decode_query(piece.substr(eq + 1))};
}

// An empty query gives no pairs, but an empty piece inside one gives an empty pair: a=1&&b yields
// three. Order and duplicates are kept.
QueryPairs parse_query_pairs(std::string_view query) {
    QueryPairs out;
    if (query.empty()) return out;
    size_t start = 0;
    while (true) {
        size_t amp = query.find('&', start);
        std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        out.push_back(split_query_pair(piece));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// The first pair wins when a key is repeated. An empty value is still a value; only a missing key
// gives nullopt.
std::optional<std::string> query_value(const QueryPairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

Error login_rejected_error(Error e) {
    if (is_token_rejected(e)) return std::move(e).context("The server rejected the login");
    return e;
}

// One known refusal gets advice, because the server's own words do not tell the user what to do.
// The result is plain text; callback_page_html escapes it for the browser.
std::string login_refused_text(std::string_view server_text) {
    if (server_text.find("grant exists with different scope") != std::string_view::npos)
        return "You already granted this application different permissions (this happens if you also use the \"tea\" "
               "CLI). Revoke the old grant in Forgejo (Settings / Applications / Authorized OAuth2 applications), or log "
               "in with a token, or set up your own client_id in the \"Advanced\" section.";
    return fmt::format("The login was refused: {}", server_text);
}

// ---- Browser login ----------------------------------------------------------

namespace {

// KeepWaiting also covers broken and foreign requests, so a stray connection does not end the
// login.
enum class Outcome { KeepWaiting, Code, Failed };

// code is filled only with Outcome::Code, refusal only with Outcome::Failed.
struct Handled {
    Outcome outcome = Outcome::KeepWaiting;
    std::string code;
    std::string refusal;
};

void reply(int fd, std::string_view status, std::string_view title, std::string_view message) {
    write_http_reply(fd, status, callback_page_html(title, message));
}

// Reads one request, answers it and reports what it means for the login; the caller owns and
// closes the socket. Path and state are checked before error and code, so nothing else in the
// query counts until the state matches.
Handled handle_connection(int fd, std::string_view expected_path, std::string_view state) {
    Handled h;
    // On some systems the socket inherits O_NONBLOCK from the listener, and recv would then return
    // at once without data. It is made blocking, with five seconds for each recv so that a silent
    // connection cannot hold up the login for good.
    int flags = ::fcntl(fd, F_GETFL);
    timeval tv{5, 0};
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        reply(fd, "400 Bad Request", "Bad request", "");
        return h;
    }
    std::string data;
    char buf[2048];
    // Ends at the blank line after the headers, at a timeout or close, or once 16384 bytes are
    // reached; what came so far is still parsed. The headers are read although only the first line
    // is used, because closing a socket with unread data can reset the connection and lose the
    // reply.
    while (data.find("\r\n\r\n") == std::string::npos && data.size() < 16384) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    std::string text = lossy_utf8_text(data);
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words;
    {
        // Runs of blanks count as one separator, so no empty word arises: "GET /?code=a HTTP/1.1"
        // gives three words, of which the first two are used.
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
    }
    if (words.size() < 2 || words[0] != "GET") {
        reply(fd, "400 Bad Request", "Bad request", "");
        return h;
    }
    const std::string& target = words[1];
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    // Browsers also ask for things like /favicon.ico; these get a 404 and the wait goes on.
    if (path != expected_path) {
        reply(fd, "404 Not Found", "Not found", "");
        return h;
    }
    QueryPairs pairs = parse_query_pairs(query);
    auto got_state = query_value(pairs, "state");
    // The state ties the redirect to this run. Without a match, neither a refusal nor a code from
    // another login is accepted.
    if (!got_state || *got_state != state) {
        reply(fd, "400 Bad Request", "Invalid request", "This request does not belong to this login.");
        return h;
    }
    // error is looked at before code, so an answer with both counts as a refusal. The same text
    // goes to the browser page and to the caller.
    if (auto error = query_value(pairs, "error")) {
        auto description = query_value(pairs, "error_description");
        std::string server_text = description && !description->empty() ? *description : *error;
        h.refusal = login_refused_text(server_text);
        reply(fd, "200 OK", "Login failed", h.refusal);
        h.outcome = Outcome::Failed;
        return h;
    }
    auto code = query_value(pairs, "code");
    if (code && !code->empty()) {
        reply(fd, "200 OK", "Login successful, you can close this page.", "Return to the VORDA window.");
        h.outcome = Outcome::Code;
        h.code = *code;
        return h;
    }
    reply(fd, "400 Bad Request", "Missing code", "");
    return h;
}

}  // namespace

// The order of steps matters: the port must be bound before the redirect address can be built, and
// the listener must be open before the receiver gets the page. server is put in front of the
// authorize path as given, so a trailing slash would be doubled.
Result<OAuthLoginResult> run_oauth_login(std::string_view server, ServerKind kind, std::optional<std::string_view> client_id_in,
                                         const LoginPageReceiver& receiver, const CancelFlag& cancel,
                                         std::chrono::milliseconds limit) {
    std::string client_id = client_id_in ? std::string(trim_unicode(*client_id_in)) : std::string();
    bool own_client = !client_id.empty();
    if (!own_client) {
        if (kind == ServerKind::GitLab)
            return format_error(
                "GitLab needs an OAuth application: register one on {} (redirect \"http://127.0.0.1/callback\", public "
                "client) and enter its client_id in the \"Advanced\" section, or use a token.",
                server);
        client_id = default_oauth_client_id();
    }

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return Error::from_errno(errno).context("Cannot open a local port for the login");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Loopback only, so other machines cannot connect. Port 0 lets the system choose a free port,
    // which getsockname reads back for the redirect address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 16) != 0)
        return Error::from_errno(errno).context("Cannot open a local port for the login");
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return Error::from_errno(errno).context("Cannot open a local port for the login");
    int port = ntohs(addr.sin_port);

    // 64 random bytes encode to 86 characters, or 88 with padding, both within the 43 to 128 that
    // PKCE allows for a verifier. The 16 state bytes become 32 hex digits.
    uint8_t verifier_bytes[64], state_bytes[16];
    VORDA_TRY(random_bytes(verifier_bytes, sizeof verifier_bytes));
    VORDA_TRY(random_bytes(state_bytes, sizeof state_bytes));
    std::string verifier = base64_encode(
        std::string_view(reinterpret_cast<const char*>(verifier_bytes), sizeof verifier_bytes), true, false);
    // The hash covers the encoded verifier text, not the raw bytes, because the server repeats the
    // calculation on the text it gets as code_verifier.
    Sha256 digest = sha256_digest(verifier);
    std::string challenge = base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), true, false);
    std::string state = to_hex(state_bytes, sizeof state_bytes);

    std::string expected_path = own_client ? "/callback" : "/";
    std::string redirect = fmt::format("http://127.0.0.1:{}{}", port, expected_path);
    bool gitlab = kind == ServerKind::GitLab;
    std::string page = fmt::format(
        "{}{}?client_id={}&redirect_uri={}&response_type=code&state={}&scope={}&code_challenge={}&code_challenge_method=S256",
        server, gitlab ? "/oauth/authorize" : "/login/oauth/authorize", percent_encode_oauth(client_id),
        percent_encode_oauth(redirect), percent_encode_oauth(state), percent_encode_oauth(gitlab ? "api" : ""),
        percent_encode_oauth(challenge));
    // Connections already queue on the listener here, so a redirect that comes before the loop
    // starts is not lost.
    if (receiver) receiver(page);

    // accept must not block, or the loop could not look at the cancel flag and the deadline.
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return Error::from_errno(errno).context("Failed to set up the local login port");

    const auto deadline = monotonic_now() + limit;
    std::string code;
    while (true) {
        if (is_cancelled(cancel)) return cancelled_error();
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // None of these means a broken listener: nothing is waiting, a signal came in, or the
            // browser dropped its connection before it was accepted. The deadline is tested after
            // a look at the queue, so a redirect already waiting is still served.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                if (monotonic_now() >= deadline)
                    return Error("Timed out: no response from the browser within 5 minutes. Try again!");
                sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            return Error::from_errno(errno).context("Local login port error");
        }
        UniqueFd conn(fd);
        Handled h = handle_connection(conn.get(), expected_path, state);
        conn.reset();
        if (h.outcome == Outcome::Failed) return Error(h.refusal);
        if (h.outcome == Outcome::Code) {
            code = std::move(h.code);
            break;
        }
    }
    listener.reset();
    // A cancel that came during the last connection stops here, before the code is sent to the
    // token endpoint.
    if (is_cancelled(cancel)) return cancelled_error();
    // client_id and redirect_uri must repeat what the login page was opened with, and the verifier
    // must be the one behind the challenge, or the server refuses the exchange.
    FormFields form{{"grant_type", "authorization_code"},
                    {"client_id", client_id},
                    {"code", code},
                    {"redirect_uri", redirect},
                    {"code_verifier", verifier}};
    auto tokens = request_token(token_endpoint_url(server, gitlab), form);
    if (!tokens.ok()) return login_rejected_error(std::move(tokens).error());
    return OAuthLoginResult{std::move(tokens).value(), client_id};
}

// Returns a record ready to be stored but does not store it. If the user lookup fails after a
// successful exchange, the new tokens are dropped with the error.
Result<Credentials> complete_oauth_login(std::string_view server_in, std::optional<std::string_view> client_id,
                                         const LoginPageReceiver& receiver, const CancelFlag& cancel,
                                         std::chrono::milliseconds limit) {
    VORDA_TRY_ASSIGN(std::string server, validate_server_address(server_in));
    // An unanswered probe counts as Forgejo.
    ServerKind kind = detect_server_kind(server).value_or(ServerKind::Forgejo);
    VORDA_TRY_ASSIGN(OAuthLoginResult result, run_oauth_login(server, kind, client_id, receiver, cancel, limit));
    RemoteConfig remote = new_remote_config(server, "", "");
    remote.kind = kind;
    auto user = fetch_current_user(forge_client_with_token(remote, std::string_view(result.tokens.access_token)));
    if (!user.ok()) return std::move(user).error().context("Failed to fetch the user after login");
    Credentials c;
    c.server = server;
    c.kind = AuthKind::OAuth;
    c.access = result.tokens.access_token;
    if (result.tokens.refresh_token && !result.tokens.refresh_token->empty()) c.refresh = result.tokens.refresh_token;
    // The server counts seconds from now, the record holds a point in time: 7200 becomes the
    // current Unix time plus 7200. Without a value the field stays unset.
    if (result.tokens.expires_in) c.expires_at = expiry_from_now(*result.tokens.expires_in);
    // The id actually used, the built-in one included, since a refresh token belongs to the client
    // it was issued to.
    c.client_id = result.client_id;
    c.server_kind = kind;
    c.login = std::move(user).value();
    return c;
}

}  // namespace vorda
