// The OAuth browser login and the token endpoint, with the test playing the
// browser against fake forges and the loopback listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <cerrno>

#include "auth/oauth.hpp"
#include "lib/fsutil.hpp"
#include "auth/credentials.hpp"
#include "fakes/fake_forge.hpp"
#include "lib/http.hpp"
#include "remote/remote.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

using fakes::ForgeKind;

// The client id expected for a Forgejo login when the caller names none.
const std::string kTea = "d57cb8c4-630c-4168-8324-ec79935e18d4";

// One raw request to the loopback listener; returns the whole answer.
std::string raw_request(int port, const std::string& text) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When nothing listens on the port, the result is an empty string, which no check for a status
    // line or page text accepts.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // Reads until recv returns 0 or fails. This relies on the listener closing the connection
    // after its answer; otherwise the call would block.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

std::string get(int port, const std::string& target) { return raw_request(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"); }

// What a browser would learn from the login address: where the listener waits, on which path, and
// the state value it has to send back.
struct PageInfo {
    int port = 0;
    std::string path, state, query;
};

PageInfo page_info(const std::string& url) {
    PageInfo p;
    p.query = url.substr(url.find('?') + 1);
    auto pairs = parse_query_pairs(p.query);
    std::string redirect = *query_value(pairs, "redirect_uri");
    p.state = *query_value(pairs, "state");
    std::string rest = redirect.substr(std::string("http://127.0.0.1:").size());
    p.port = std::stoi(rest.substr(0, rest.find('/')));
    p.path = rest.substr(rest.find('/'));
    return p;
}

class OAuthTest : public ::testing::TestWithParam<ForgeKind> {
protected:
    // Registers two applications: one under the default client id with bare loopback addresses,
    // and own-app with a callback path. The approver makes the forge accept the login without a
    // page to click through.
    void SetUp() override {
        fake = gitlab() ? fakes::make_fake_gitlab() : fakes::make_fake_forgejo();
        ASSERT_TRUE(fake->start());
        fake->add_user("alice");
        fake->add_oauth_app(kTea, {"http://127.0.0.1", "https://127.0.0.1"});
        fake->add_oauth_app("own-app", {"http://127.0.0.1/callback"});
        fake->set_oauth_approver("alice");
        clear_server_kind_cache_for_testing();
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT may not have joined the thread yet, and destroying
        // a std::thread that is still joinable ends the whole program.
        if (browser.joinable()) browser.join();
        set_clock_seam_for_testing({});
    }
    bool gitlab() const { return GetParam() == ForgeKind::GitLab; }

    // Plays the browser: opens the login page at the forge (which approves at
    // once), then follows its redirect to the loopback listener.
    LoginPageReceiver browser_that_approves() {
        return [this](const std::string& url) {
            page_url = url;
            // The browser runs on its own thread, so the receiver returns at once and the login
            // can go on to wait for the callback. The address is captured by value because the
            // thread may outlive the reference it came from.
            browser = std::thread([this, url] {
                HttpAgent agent;
                HttpRequest req;
                req.url = url;
                auto r = agent.send(req);
                // Needs the redirect itself, not the page behind it. If the forge does not answer
                // with 302, callback_answer stays empty.
                if (!r.ok() || r->status != 302) return;
                std::string location = *r->header("Location");
                PageInfo p = page_info(url);
                std::string origin = "http://127.0.0.1:" + std::to_string(p.port);
                // Follows the redirect only when it leads back to the listener named in the login
                // address, then sends the remaining path and query there as a plain request.
                if (location.rfind(origin, 0) != 0) return;
                callback_answer = get(p.port, location.substr(origin.size()));
            });
        };
    }

    testing::TempHome home;
    std::unique_ptr<fakes::FakeForge> fake;
    std::thread browser;
    std::string page_url, callback_answer;
};

INSTANTIATE_TEST_SUITE_P(Kinds, OAuthTest, ::testing::Values(ForgeKind::Forgejo, ForgeKind::GitLab),
                         [](const auto& info) { return info.param == ForgeKind::GitLab ? "GitLab" : "Forgejo"; });

// Follows one login from the address given to the browser up to the finished record. GitLab gets
// an application of its own, while Forgejo passes none and must end up with the default id in the
// record.
TEST_P(OAuthTest, BrowserLoginGivesStoredLoginRecord) {
    set_clock_seam_for_testing({.wall_now = [] { return WallTime(std::chrono::seconds(5000)); }});
    std::optional<std::string_view> client = gitlab() ? std::optional<std::string_view>("own-app") : std::nullopt;
    auto creds = complete_oauth_login(fake->url() + "/", client, browser_that_approves(), make_cancel_flag());
    // The thread writes callback_answer, so it has to end before the checks below read that
    // string.
    browser.join();
    ASSERT_TRUE(creds.ok()) << creds.error().full();
    EXPECT_EQ(creds->server, fake->url());
    EXPECT_EQ(creds->kind, AuthKind::OAuth);
    EXPECT_EQ(creds->login, "alice");
    EXPECT_EQ(creds->client_id, gitlab() ? "own-app" : kTea);
    EXPECT_EQ(creds->server_kind, gitlab() ? ServerKind::GitLab : ServerKind::Forgejo);
    EXPECT_TRUE(creds->refresh.has_value());
    // The expiry is counted from the fixed clock at 5000: 12,200 for GitLab and 8,600 for Forgejo.
    EXPECT_EQ(creds->expires_at, 5000 + (gitlab() ? 7200 : 3600));
    EXPECT_NE(callback_answer.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(callback_answer.find("Login successful, you can close this page."), std::string::npos);
    EXPECT_NE(callback_answer.find("Cache-Control: no-store"), std::string::npos);

    // The access token works as a login.
    RemoteConfig r = new_remote_config(fake->url(), "", "");
    r.kind = creds->server_kind;
    EXPECT_EQ(fetch_current_user(forge_client_with_token(r, std::string_view(creds->access))).value(), "alice");

    // The login page address.
    std::string path = gitlab() ? "/oauth/authorize?" : "/login/oauth/authorize?";
    EXPECT_EQ(page_url.rfind(fake->url() + path, 0), 0u);
    PageInfo p = page_info(page_url);
    // The redirect address has to arrive percent-encoded, with %3A for a colon and %2F for a
    // slash, or its own characters would mix with the query around it.
    std::string redirect = fmt::format("http%3A%2F%2F127.0.0.1%3A{}{}", p.port, gitlab() ? "%2Fcallback" : "%2F");
    EXPECT_NE(page_url.find("&redirect_uri=" + redirect + "&"), std::string::npos);
    EXPECT_NE(page_url.find(gitlab() ? "&scope=api&" : "&scope=&"), std::string::npos);
    EXPECT_EQ(p.state.size(), 32u);
    auto challenge = *query_value(parse_query_pairs(p.query), "code_challenge");
    // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits per base64url character that takes 43
    // characters without padding.
    EXPECT_EQ(challenge.size(), 43u);
    // The compared ending is 27 characters long, so this also requires the parameter to be the
    // last one in the address.
    EXPECT_EQ(page_url.substr(page_url.size() - 27), "&code_challenge_method=S256");
    // The exchange carried the verifier and the plain redirect address.
    auto reqs = fake->requests();
    std::string token_body;
    for (const auto& q : reqs)
        if (q.method == "POST") token_body = q.body;
    EXPECT_EQ(token_body.rfind("grant_type=authorization_code&client_id=", 0), 0u);
    EXPECT_NE(token_body.find("&code_verifier="), std::string::npos);
}

// A client id of blanks counts as missing. The login has to end with the explanation before the
// browser is opened, since GitLab could not accept the request anyway.
TEST(OAuthLogin, GitlabNeedsAClientIdBeforeAnything) {
    bool called = false;
    auto r = run_oauth_login("https://gl.example", ServerKind::GitLab, std::string_view("  "),
                             [&](const std::string&) { called = true; }, make_cancel_flag());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full().rfind("GitLab needs an OAuth application: register one on https://gl.example", 0), 0u);
    EXPECT_FALSE(called);
}

// Sends five requests that must not end the login, then one that does. The listener answers
// another path, a wrong state, a POST, a malformed request line and an empty code, and keeps
// waiting each time. If one of them ended the login, the later answers would be missing.
TEST(OAuthLogin, StrayRequestsAreAnsweredAndTheLoginWaits) {
    std::thread browser;
    std::vector<std::string> answers;
    auto receiver = [&](const std::string& url) {
        browser = std::thread([&, url] {
            PageInfo p = page_info(url);
            answers.push_back(get(p.port, "/favicon.ico"));
            answers.push_back(get(p.port, p.path + "?state=wrong&code=abc"));
            // The state is correct here, so it is the method alone that gets this request refused.
            answers.push_back(raw_request(p.port, "POST " + p.path + "?state=" + p.state + "&code=abc HTTP/1.1\r\n\r\n"));
            answers.push_back(raw_request(p.port, "GET\r\n\r\n"));
            answers.push_back(get(p.port, p.path + "?state=" + p.state + "&code="));
            // Carries both an error and a code, and the error decides. The description reaches the
            // message decoded: Not+today%21 becomes Not today!
            answers.push_back(get(p.port, p.path + "?state=" + p.state + "&error=access_denied&error_description=Not+today%21&code=x"));
        });
    };
    // No forge is needed at this address: the login ends at the callback, before a code could be
    // exchanged.
    auto r = run_oauth_login("http://127.0.0.1:1", ServerKind::Forgejo, std::nullopt, receiver, make_cancel_flag(),
                             std::chrono::seconds(20));
    browser.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "The login was refused: Not today!");
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[0].rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(answers[1].rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    EXPECT_NE(answers[1].find("This request does not belong to this login."), std::string::npos);
    EXPECT_NE(answers[2].find("<h2>Bad request</h2>"), std::string::npos);
    EXPECT_NE(answers[3].find("<h2>Bad request</h2>"), std::string::npos);
    EXPECT_NE(answers[4].find("<h2>Missing code</h2>"), std::string::npos);
    // The browser gets status 200 although the login failed, because the request itself was in
    // order; the page tells of the failure.
    EXPECT_EQ(answers[5].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(answers[5].find("<h2>Login failed</h2>"), std::string::npos);
}

TEST(OAuthLogin, NoRandomSourceEndsTheLoginBeforeTheBrowser) {
    bool opened = false;
    // The replacement returns an errno value in place of random bytes, and its text ends up in the
    // message. Without random bytes there is no state or verifier, so the login page must not be
    // opened.
    set_random_source_for_testing([](uint8_t*, size_t) { return EIO; });
    auto r = run_oauth_login("http://127.0.0.1:1", ServerKind::Forgejo, std::nullopt,
                             [&](const std::string&) { opened = true; }, make_cancel_flag(), std::chrono::seconds(5));
    // Reset before the first ASSERT, which could leave the test early and pass the failing source
    // on to later tests.
    set_random_source_for_testing({});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "No random number source: Input/output error");
    EXPECT_FALSE(opened);
}

// The callback carries the right state, so the listener accepts it. The made-up code is found out
// only when it is exchanged, and the server's refusal becomes the result.
TEST(OAuthLogin, RefusedCodeExchange) {
    auto fake = fakes::make_fake_forgejo();
    ASSERT_TRUE(fake->start());
    fake->add_oauth_app(kTea, {"http://127.0.0.1"});
    std::thread browser;
    auto receiver = [&](const std::string& url) {
        browser = std::thread([url] {
            PageInfo p = page_info(url);
            get(p.port, p.path + "?code=bogus&state=" + p.state);
        });
    };
    auto r = run_oauth_login(fake->url(), ServerKind::Forgejo, std::nullopt, receiver, make_cancel_flag());
    browser.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "The server rejected the login: HTTP 400: grant does not exist (invalid_grant)");
}

TEST(OAuthLogin, TimeLimitAndCancel) {
    auto start = std::chrono::steady_clock::now();
    // The receiver is empty and nobody opens the page, so only the time limit can end this login.
    auto timed = run_oauth_login("http://127.0.0.1:1", ServerKind::Forgejo, std::nullopt, {}, make_cancel_flag(),
                                 std::chrono::milliseconds(300));
    ASSERT_FALSE(timed.ok());
    EXPECT_EQ(timed.error().full(), "Timed out: no response from the browser within 5 minutes. Try again!");

    CancelFlag cancel = make_cancel_flag();
    // Sets the flag from another thread while the login is waiting, which shows that the wait
    // looks at the flag and does not sleep through to its limit.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    start = std::chrono::steady_clock::now();
    auto cancelled = run_oauth_login("http://127.0.0.1:1", ServerKind::Forgejo, std::nullopt, {}, cancel, std::chrono::seconds(30));
    canceller.join();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().full(), "Cancelled");
    // Well below the 30 s limit, with room for a slow, loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(TokenEndpoint, AnswersAndRefusals) {
    auto fake = fakes::make_fake_forgejo();
    ASSERT_TRUE(fake->start());
    std::string url = token_endpoint_url(fake->url() + "/", false);
    EXPECT_EQ(url, fake->url() + "/login/oauth/access_token");
    EXPECT_EQ(token_endpoint_url("https://gl.example", true), "https://gl.example/oauth/token");
    // The order of the fields matters, as the body is compared as a whole below. The refresh token
    // is a recognisable text, so that the redaction case can look for it.
    FormFields form{{"grant_type", "refresh_token"}, {"client_id", kTea}, {"refresh_token", "secret-refresh-value"}};
    struct Case {
        int status;
        std::string body;
        std::string text;
        bool rejected;
    } cases[] = {
        {400, R"({"error":"invalid_grant","error_description":"bad"})", "HTTP 400: bad (invalid_grant)", true},
        {401, R"({"error":"invalid_client"})", "HTTP 401: invalid_client", true},
        {500, R"({"error":"invalid_grant","error_description":"bad"})", "Token request: HTTP 500: bad (invalid_grant)", false},
        {400, R"({"error":"invalid_request"})", "Token request: HTTP 400: invalid_request", false},
        {502, "oops, proxy", "Token request: HTTP 502: oops, proxy", false},
        {502, "\n  oops, proxy  \nsecond line", "Token request: HTTP 502: oops, proxy", false},
        {504, fakes::proxy_gateway_timeout().body, "Token request: HTTP 504: 504 Gateway Time-out", false},
        {403, "<!DOCTYPE html><html><body><h1>Access denied</h1><p>by the proxy</p></body></html>",
         "Token request: HTTP 403: Access denied", false},
        {500, "", "Token request: HTTP 500: ", false},
        {400, R"({"error":"unauthorized_client","error_description":"token secret-refresh-value was already used"})",
         "HTTP 400: token [redacted] was already used (unauthorized_client)", true},
        {200, "{}", "Unexpected response from the token endpoint: missing field `access_token` at line 1 column 2", false},
        {200, R"({"access_token":"  "})", "The server did not return a token", false},
    };
    // A refusal needs both a 400 or 401 status and an error code that condemns the token or
    // client: invalid_grant with status 500 does not count, nor does invalid_request with 400. The
    // text comes from the JSON description or code, from the first line with content, or from the
    // heading of an HTML page, so "\n  oops, proxy  \nsecond line" gives oops, proxy.
    for (const auto& cs : cases) {
        fake->fail_next("POST", "/login/oauth/access_token", cs.status, cs.body);
        auto r = request_token(url, form);
        ASSERT_FALSE(r.ok()) << cs.body;
        EXPECT_EQ(r.error().full(), cs.text);
        EXPECT_EQ(is_token_rejected(r.error()), cs.rejected) << cs.text;
        // The refusal must still be recognised after the error was wrapped for the user. This
        // check comes last because it moves the error out of the result.
        EXPECT_EQ(is_token_rejected(login_rejected_error(std::move(r).error())), cs.rejected);
    }
    fake->fail_next("POST", "/login/oauth/access_token", 200, R"({"access_token":"a"})");
    auto minimal = request_token(url, form);
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(minimal->access_token, "a");
    // Only the access token is required. A missing lifetime or refresh token stays empty and does
    // not become 0 or an empty text.
    EXPECT_EQ(minimal->expires_in, std::nullopt);
    EXPECT_EQ(minimal->refresh_token, std::nullopt);
    auto req = fake->requests().back();
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.body, "grant_type=refresh_token&client_id=" + kTea + "&refresh_token=secret-refresh-value");

    // No redirect is followed: the form never reaches another origin.
    auto other = fakes::make_fake_forgejo();
    ASSERT_TRUE(other->start());
    // Status 307 asks the client to repeat the same method and body at the new address, so
    // following it would hand the refresh token to the other server.
    fake->redirect_next("POST", "/login/oauth/access_token", 307, other->url() + "/login/oauth/access_token");
    EXPECT_FALSE(request_token(url, form).ok());
    EXPECT_TRUE(other->requests().empty());
}

