#include "lib/http.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "support/ports.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A loopback server on an ephemeral port, run on its own thread.
class Server {
public:
    explicit Server(std::unique_ptr<httplib::Server> svr = std::make_unique<httplib::Server>())
        : svr_(std::move(svr)) {}
    ~Server() { stop(); }

    httplib::Server& routes() { return *svr_; }

    void start(const std::string& scheme = "http") {
        // Answers are written in pieces; without this, keep-alive requests
        // wait for delayed acknowledgements.
        svr_->set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        });
        port_ = svr_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind");
        base_ = scheme + "://127.0.0.1:" + std::to_string(port_);
        thread_ = std::thread([this] { svr_->listen_after_bind(); });
        // stop() before the server runs would be lost and leave it accepting.
        while (!svr_->is_running()) std::this_thread::sleep_for(1ms);
    }
    void stop() {
        released = true;
        if (thread_.joinable()) {
            svr_->stop();
            thread_.join();
        }
    }
    const std::string& base() const { return base_; }
    int port() const { return port_; }

    // Stalling handlers wait for this (or their own bound) so that stop() never hangs.
    std::atomic<bool> released{false};
    void stall(std::chrono::milliseconds most) {
        auto until = Clock::now() + most;
        while (!released && Clock::now() < until) std::this_thread::sleep_for(10ms);
    }

private:
    std::unique_ptr<httplib::Server> svr_;
    std::thread thread_;
    int port_ = 0;
    std::string base_;
};

HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}


// A loopback server that answers one request with the bytes given, so that
// the header block is exactly as written (the server library of some
// releases reorders headers of one name). Gives the request it read.
class RawAnswerServer {
public:
    explicit RawAnswerServer(std::string answer) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, answer = std::move(answer)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            char buf[4096];
            while (request_.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                request_.append(buf, static_cast<size_t>(n));
            }
            for (size_t done = 0; done < answer.size();) {
                ssize_t n = ::write(fd, answer.data() + done, answer.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(fd);
        });
    }
    ~RawAnswerServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Complete once the answer was sent.
    const std::string& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

TEST(Http, GetReturnsStatusHeadersAndBody) {
    RawAnswerServer s(
        "HTTP/1.1 201 Created\r\nX-Multi: one\r\nContent-Type: application/octet-stream\r\nx-multi: two\r\n"
        "Content-Length: 8\r\nConnection: close\r\n\r\nhi there");
    HttpAgent agent;
    auto r = agent.send(get(s.base() + "/hello"));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "hi there");
    EXPECT_EQ(r->header("X-MULTI").value_or(""), "two");
    EXPECT_FALSE(r->header("X-Absent").has_value());
    EXPECT_EQ(r->effective_url, s.base() + "/hello");
    EXPECT_TRUE(s.request().starts_with("GET /hello HTTP/1.1\r\n")) << s.request();
    EXPECT_NE(s.request().find("\r\nUser-Agent: vorda/1.2.0\r\n"), std::string::npos) << s.request();
    // Headers keep their order and the names as sent.
    std::vector<std::string> multi;
    for (const auto& [k, v] : r->headers)
        if (k == "X-Multi" || k == "x-multi") multi.push_back(k + "=" + v);
    EXPECT_EQ(multi, (std::vector<std::string>{"X-Multi=one", "x-multi=two"}));
}

TEST(Http, ErrorStatusesAreAnswers) {
    Server s;
    s.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such thing", "text/plain");
    });
    s.start();
    HttpAgent agent;
    auto r = agent.send(get(s.base() + "/missing"));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "no such thing");
}

TEST(Http, MethodsAndPlainBodies) {
    Server s;
    struct Seen { std::string method, body, type, length; };
    std::vector<Seen> seen;
    std::mutex mu;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back({req.method, req.body, req.get_header_value("Content-Type"),
                        req.get_header_value("Content-Length")});
        res.set_content("ok", "text/plain");
    };
    s.routes().Post("/x", record);
    s.routes().Put("/x", record);
    s.routes().Patch("/x", record);
    s.routes().Delete("/x", record);
    s.start();
    HttpAgent agent;

    struct Case { std::string method, body, type; };
    std::vector<Case> cases = {
        {"POST", "{\"a\":1}", "application/json"},
        {"PUT", "", ""},
        {"PATCH", "x=1", "application/x-www-form-urlencoded"},
        {"DELETE", "", ""},
    };
    for (const auto& c : cases) {
        HttpRequest r = get(s.base() + "/x");
        r.method = c.method;
        r.body = c.body;
        if (!c.type.empty()) r.headers.emplace_back("Content-Type", c.type);
        auto a = agent.send(r);
        ASSERT_TRUE(a.ok()) << c.method << ": " << a.error().full();
        EXPECT_EQ(a->status, 200) << c.method;
    }
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].method, cases[i].method);
        EXPECT_EQ(seen[i].body, cases[i].body) << cases[i].method;
        // No form type of the client's own when the caller named none.
        EXPECT_EQ(seen[i].type, cases[i].type) << cases[i].method;
    }
    EXPECT_EQ(seen[1].length, "0");  // an empty PUT still says how long it is
}

