// The forge client core: construction, the Authorization header, the GET
// with one retry after a renewed login, error texts, addresses and the
// server-kind probe with its process-wide cache.
#include <condition_variable>
#include <map>
#include <mutex>

#include "remote/remote.hpp"
#include "lib/clock.hpp"
#include "lib/http.hpp"
#include "lib/retry.hpp"
#include "remote/internal.hpp"
#include "lib/text.hpp"
#include "lib/applog.hpp"
#include "lib/i18n.hpp"

namespace vorda {

namespace forge_detail {

// A forge HTTP error keeps its status as a negative system code below this
// base, so the status survives any number of context layers wrapped around it.
constexpr int kForgeStatusCodeBase = -100000;

namespace {

// The settings common to all forge requests. An oversized body does not fail the request but is
// flagged, and answer_text then gives an empty text. Redirects are not followed, so a 3xx comes
// back to the caller as the answer. No cancel flag is set here, as the server-kind probe has no
// client to take one from.
HttpRequest api_request(std::string method, std::string url) {
    const ForgeTimeLimits limits = forge_time_limits();
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.connect_timeout_ms = kConnectTimeoutMs;
    req.timeout_ms = 0;
    req.answer_wait_s = limits.api_answer_s;
    req.idle_timeout_s = limits.api_idle_s;
    req.max_body_bytes = kForgeBodyLimit;
    req.oversize_is_error = false;
    req.follow_redirects = false;
    return req;
}

}  // namespace

HttpRequest make_request(const ForgeClient& c, std::string method, std::string url) {
    HttpRequest req = api_request(std::move(method), std::move(url));
    req.cancel = c.cancel;
    return req;
}

// For file contents: the wait for an answer is set to 0 and the idle limit is the one for
// transfers, since a large file may take far longer than an API call.
HttpRequest make_transfer_request(const ForgeClient& c, std::string method, std::string url) {
    HttpRequest req = make_request(c, std::move(method), std::move(url));
    req.answer_wait_s = 0;
    req.idle_timeout_s = forge_time_limits().transfer_idle_s;
    return req;
}

// Error bodies are quoted in messages and logs, so a token that the server echoes is blanked
// there. Successful bodies stay untouched, because callers parse them. The token is what follows
// the first space of the header: "Bearer abcd1234" gives "abcd1234".
void scrub_token(HttpResponse& r, std::string_view authorization) {
    if (r.status >= 200 && r.status <= 299) return;
    size_t space = authorization.find(' ');
    std::string_view token = space == std::string_view::npos ? authorization : authorization.substr(space + 1);
    if (token.size() < 4) return;
    for (size_t at = r.body.find(token); at != std::string::npos; at = r.body.find(token, at))
        r.body.replace(at, token.size(), "[redacted]");
}

Result<HttpResponse> send_request(const ForgeClient& c, const HttpRequest& req) {
    auto r = c.agent->send(req);
    if (!r.ok()) {
        // A cancellation is passed on without added context, as it is no fault of the server's.
        if (r.error().is_cancelled()) return std::move(r).error();
        return context_no_answer(std::move(r).error(), c.remote.server);
    }
    for (const auto& [name, value] : req.headers)
        if (name == "Authorization") scrub_token(r.value(), value);
    return r;
}

// Renews the login after a refused write but does not repeat the write. It gives the renewal's own
// error, or the request to try again once renewed; none means that the caller's 401 stands,
// because there is no provider or nothing was renewed.
std::optional<Error> renewal_after_write_401(const ForgeClient& c) {
    const auto* p = std::get_if<ForgeAuth::Provider>(&c.auth.v);
    if (!p) return std::nullopt;
    auto renewed = (*p->renewal_hook)();
    if (!renewed.ok()) return std::move(renewed).error();
    if (renewed.value()) return Error(kTokenRenewedTryAgain);
    return std::nullopt;
}

Result<JsonValue> parse_body(std::string_view text) { return parse_json_document(text); }

// Only an absent value gives `def`; an error of the reader is passed on, not hidden behind the
// default.
Result<std::string> text_or(const ObjectReader& r, std::string_view key, std::string def) {
    auto v = r.opt_string(key);
    if (!v.ok()) return std::move(v).error();
    return v.value() ? std::move(*v.value()) : std::move(def);
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

// The copy shares the HTTP agent of `c`; only the address of the repo differs.
ForgeClient with_repo(const ForgeClient& c, std::string owner, std::string repo) {
    ForgeClient out = c;
    out.remote.owner = std::move(owner);
    out.remote.repo = std::move(repo);
    return out;
}

// Status 404 becomes code -100404, which find_http_status_in_chain turns back into 404.
Error make_forge_http_error(std::string message, uint16_t status) {
    return Error::system(std::move(message), kForgeStatusCodeBase - static_cast<int>(status));
}

std::string compact_sorted(const JsonValue& v) { return write_json(v, false, true); }

Error forge_api_error_first_line(std::string_view context, const HttpResponse& answer) {
    HttpResponse shortened;
    shortened.status = answer.status;
    shortened.body = answer_first_line(answer, answer_text(answer));
    return forge_api_error(context, shortened);
}

// Sends a write once and sorts the outcome. Without `unsettled` the answer is final, be it
// success, refusal or a definite error; with it, the server may or may not have done the write,
// and settle_write has to find out.
SentWrite send_write(const ForgeClient& c, HttpRequest req, std::string_view context) {
    SentOnce sent = send_once(*c.agent, req, c.remote.server);
    SentWrite out{std::move(sent.answer), std::nullopt};
    if (!out.answer.ok()) {
        // No unconfirmed part means that the failure itself is certain, so there is nothing to
        // read back.
        if (!sent.unconfirmed) return out;
        UnsettledWrite u;
        if (const auto& late = sent.unconfirmed->late) {
            // A late answer that had begun is Slow, one that never began is Silent; both keep the
            // seconds for the message. A failure without a late record is Cut.
            u.kind = late->began ? UnsettledWrite::Kind::Slow : UnsettledWrite::Kind::Silent;
            u.seconds = late->seconds;
        } else {
            u.kind = UnsettledWrite::Kind::Cut;
        }
        u.failure = std::move(sent.unconfirmed->failure);
        out.unsettled = std::move(u);
        return out;
    }
    HttpResponse& r = out.answer.value();
    for (const auto& [name, value] : req.headers)
        if (name == "Authorization") scrub_token(r, value);
    if (r.status >= 200 && r.status <= 299) return out;
    // The server's own refusals are answers of its API; a failing server or
    // a proxy in front of it answers 5xx, or with a page of its own. A 401
    // stays the server's, for the renewal of the login.
    if (r.status >= 500 || (r.status != 401 && is_html_answer(r, answer_text(r)))) {
        UnsettledWrite u;
        u.kind = UnsettledWrite::Kind::Answer;
        u.failure = forge_api_error_first_line(context, r);
        out.unsettled = std::move(u);
    }
    return out;
}

// Decides an unsettled write by asking `landed` whether the server holds the result. If it does,
// the write counts as done despite the failure; if not, or if that cannot be told, the caller gets
// an error worded from `texts`.
Status settle_write(const ForgeClient& c, UnsettledWrite u, const std::function<Result<bool>()>& landed,
                    const WriteReadBackTexts& texts) {
    const bool silent = u.kind == UnsettledWrite::Kind::Silent || u.kind == UnsettledWrite::Kind::Slow;
    // With 30 seconds, "{n}" in a text becomes "30".
    auto with_seconds = [&](const std::string& text) { return fill_placeholder(text, "{n}", std::to_string(u.seconds)); };
    auto there = landed();
    if (!there.ok()) {
        // A cancelled read-back ends as a cancellation, not as an unknown outcome.
        if (there.error().is_cancelled()) return std::move(there).error();
        const std::string& unknown = silent ? texts.silent_unknown : texts.failed_unknown;
        // An empty text means that the caller has no wording for this case, so the first failure
        // is returned as it is.
        if (unknown.empty()) return std::move(u.failure);
        // A silent server gave no answer worth showing, so here the read-back's error is the one
        // reported.
        if (silent) return std::move(there).error().context(with_seconds(unknown));
        // The failed answer says more than why the read-back failed too.
        log_line(fmt::format("Reading back {} failed: {}", texts.log_name, there.error().full()));
        return std::move(u.failure).context(unknown);
    }
    if (there.value()) {
        log_line(fmt::format("The answer to {} ({}) did not say whether it was done ({}); the server holds it, so it was",
                             texts.log_name, c.remote.server, u.failure.full()));
        return {};
    }
    // Only a write without any answer gets the timed text. A Slow one returns its own failure
    // unchanged, and the rest are wrapped in failed_not_done where that text is given.
    if (u.kind == UnsettledWrite::Kind::Silent && !texts.silent_not_done.empty())
        return Error(with_seconds(texts.silent_not_done));
    if (u.kind == UnsettledWrite::Kind::Slow || texts.failed_not_done.empty()) return std::move(u.failure);
    return std::move(u.failure).context(texts.failed_not_done);
}

}  // namespace forge_detail

using namespace forge_detail;

// "host//" becomes "host", and a text of slashes only becomes empty. The kind cache uses this form
// as its key, so spellings that differ in trailing slashes share one entry.
std::string trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::string ForgeClient::server() const { return trim_trailing_slashes(remote.server); }

std::optional<ServerKind> ForgeClient::server_kind() const {
    // A configured kind wins. Otherwise this call may block on a network probe, and none means
    // that the server did not answer.
    if (remote.kind) return remote.kind;
    return detect_server_kind(remote.server);
}

namespace {

std::shared_ptr<HttpAgent> new_agent() {
    auto a = std::make_shared<HttpAgent>();
    a->user_agent = kForgeUserAgent;
    return a;
}

}  // namespace

ForgeClient forge_client_with_token(const RemoteConfig& remote, std::optional<std::string_view> token) {
    ForgeClient c;
    c.remote = remote;
    c.agent = new_agent();
    std::string t = token ? trimmed(*token) : std::string();
    // A blank token counts as none, so that no Authorization header with an empty credential is
    // sent.
    if (t.empty()) c.auth.v = ForgeAuth::None{};
    else c.auth.v = ForgeAuth::Token{std::move(t)};
    return c;
}

ForgeClient forge_client_read_token(const RemoteConfig& remote) {
    return forge_client_with_token(remote, std::string_view(remote.read_token));
}

ForgeClient forge_client_with_provider(const RemoteConfig& remote, TokenProvider token_provider, RenewalHook renewal_hook) {
    ForgeClient c;
    c.remote = remote;
    c.agent = new_agent();
    // Held by shared pointers, so copies made by with_cancel or with_repo call the same two
    // functions.
    c.auth.v = ForgeAuth::Provider{std::make_shared<const TokenProvider>(std::move(token_provider)),
                                   std::make_shared<const RenewalHook>(std::move(renewal_hook))};
    return c;
}

// Returns a copy with its flag replaced; the original client keeps its own, so one operation can
// be cancelled without touching others.
ForgeClient with_cancel(const ForgeClient& c, CancelFlag cancel) {
    ForgeClient out = c;
    out.cancel = std::move(cancel);
    return out;
}

// An empty optional means that the request goes out without a login, while an error means that the
// provider failed and nothing should be sent. A provider is asked on each call, which is how a GET
// after a renewal gets the new token.
Result<std::optional<std::string>> authorization_header(const ForgeClient& c) {
    std::string token;
    if (std::holds_alternative<ForgeAuth::None>(c.auth.v)) return std::optional<std::string>();
    if (const auto* t = std::get_if<ForgeAuth::Token>(&c.auth.v)) {
        token = t->token;
    } else {
        const auto& p = std::get<ForgeAuth::Provider>(c.auth.v);
        auto got = (*p.token_provider)();
        if (!got.ok()) return std::move(got).error();
        if (!got.value()) return std::optional<std::string>();
        token = trimmed(*got.value());
        if (token.empty()) return std::optional<std::string>();
    }
    // The scheme depends on the server kind, so this may start a probe when the kind is neither
    // configured nor cached.
    return std::optional<std::string>((c.is_gitlab() ? "Bearer " : "token ") + token);
}

Result<SentAnswer> send_get(const ForgeClient& c, const std::string& url, uint64_t offset, const CancelFlag& cancel) {
    HttpRequest req = make_request(c, "GET", url);
    // A flag passed in replaces the client's; an empty one leaves that in force.
    if (cancel) req.cancel = cancel;
    // Offset 1024 asks for "bytes=1024-", the rest from that byte on. With 0 no header is sent and
    // the whole file is requested.
    if (offset != 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    auto auth = authorization_header(c);
    if (!auth.ok()) return std::move(auth).error();
    bool sent = false;
    if (auth.value()) {
        req.headers.emplace_back("Authorization", *auth.value());
        sent = true;
    }
    // A GET changes nothing: one that the network broke off, or a server's
    // passing failure, is asked again.
    auto r = send_with_retries([&](unsigned) { return send_request(c, req); }, req.cancel, {});
    if (!r.ok()) return std::move(r).error();
    return SentAnswer{std::move(r).value(), sent};
}

Result<HttpResponse> http_get(const ForgeClient& c, const std::string& url) {
    auto first = send_get(c, url);
    if (!first.ok()) return std::move(first).error();
    // Renewal makes sense only if a login was sent and a provider can replace it; a 401 to an
    // anonymous request is returned as it is.
    if (first->sent_authorization && first->answer.status == 401 && c.auth.is_provider()) {
        const auto& p = std::get<ForgeAuth::Provider>(c.auth.v);
        auto renewed = (*p.renewal_hook)();
        if (!renewed.ok()) return std::move(renewed).error();
        if (!renewed.value()) return std::move(first->answer);
        // Asked a second time only once: another 401 goes to the caller, so a login that stays
        // refused cannot loop.
        auto second = send_get(c, url);
        if (!second.ok()) return std::move(second).error();
        return std::move(second->answer);
    }
    return std::move(first->answer);
}

// Gives the whole body or nothing. An oversized or invalid UTF-8 body yields an empty text, never
// a cut one, so callers cannot mistake a part for the full answer.
std::string answer_text(const HttpResponse& answer) {
    if (answer.body_over_limit || answer.body.size() > kForgeBodyLimit) return {};
    if (!is_valid_utf8(answer.body)) return {};
    return answer.body;
}

Error forge_api_error(std::string_view context, const HttpResponse& answer) {
    const char* hint = "";
    switch (answer.status) {
    case 401: hint = " – invalid or expired token, or the token lacks permission for this"; break;
    case 403: hint = " – the token lacks permission for this"; break;
    case 404: hint = " – not found (are the server/owner/repo name correct?)"; break;
    case 413: hint = " – the file is too large for the server (Forgejo LIMIT_SIZE_GENERIC or proxy body limit)"; break;
    default: break;
    }
    std::string excerpt = truncate_chars(answer_text(answer), 300);
    // A status outside 0 to 65535 is stored as 0 in the code, while the message still shows the
    // number received.
    auto status = static_cast<uint16_t>(answer.status < 0 || answer.status > 65535 ? 0 : answer.status);
    return make_forge_http_error(fmt::format("{}: HTTP {}{}\n{}", context, answer.status, hint, excerpt), status);
}

std::optional<uint16_t> find_http_status_in_chain(const Error& e) {
    // Only the innermost error of a chain carries a system code, and a forge
    // HTTP error never has a cause, so it is always that innermost one.
    int code = e.sys_errno();
    // Accepts codes from -100000 down to -165535, that is statuses 0 to 65535. Ordinary errno
    // values are positive and fall outside.
    if (code > kForgeStatusCodeBase || code < kForgeStatusCodeBase - 65535) return std::nullopt;
    return static_cast<uint16_t>(kForgeStatusCodeBase - code);
}

Status check_repo_readable(const ForgeClient& c) {
    auto r = http_get(c, c.is_gitlab() ? gitlab_project_url(c) : forgejo_repo_url(c));
    if (!r.ok()) return std::move(r).error();
    if (r->status == 200) return {};
    // Forges often answer 404 for a private repo to hide that it exists, so without a token all
    // three statuses are reported as a private modpack. With a token the status and its hint are
    // shown instead.
    if ((r->status == 401 || r->status == 403 || r->status == 404) && !c.auth.has_token()) return Error(kModpackPrivate);
    return forge_api_error("The modpack repo is not accessible", *r);
}

// ---- Addresses -------------------------------------------------------------

// The forge client has always sent '~' as "%7E" (both forges read either
// form); addresses it builds keep that spelling.
std::string percent_encode_component(std::string_view s) {
    std::string out;
    // This runs over text that is already encoded and changes only '~', so the percent signs of
    // the first pass are not encoded again.
    for (char ch : percent_encode_segment(s)) {
        if (ch == '~') out += "%7E";
        else out.push_back(ch);
    }
    return out;
}

// Owner and repo are encoded one by one, which keeps the slash between them a path separator.
std::string forgejo_repo_url(const ForgeClient& c) {
    return fmt::format("{}/api/v1/repos/{}/{}", c.server(), percent_encode_component(c.remote.owner),
                       percent_encode_component(c.remote.repo));
}

// GitLab takes the project as a single path component, so the slash is encoded along with the
// names: "own/pack" becomes "own%2Fpack".
std::string gitlab_project_url(const ForgeClient& c) {
    return fmt::format("{}/api/v4/projects/{}", c.server(), percent_encode_component(c.remote.owner + "/" + c.remote.repo));
}

std::string gitlab_project_path(std::string_view owner, std::string_view repo) {
    return percent_encode_component(fmt::format("{}/{}", trim_unicode(owner), trim_unicode(repo)));
}

// ---- Server kind -----------------------------------------------------------

namespace {

// What is known of one server's kind: the kind, a probe under way, or the
// time of the last unanswered probe.
struct KindEntry {
    std::optional<ServerKind> kind;
    bool probing = false;
    // Matters only while `kind` is unset; it holds back the next probe for a while.
    std::optional<MonotonicTime> unanswered_at;
};

// The mutex guards `entries` and their fields; `probed` is signalled whenever a probe ends,
// whichever server it was for.
struct KindCache {
    std::mutex mutex;
    std::condition_variable probed;
    std::map<std::string, KindEntry> entries;
};

KindCache& kind_cache() {
    // A function-local static is created on first use, and C++ makes that safe with several
    // threads.
    static KindCache cache;
    return cache;
}

}  // namespace

// Only a failed request gives none. A 200 that contains "version" is Forgejo, and any other
// answer, even a 404 or 500, is taken as GitLab. The probe sends no login.
std::optional<ServerKind> probe_server_kind(std::string_view server) {
    HttpAgent agent;
    agent.user_agent = kForgeUserAgent;
    HttpRequest req = api_request("GET", trim_trailing_slashes(server) + "/api/v1/version");
    req.timeout_ms = 10000;
    req.connect_timeout_ms = 10000;
    auto r = agent.send(req);
    if (!r.ok()) return std::nullopt;
    if (r->status == 200 && answer_text(*r).find("version") != std::string::npos) return ServerKind::Forgejo;
    return ServerKind::GitLab;
}

// Allows one probe per server at a time. The first caller marks the entry and probes; others
// asking for the same server sleep until it ends and then read the result from the entry. A known
// kind is kept, while a failed probe is repeated only after kServerKindProbeRetry.
std::optional<ServerKind> detect_server_kind(std::string_view server) {
    std::string key = trim_trailing_slashes(server);
    KindCache& cache = kind_cache();
    std::unique_lock lk(cache.mutex);
    for (;;) {
        // Looked up anew on each round, because the wait gives up the lock and the entry may have
        // been erased meanwhile.
        KindEntry& e = cache.entries[key];
        if (e.kind) return e.kind;
        if (!e.probing) {
            // Gives none at once, so that a dead server does not cost each caller a full timeout.
            if (e.unanswered_at && monotonic_now() - *e.unanswered_at < kServerKindProbeRetry) return std::nullopt;
            break;
        }
        // Another thread's probe answers for this one too.
        cache.probed.wait(lk);
    }
    // Set before the lock is released, or a second thread could start the same probe. The lock is
    // not held during the request, so lookups of other servers go on.
    cache.entries[key].probing = true;
    lk.unlock();
    std::optional<ServerKind> probed = probe_server_kind(key);
    lk.lock();
    KindEntry& e = cache.entries[key];
    e.probing = false;
    e.kind = probed;
    // Written before the waiters wake: they find no kind but a recent failure, and return none
    // instead of probing one after another.
    if (!probed) e.unanswered_at = monotonic_now();
    cache.probed.notify_all();
    return probed;
}

namespace {

std::mutex g_limits_mutex;
std::optional<ForgeTimeLimits> g_limits_for_testing;

}  // namespace

ForgeTimeLimits forge_time_limits() {
    std::lock_guard lk(g_limits_mutex);
    // Without an override these are the defaults of ForgeTimeLimits. Requests read them while
    // being built, so a change affects only later ones.
    return g_limits_for_testing.value_or(ForgeTimeLimits{});
}

void set_forge_time_limits_for_testing(std::optional<ForgeTimeLimits> limits) {
    std::lock_guard lk(g_limits_mutex);
    g_limits_for_testing = limits;
}

void clear_server_kind_cache_for_testing() {
    KindCache& cache = kind_cache();
    std::lock_guard lk(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
        // An entry being probed stays, since its mark is what keeps other threads waiting; without
        // it a second probe could start beside the first.
        if (it->second.probing) ++it;
        else it = cache.entries.erase(it);
    }
}

}  // namespace vorda