TEST(OAuthTexts, PagesAndQueries) {
    EXPECT_EQ(escape_html("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(callback_page_html("T<", "m"),
              "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>VORDA</title><style>"
              "body{font-family:sans-serif;background:#1b1b1f;color:#eee;display:flex;justify-content:center;padding-top:15vh}"
              "div{max-width:32em;text-align:center}</style></head><body><div><h2>T&lt;</h2><p>m</p></div></body></html>");
    // A plus sign becomes a space and %21 an exclamation mark, while %zz and the cut-off %4 are
    // not valid escapes and stay as they are.
    EXPECT_EQ(percent_decode_query("a+b%21%zz%4"), "a b!%zz%4");
    // A space becomes %20 and not a plus sign, the tilde stays, and é is encoded as its two UTF-8
    // bytes.
    EXPECT_EQ(percent_encode_oauth("a~b c/é"), "a~b%20c%2F%C3%A9");
    // Each pair is split at its first equals sign and decoded after that, so c=x%3Dy=z gives the
    // value x=y=z. A name without an equals sign gets an empty value, and a repeated name keeps
    // both pairs, of which query_value returns the first.
    QueryPairs pairs = parse_query_pairs("a=1&b&c=x%3Dy=z&a=2");
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "x=y=z"}));
    EXPECT_EQ(query_value(pairs, "a"), "1");
    EXPECT_EQ(query_value(pairs, "d"), std::nullopt);
    EXPECT_EQ(login_refused_text("x"), "The login was refused: x");
    // This one server text is replaced by an explanation of its own, since repeating it would not
    // tell the user what to do.
    EXPECT_EQ(login_refused_text("a grant exists with different scope").rfind("You already granted this application", 0), 0u);
    EXPECT_EQ(default_oauth_client_id().size(), 36u);
}

}  // namespace
}  // namespace vorda