TEST(Http, HeadHasNoBody) {
    Server s;
    s.routes().Get("/h", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("body", "text/plain");
    });
    s.start();
    HttpAgent agent;
    HttpRequest r = get(s.base() + "/h");
    r.method = "HEAD";
    auto a = agent.send(r);
    ASSERT_TRUE(a.ok()) << a.error().full();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "");
}

TEST(Http, StreamsSuccessfulBodiesInChunks) {
    Server s;
    const std::string data = pattern(3 * 1024 * 1024 + 5);
    s.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            size_t n = std::min<size_t>(1024 * 1024, data.size() - offset);
            if (n == 0) {
                sink.done();
                return true;
            }
            return sink.write(data.data() + offset, n);
        });
    });
    s.start();
    HttpAgent agent;
    HttpRequest r = get(s.base() + "/big");
    std::string got;
    int chunks = 0;
    size_t largest = 0;
    r.on_data = [&](std::string_view c) -> Status {
        got.append(c);
        largest = std::max(largest, c.size());
        ++chunks;
        return {};
    };
    auto a = agent.send(r);
    ASSERT_TRUE(a.ok()) << a.error().full();
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(a->body.empty());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_GT(chunks, 1);
    EXPECT_LE(largest, 256u * 1024);
}

TEST(Http, StreamedAnswerHeadersComeBeforeTheFirstChunk) {
    Server s;
    const std::string data = pattern(600 * 1024);
    s.routes().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(data, "application/octet-stream");
    });
    s.start();
    HttpAgent agent;
    HttpRequest r = get(s.base() + "/sized");
    std::optional<std::string> length;
    long seen_status = 0;
    size_t bytes_before_headers = 0, got = 0;
    r.on_response = [&](long status, const HttpHeaders& headers) -> Status {
        seen_status = status;
        bytes_before_headers = got;
        for (const auto& [k, v] : headers)
            if (k == "Content-Length") length = v;
        return {};
    };
    r.on_data = [&](std::string_view c) -> Status {
        got += c.size();
        return {};
    };
    auto a = agent.send(r);
    ASSERT_TRUE(a.ok()) << a.error().full();
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(bytes_before_headers, 0u);
    EXPECT_EQ(length, std::to_string(data.size()));
    EXPECT_EQ(got, data.size());

    // Refusing the announced answer stops the transfer before any chunk.
    HttpRequest refused = get(s.base() + "/sized");
    size_t chunks = 0;
    refused.on_response = [](long, const HttpHeaders&) -> Status { return format_error("too large"); };
    refused.on_data = [&](std::string_view) -> Status {
        ++chunks;
        return {};
    };
    auto b = agent.send(refused);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().full(), "too large");
    EXPECT_EQ(chunks, 0u);
}

TEST(Http, StreamedRequestCollectsErrorBodiesAndStopsOnCallerError) {
    Server s;
    s.routes().Get("/err", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(std::string(3 << 20, 'e'), "application/octet-stream");
    });
    s.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1 << 20, 'o'), "application/octet-stream");
    });
    s.start();
    HttpAgent agent;

    HttpRequest r = get(s.base() + "/err");
    bool called = false;
    r.on_data = [&](std::string_view) -> Status {
        called = true;
        return {};
    };
    auto a = agent.send(r);
    ASSERT_TRUE(a.ok()) << a.error().full();
    EXPECT_EQ(a->status, 500);
    EXPECT_FALSE(called);
    // Kept for the error message, but bounded.
    EXPECT_GT(a->body.size(), 1000u);
    EXPECT_LE(a->body.size(), 1u << 20);
    EXPECT_EQ(a->body.substr(0, 3), "eee");

    HttpRequest r2 = get(s.base() + "/ok");
    r2.on_data = [](std::string_view) -> Status { return format_error("Disk full"); };
    auto b = agent.send(r2);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().full(), "Disk full");

    // The pooled handle works normally after the aborted transfer.
    auto c = agent.send(get(s.base() + "/ok"));
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(c->body.size(), 1u << 20);
}

TEST(Http, StreamedUploadSendsExactBytesWithLength) {
    Server s;
    std::string received, length, method;
    s.routes().Put("/up", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        read([&](const char* d, size_t n) {
            received.append(d, n);
            return true;
        });
        length = req.get_header_value("Content-Length");
        method = req.method;
        res.status = 201;
    });
    s.routes().Post("/up", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        read([&](const char* d, size_t n) {
            received.append(d, n);
            return true;
        });
        length = req.get_header_value("Content-Length");
        method = req.method;
        res.status = 200;
    });
    s.start();
    HttpAgent agent;
    const std::string data = pattern(3 * 1024 * 1024 + 17);

    for (std::string m : {"PUT", "POST"}) {
        received.clear();
        size_t pos = 0;
        HttpRequest r = get(s.base() + "/up");
        r.method = m;
        r.body_size = data.size();
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        r.headers.emplace_back("Content-Length", "5");  // ignored: the body's size is sent
        r.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
            size_t k = std::min<size_t>({n, data.size() - pos, 7000});
            std::memcpy(buf, data.data() + pos, k);
            pos += k;
            return k;
        };
        auto a = agent.send(r);
        ASSERT_TRUE(a.ok()) << m << ": " << a.error().full();
        EXPECT_EQ(a->status, m == "PUT" ? 201 : 200);
        EXPECT_EQ(method, m);
        EXPECT_EQ(length, std::to_string(data.size()));
        EXPECT_EQ(received.size(), data.size());
        EXPECT_TRUE(received == data) << m;
    }
}

TEST(Http, StreamedUploadFailures) {
    Server s;
    s.routes().Put("/up", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
        read([&](const char*, size_t) { return true; });
        res.status = 201;
    });
    s.start();
    HttpAgent agent;

    HttpRequest r = get(s.base() + "/up");
    r.method = "PUT";
    r.body_size = 1000;
    int calls = 0;
    r.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
        if (calls++) return size_t(0);
        size_t k = std::min<size_t>(n, 400);
        std::memset(buf, 'a', k);
        return k;
    };
    auto a = agent.send(r);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().full(), "The upload body ended after 400 of 1000 bytes");

    r.body_reader = [](char*, size_t) -> Result<size_t> { return format_error("Cannot read: /x"); };
    auto b = agent.send(r);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().full(), "Cannot read: /x");
}

TEST(Http, MaxBodyBytes) {
    Server s;
    s.routes().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    std::string sent_encoding;
    s.routes().Get("/text", [&](const httplib::Request& req, httplib::Response& res) {
        sent_encoding = req.get_header_value("Accept-Encoding");
        res.set_content(std::string(200000, 'x'), "text/plain");
    });
    s.start();
    HttpAgent agent;

    HttpRequest r = get(s.base() + "/n/100000");
    r.max_body_bytes = 100000;
    auto exact = agent.send(r);
    ASSERT_TRUE(exact.ok()) << exact.error().full();
    EXPECT_EQ(exact->body.size(), 100000u);

    r.url = s.base() + "/n/100001";
    auto over = agent.send(r);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().full(), "The answer is larger than 100000 bytes");

    // Streamed answers count too.
    r.on_data = [](std::string_view) -> Status { return {}; };
    auto streamed = agent.send(r);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().full(), "The answer is larger than 100000 bytes");

    // Or the oversized answer comes back without its body.
    r.on_data = nullptr;
    r.oversize_is_error = false;
    auto kept = agent.send(r);
    ASSERT_TRUE(kept.ok()) << kept.error().full();
    EXPECT_EQ(kept->status, 200);
    EXPECT_TRUE(kept->body_over_limit);
    EXPECT_TRUE(kept->body.empty());

    // Compressed answers are decoded, and the limit counts the decoded bytes.
    auto plain = agent.send(get(s.base() + "/text"));
    ASSERT_TRUE(plain.ok()) << plain.error().full();
    EXPECT_EQ(plain->body, std::string(200000, 'x'));
    HttpRequest small = get(s.base() + "/text");
    small.max_body_bytes = 100000;
    auto bomb = agent.send(small);
    ASSERT_FALSE(bomb.ok());
    EXPECT_EQ(bomb.error().full(), "The answer is larger than 100000 bytes");
    EXPECT_NE(sent_encoding.find("gzip"), std::string::npos) << sent_encoding;
}

TEST(Http, RedirectsOnlyWhenAsked) {
    Server s;
    std::string posted_after_307, method_after_303;
    s.routes().Get("/a", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/b", 302); });
    s.routes().Get("/b", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/c", 301); });
    s.routes().Get("/c", [](const httplib::Request&, httplib::Response& res) { res.set_content("end", "text/plain"); });
    s.routes().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    s.routes().Post("/p303", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/seen", 303); });
    s.routes().Post("/p307", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/seen", 307); });
    s.routes().Get("/seen", [&](const httplib::Request& req, httplib::Response& res) {
        method_after_303 = req.method;
        res.set_content("got", "text/plain");
    });
    s.routes().Post("/seen", [&](const httplib::Request& req, httplib::Response& res) {
        posted_after_307 = req.body;
        res.set_content("got", "text/plain");
    });
    s.start();
    HttpAgent agent;

    auto off = agent.send(get(s.base() + "/a"));
    ASSERT_TRUE(off.ok()) << off.error().full();
    EXPECT_EQ(off->status, 302);
    EXPECT_EQ(off->header("location").value_or(""), "/b");

    HttpRequest r = get(s.base() + "/a");
    r.follow_redirects = true;
    auto on = agent.send(r);
    ASSERT_TRUE(on.ok()) << on.error().full();
    EXPECT_EQ(on->status, 200);
    EXPECT_EQ(on->body, "end");
    EXPECT_EQ(on->effective_url, s.base() + "/c");
    EXPECT_FALSE(on->header("Location").has_value());

    r.max_redirects = 1;
    auto limited = agent.send(r);
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().full(), "Too many redirects (more than 1)");

    HttpRequest loop = get(s.base() + "/loop");
    loop.follow_redirects = true;
    auto looped = agent.send(loop);
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error().full(), "Too many redirects (more than 10)");

    HttpRequest p = get(s.base() + "/p303");
    p.method = "POST";
    p.body = "payload";
    p.follow_redirects = true;
    auto a303 = agent.send(p);
    ASSERT_TRUE(a303.ok()) << a303.error().full();
    EXPECT_EQ(method_after_303, "GET");

    p.url = s.base() + "/p307";
    auto a307 = agent.send(p);
    ASSERT_TRUE(a307.ok()) << a307.error().full();
    EXPECT_EQ(posted_after_307, "payload");

    // A streamed body cannot be sent twice.
    p.body_size = 3;
    p.body_reader = [](char* b, size_t) -> Result<size_t> {
        std::memcpy(b, "abc", 3);
        return size_t(3);
    };
    auto streamed = agent.send(p);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().full(), "Cannot repeat a streamed upload for a redirect (HTTP 307)");
}

TEST(Http, CredentialsStayWithTheFirstOrigin) {
    Server other;
    std::vector<std::string> other_auth, other_cookie, other_custom;
    other.routes().Get("/land", [&](const httplib::Request& req, httplib::Response& res) {
        other_auth.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
        other_cookie.push_back(req.has_header("Cookie") ? req.get_header_value("Cookie") : "<none>");
        other_custom.push_back(req.get_header_value("X-Trace"));
        res.set_content("landed", "text/plain");
    });
    other.start();

    Server first;
    std::vector<std::string> first_auth;
    first.routes().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.base() + "/land", 302);
    });
    first.routes().Get("/here", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/home", 307);
    });
    first.routes().Get("/home", [&](const httplib::Request& req, httplib::Response& res) {
        first_auth.push_back(req.get_header_value("Authorization"));
        res.set_content("home", "text/plain");
    });
    // Away and back again: the first origin gets its credentials back.
    first.routes().Get("/roundtrip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.base() + "/bounce", 302);
    });
    other.routes().Get("/bounce", [&](const httplib::Request& req, httplib::Response& res) {
        other_auth.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
        res.set_redirect(first.base() + "/home", 302);
    });
    first.start();

    HttpAgent agent;
    HttpRequest r = get(first.base() + "/away");
    r.follow_redirects = true;
    r.headers = {{"Authorization", "token s3cret"}, {"Cookie", "sid=1"}, {"X-Trace", "t1"}};
    auto a = agent.send(r);
    ASSERT_TRUE(a.ok()) << a.error().full();
    EXPECT_EQ(a->body, "landed");
    EXPECT_EQ(other_auth, std::vector<std::string>{"<none>"});
    EXPECT_EQ(other_cookie, std::vector<std::string>{"<none>"});
    EXPECT_EQ(other_custom, std::vector<std::string>{"t1"});

    r.url = first.base() + "/here";
    auto b = agent.send(r);
    ASSERT_TRUE(b.ok()) << b.error().full();
    r.url = first.base() + "/roundtrip";
    auto c = agent.send(r);
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(first_auth, (std::vector<std::string>{"token s3cret", "token s3cret"}));
    EXPECT_EQ(other_auth, (std::vector<std::string>{"<none>", "<none>"}));
}

// A self-signed certificate for 127.0.0.1, and its PEM file for the agent to trust.
struct TestCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    vorda::testing::TempDir dir;
    std::string pem_path;

    TestCert() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        pem_path = (dir / "ca.pem").string();
        FILE* f = std::fopen(pem_path.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    ~TestCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TEST(Http, TlsIsVerifiedAndNeverDowngradedByRedirect) {
    TestCert tc;
    Server plain;
    std::vector<std::string> plain_auth;
    plain.routes().Get("/insecure", [&](const httplib::Request& req, httplib::Response& res) {
        plain_auth.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
        res.set_content("plain", "text/plain");
    });
    plain.start();

    Server tls(std::make_unique<httplib::SSLServer>(tc.cert, tc.key));
    tls.routes().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secure", "text/plain");
    });
    tls.routes().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.base() + "/insecure", 302);
    });
    tls.start("https");

    HttpAgent untrusting;
    auto refused = untrusting.send(get(tls.base() + "/secure"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().full().find("certificate"), std::string::npos) << refused.error().full();

    HttpAgent agent;
    agent.ca_file = tc.pem_path;
    auto ok = agent.send(get(tls.base() + "/secure"));
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_EQ(ok->body, "secure");

    HttpRequest r = get(tls.base() + "/down");
    r.follow_redirects = true;
    r.headers = {{"Authorization", "Bearer s3cret"}};
    auto down = agent.send(r);
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().full(), "Refused a redirect from https to http (to 127.0.0.1)");
    EXPECT_TRUE(plain_auth.empty());

    r.allow_https_to_http = true;
    auto allowed = agent.send(r);
    ASSERT_TRUE(allowed.ok()) << allowed.error().full();
    EXPECT_EQ(allowed->body, "plain");
    EXPECT_EQ(plain_auth, std::vector<std::string>{"<none>"});  // another origin all the same

    // Without following, the redirect is just an answer.
    r.follow_redirects = false;
    r.allow_https_to_http = false;
    auto shown = agent.send(r);
    ASSERT_TRUE(shown.ok()) << shown.error().full();
    EXPECT_EQ(shown->status, 302);
}

// A libcurl carried from one distribution to another still finds the
// system's trusted certificates: the first place that holds a file wins.
TEST(Http, TheSystemsCertificateBundleIsFoundWhereTheDistributionKeepsIt) {
    struct Case {
        const char* system;
        std::set<std::string> files;
        std::string expected;
    } cases[] = {
        {"Debian, Arch, SteamOS", {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
         "/etc/ssl/certs/ca-certificates.crt"},
        {"Fedora", {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
         "/etc/pki/tls/certs/ca-bundle.crt"},
        {"Fedora without the link", {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
        {"openSUSE", {"/etc/ssl/ca-bundle.pem"}, "/etc/ssl/ca-bundle.pem"},
        {"none", {"/etc/ssl/certs"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        std::string chosen = choose_ca_bundle([&](const std::string& file) {
            asked.push_back(file);
            return c.files.count(file) > 0;
        });
        EXPECT_EQ(chosen, c.expected) << c.system;
        if (!c.expected.empty()) EXPECT_EQ(asked.back(), c.expected) << c.system << ": looked past the first found";
    }
    // This machine is Debian: the agent trusts what its libcurl would.
    EXPECT_EQ(system_ca_bundle(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST(Http, IdleAndTotalTimeouts) {
    Server s;
    s.routes().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("first", 5);
            s.stall(60s);
            sink.done();
            return true;
        });
    });
    // The stalls outlast every bound below by far (they end when the server
    // stops), so a slow, loaded machine never mistakes a late answer for a limit.
    s.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        s.stall(60s);
        res.set_content("late", "text/plain");
    });
    s.start();
    HttpAgent agent;

    for (std::string path : {"/trickle", "/silent"}) {
        HttpRequest r = get(s.base() + path);
        r.idle_timeout_s = 1;
        auto t0 = Clock::now();
        auto a = agent.send(r);
        auto took = Clock::now() - t0;
        ASSERT_FALSE(a.ok()) << path;
        EXPECT_EQ(a.error().full(), "No data was received for 1 seconds") << path;
        EXPECT_GE(took, 900ms) << path;
        EXPECT_LT(took, 20s) << path;
    }

    HttpRequest r = get(s.base() + "/silent");
    r.timeout_ms = 300;
    auto t0 = Clock::now();
    auto a = agent.send(r);
    ASSERT_FALSE(a.ok());
    EXPECT_LT(Clock::now() - t0, 20s);
    EXPECT_NE(a.error().full().find("timed out"), std::string::npos) << a.error().full();
    // Both ends came after the server was reached, rounded up to whole seconds.
    auto late = late_answer_of(a.error());
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->seconds, 1u);
    EXPECT_FALSE(late->after_upload);
}

// Once an upload's body is sent, its answer is awaited under its own limit
// only; until then the idle limit and the speed floor hold as for any request.
TEST(Http, AnUploadsAnswerIsAwaitedUnderItsOwnLimit) {
    Server s;
    std::atomic<int> answer_after_ms{0};
    std::atomic<size_t> stored{0};
    s.routes().Put("/store", [&](const httplib::Request& req, httplib::Response& res) {
        stored = req.body.size();
        s.stall(std::chrono::milliseconds(answer_after_ms.load()));
        res.status = 201;
    });
    // Takes the first piece of the body, then reads no more.
    s.routes().Put("/stop-reading", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
        read([&](const char*, size_t) {
            s.stall(60s);
            return false;
        });
        res.status = 201;
    });
    s.start();
    HttpAgent agent;

    struct Case {
        std::string what;
        std::string path;
        size_t body_size;
        uint32_t idle_s;
        uint32_t answer_wait_s;
        int answer_after_ms;  // 60 s: never within the test's limits
        std::string error;    // empty: 201 expected
        uint32_t late_seconds = 0;
        bool after_upload = false;
    } cases[] = {
        {"late answer within the wait", "/store", 200000, 1, 20, 2500, ""},
        {"no answer within the wait", "/store", 200000, 1, 1, 60000, "No answer came in 1 s after the upload", 1, true},
        {"no wait: the idle limit ends it", "/store", 200000, 1, 0, 60000, "No data was received for 1 seconds", 1},
        // More than the loopback buffers hold, so the body cannot be sent.
        {"a body the server stops reading", "/stop-reading", 64u << 20, 30, 20, 0,
         "The server is too slow: less than 1024 bytes a second for 2 seconds", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer_after_ms = c.answer_after_ms;
        stored = 0;
        uint64_t pos = 0;
        HttpRequest r = get(s.base() + c.path);
        r.method = "PUT";
        r.idle_timeout_s = c.idle_s;
        r.speed_floor = SpeedFloor{1024, 2};
        r.answer_wait_s = c.answer_wait_s;
        r.body_size = c.body_size;
        r.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
            size_t k = static_cast<size_t>(std::min<uint64_t>(n, c.body_size - pos));
            std::memset(buf, 'b', k);
            pos += k;
            return k;
        };
        auto t0 = Clock::now();
        auto a = agent.send(r);
        auto took = Clock::now() - t0;
        EXPECT_LT(took, 20s);
        if (c.error.empty()) {
            ASSERT_TRUE(a.ok()) << a.error().full();
            EXPECT_EQ(a->status, 201);
            EXPECT_GE(took, 2s);
            EXPECT_EQ(stored.load(), c.body_size);
            continue;
        }
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error().full(), c.error);
        auto late = late_answer_of(a.error());
        ASSERT_TRUE(late.has_value());
        EXPECT_EQ(late->seconds, c.late_seconds);
        EXPECT_EQ(late->after_upload, c.after_upload);
    }

    // A server that cannot be reached is no late answer.
    int closed = vorda::test::closed_loopback_port();
    auto refused = agent.send(get("http://127.0.0.1:" + std::to_string(closed) + "/"));
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(late_answer_of(refused.error()).has_value());
    EXPECT_FALSE(late_answer_of(Error("plain")).has_value());
}

// Every request, with a body or without, waits for the first byte of its
// answer under its own limit only; once the answer flows, the idle limit and
// the speed floor hold again, counted from there.
TEST(Http, AnAnswerIsAwaitedUntilItBeginsThenHeldToTheFloor) {
    Server s;
    std::atomic<int> answer_after_ms{0};
    auto late = [&](const httplib::Request&, httplib::Response& res) {
        s.stall(std::chrono::milliseconds(answer_after_ms.load()));
        res.status = 201;
        res.set_content("done", "text/plain");
    };
    s.routes().Get("/late", late);
    s.routes().Post("/late", late);
    // Headers at once, then a body of 4 KiB in 64-byte pieces: 640 B/s.
    s.routes().Get("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(4096, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) s.stall(100ms);
            if (s.released) return false;
            return sink.write(std::string(64, 'z').data(), 64);
        });
    });
    s.start();
    HttpAgent agent;

    struct Case {
        std::string what;
        std::string method, path;
        uint32_t answer_wait_s;
        int answer_after_ms;  // 60 s: never within the test's limits
        std::string error;    // empty: 201 expected
        uint32_t late_seconds = 0;
        bool after_upload = false;
        bool began = false;
    } cases[] = {
        {"a GET answered after the idle limit and the floor's span", "GET", "/late", 20, 2500, ""},
        {"a POST answered after the idle limit and the floor's span", "POST", "/late", 20, 2500, ""},
        {"a GET never answered", "GET", "/late", 1, 60000, "No data was received for 1 seconds", 1},
        {"a POST never answered", "POST", "/late", 1, 60000, "No answer came in 1 s after the upload", 1, true},
        {"a body that comes below the floor", "GET", "/slow-body", 20, 0,
         "The server is too slow: less than 1024 bytes a second for 1 seconds", 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer_after_ms = c.answer_after_ms;
        HttpRequest r = get(s.base() + c.path);
        r.method = c.method;
        if (c.method == "POST") r.body = std::string(5000, 'p');
        r.idle_timeout_s = 1;
        r.speed_floor = SpeedFloor{1024, 1};
        r.answer_wait_s = c.answer_wait_s;
        auto t0 = Clock::now();
        auto a = agent.send(r);
        auto took = Clock::now() - t0;
        EXPECT_LT(took, 20s);
        if (c.error.empty()) {
            ASSERT_TRUE(a.ok()) << a.error().full();
            EXPECT_EQ(a->status, 201);
            EXPECT_EQ(a->body, "done");
            EXPECT_GE(took, 2s);
            continue;
        }
        ASSERT_FALSE(a.ok());
        Error e = std::move(a).error();
        EXPECT_EQ(e.full(), c.error);
        auto l = late_answer_of(e);
        ASSERT_TRUE(l.has_value());
        EXPECT_EQ(l->seconds, c.late_seconds);
        EXPECT_EQ(l->after_upload, c.after_upload);
        EXPECT_EQ(l->began, c.began);
        // What the user reads: silence and a slow answer are told apart.
        std::string said = context_no_answer(std::move(e), s.base()).full();
        // The floor's own "The server is too slow" is not said twice.
        std::string expected = c.began ? "The server 127.0.0.1 answered too slowly: less than 1024 bytes a second for 1 seconds"
                                       : "The server 127.0.0.1 did not answer in 1 s: " + c.error;
        EXPECT_EQ(said, expected);
    }
}

TEST(Http, ASlowServerEndsAtTheSpeedFloor) {
    Server s;
    // A byte every 100 ms: never silent long enough for the idle limit.
    auto drip = [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            s.stall(100ms);
            if (s.released) return false;
            return sink.write("x", 1);
        });
    };
    s.routes().Get("/drip", drip);
    s.routes().Put("/drip", drip);
    s.routes().Get("/fast", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(300000, 'y'), "application/octet-stream");
    });
    s.start();
    HttpAgent agent;
    struct Case {
        std::string what;
        std::string path;
        std::optional<SpeedFloor> floor;  // none: the default, cut through the seam
        bool stream = false;
        bool upload = false;
    } cases[] = {
        {"collected", "/drip", SpeedFloor{1024, 2}},
        {"streamed", "/drip", SpeedFloor{1024, 2}, true},
        {"after an upload", "/drip", SpeedFloor{1024, 2}, false, true},
        {"default floor", "/drip", std::nullopt},
    };
    set_speed_floor_for_testing(SpeedFloor{1024, 2});
    for (const auto& c : cases) {
        HttpRequest r = get(s.base() + c.path);
        r.speed_floor = c.floor;
        std::string received;
        if (c.stream) r.on_data = [&](std::string_view d) -> Status { received.append(d); return {}; };
        if (c.upload) {
            r.method = "PUT";
            r.body = std::string(1000, 'u');
        }
        auto t0 = Clock::now();
        auto a = agent.send(r);
        auto took = Clock::now() - t0;
        ASSERT_FALSE(a.ok()) << c.what;
        EXPECT_EQ(a.error().full(), "The server is too slow: less than 1024 bytes a second for 2 seconds") << c.what;
        EXPECT_GE(took, 1500ms) << c.what;
        EXPECT_LT(took, 20s) << c.what;
        if (c.stream) EXPECT_FALSE(received.empty());
    }
    set_speed_floor_for_testing(std::nullopt);
    EXPECT_EQ(default_speed_floor().bytes_per_s, 1024u);
    EXPECT_EQ(default_speed_floor().seconds, 60u);

    // A fast answer passes the floor; with the floor off the overall limit
    // ends the drip under its own message.
    HttpRequest fast = get(s.base() + "/fast");
    fast.speed_floor = SpeedFloor{1024, 1};
    auto ok = agent.send(fast);
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_EQ(ok->body.size(), 300000u);
    HttpRequest off = get(s.base() + "/drip");
    off.speed_floor = SpeedFloor{0, 0};
    off.timeout_ms = 1500;
    auto limited = agent.send(off);
    ASSERT_FALSE(limited.ok());
    EXPECT_NE(limited.error().full().find("timed out"), std::string::npos) << limited.error().full();
    // The overall limit coming first keeps its message, floor or not.
    HttpRequest both = get(s.base() + "/drip");
    both.speed_floor = SpeedFloor{1024, 10};
    both.timeout_ms = 1500;
    auto first = agent.send(both);
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().full().find("timed out"), std::string::npos) << first.error().full();
}

TEST(Http, CancelWhileWaiting) {
    Server s;
    // Far longer than the bound below: only the cancel can end the wait in time.
    s.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
        s.stall(60s);
        res.set_content("late", "text/plain");
    });
    s.start();
    HttpAgent agent;

    HttpRequest r = get(s.base() + "/silent");
    r.cancel = make_cancel_flag();
    std::thread canceller([flag = r.cancel] {
        std::this_thread::sleep_for(200ms);
        flag->store(true);
    });
    auto t0 = Clock::now();
    auto a = agent.send(r);
    auto took = Clock::now() - t0;
    canceller.join();
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().is_cancelled()) << a.error().full();
    EXPECT_LT(took, 20s);

    // Already cancelled: nothing is sent.
    auto again = agent.send(r);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is_cancelled());
}

TEST(Http, EightThreadsShareOneAgentAndReuseConnections) {
    Server s;
    std::mutex mu;
    std::set<int> client_ports;
    s.routes().Get(R"(/item/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> g(mu);
            client_ports.insert(req.remote_port);
        }
        res.set_content("item " + std::string(req.matches[1]), "text/plain");
    });
    s.routes().set_keep_alive_max_count(1000);
    s.start();
    auto agent = std::make_shared<HttpAgent>();

    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int id = t * 1000 + i;
                auto a = agent->send(get(s.base() + "/item/" + std::to_string(id)));
                if (a.ok() && a->status == 200 && a->body == "item " + std::to_string(id)) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
    // Connections are kept open between requests, not one per request.
    EXPECT_LE(client_ports.size(), 16u);
}

TEST(Http, SharedAgentIsOneForTheProcess) {
    Server s;
    s.routes().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    // The shared agent outlives the server: let the server close its connection.
    s.routes().set_keep_alive_max_count(1);
    s.start();
    auto agent = shared_http_agent();
    EXPECT_EQ(agent.get(), shared_http_agent().get());
    auto a = agent->send(get(s.base() + "/"));
    ASSERT_TRUE(a.ok()) << a.error().full();
    EXPECT_EQ(a->body, "x");
}

TEST(Http, TransportErrorsCarryCurlTextButNoSecrets) {
    HttpAgent agent;
    int port = vorda::test::closed_loopback_port();
    HttpRequest r = get("http://127.0.0.1:" + std::to_string(port) + "/x");
    r.headers = {{"Authorization", "token topsecret"}};
    auto a = agent.send(r);
    ASSERT_FALSE(a.ok());
    std::string text = a.error().full();
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(port)), std::string::npos) << text;
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;

    auto bad_scheme = agent.send(get("file:///etc/passwd"));
    ASSERT_FALSE(bad_scheme.ok());

    HttpRequest injected = get("http://127.0.0.1:" + std::to_string(port) + "/x");
    injected.headers = {{"Authorization", "token topsecret\r\nX-Evil: 1"}};
    auto inj = agent.send(injected);
    ASSERT_FALSE(inj.ok());
    EXPECT_EQ(inj.error().full(), "Invalid HTTP request header: Authorization");
}

TEST(Http, PercentEncoding) {
    struct Case { std::string in, out; };
    std::vector<Case> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a/b?c#d", "a%2Fb%3Fc%23d"},
        {"x&y=z+w%", "x%26y%3Dz%2Bw%25"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string("\0\xff", 2), "%00%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode_segment(c.in), c.out) << c.in;
        EXPECT_EQ(percent_encode_query(c.in), c.out) << c.in;
    }
}

TEST(Addresses, InsecureHttp) {
    for (std::string safe : {"https://x", "http://localhost", "http://LocalHost:8080/", "http://127.0.0.1", "http://127.4.5.6:99",
                             "http://[::1]", "http://[::1]:3000", "http://[0:0:0:0:0:0:0:1]/x", "  HTTP://[0::01]/  ",
                             "ftp://example.com", ""})
        EXPECT_FALSE(is_insecure_http_address(safe)) << safe;
    for (std::string unsafe : {"http://example.com", "http://10.0.0.1", "http://127.1", "http://localhost.", "http://user@example.com",
                               "http://[::2]", "http://127.0.0.256", "http://128.0.0.1", "http://[1:0:0:0:0:0:0:0:1]",
                               "http://[0:0:0:0:0:0:0:0:1]", "http://[::1:0:0:0:0:0:0:1]"})
        EXPECT_TRUE(is_insecure_http_address(unsafe)) << unsafe;
}

TEST(Addresses, AuthorityHost) {
    EXPECT_EQ(authority_host("git.example.com:3000"), "git.example.com");
    EXPECT_EQ(authority_host("[::1]:3000"), "::1");
    EXPECT_EQ(authority_host("[::1"), "::1");
    EXPECT_EQ(authority_host("host"), "host");
}

TEST(Addresses, UrlHost) {
    struct Case {
        std::string url, host;
    } cases[] = {
        {"https://git.example.com", "git.example.com"},
        {"https://git.example.com:3000/sub/path?q#f", "git.example.com"},
        {"http://user:secret@git.example.com/x", "git.example.com"},
        {"https://[::1]:8443/", "::1"},
        {"git.example.com:22", "git.example.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

}  // namespace
