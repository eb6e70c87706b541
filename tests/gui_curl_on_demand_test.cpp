// The desktop program's libcurl on demand: this test program is linked the
// way `vorda` is (the forwarding functions in place of libcurl, --as-needed),
// so libcurl must be absent until the first transfer (making a client loads
// nothing) and every kind of request the HTTP client makes must still work
// through the forwarding, the share handle's locks included.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/http.hpp"
#include "support/mapped_library.hpp"
#include "support/ports.hpp"

using namespace vorda;
using namespace std::chrono_literals;

namespace {

class Server {
public:
    Server() {
        svr_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Echo", req.get_header_value("X-Ask"));
            res.set_content("hello " + req.get_header_value("User-Agent"), "text/plain");
        });
        svr_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(req.method + ":" + req.body, "text/plain");
        });
        svr_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + ":" + std::to_string(req.body.size()) + ":" + req.body.substr(0, 8),
                            "text/plain");
        });
        svr_.Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method, "text/plain");
        });
        svr_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
        svr_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(600 * 1024, 'b'), "application/octet-stream");
        });
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Server() {
        svr_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server svr_;
    std::thread thread_;
    int port_ = 0;
};

HttpRequest request(std::string method, std::string url) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

}  // namespace

TEST(CurlOnDemand, LoadedByTheFirstTransferAndEveryKindOfRequestWorks) {
    Server server;
    EXPECT_FALSE(test::library_mapped("libcurl.so")) << "libcurl is loaded at start: something links it again";
    // Making clients loads nothing: the program makes its shared one at start.
    HttpAgent agent;
    (void)shared_http_agent();
    EXPECT_FALSE(test::library_mapped("libcurl.so")) << "making an HTTP client loaded libcurl";

    struct Case {
        const char* what;
        HttpRequest req;
        long status;
        std::string body;
    };
    HttpRequest get = request("GET", server.url("/hello"));
    get.headers = {{"X-Ask", "ping"}};
    HttpRequest post = request("POST", server.url("/echo"));
    post.body = "name=vorda";
    HttpRequest put = request("PUT", server.url("/echo"));
    std::string upload(300 * 1024, 'u');
    size_t sent = 0;
    put.body_size = upload.size();  // a curl_off_t option
    put.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min(n, upload.size() - sent);
        std::copy_n(upload.data() + sent, k, buf);
        sent += k;
        return k;
    };
    HttpRequest head = request("HEAD", server.url("/hello"));
    HttpRequest del = request("DELETE", server.url("/echo"));
    HttpRequest followed = request("GET", server.url("/moved"));
    followed.follow_redirects = true;
    HttpRequest not_followed = request("GET", server.url("/moved"));
    Case cases[] = {
        {"GET with a header", get, 200, "hello vorda/1.2.0"},
        {"POST body", post, 201, "POST:name=vorda"},
        {"streamed PUT", put, 200, "PUT:307200:uuuuuuuu"},
        {"HEAD", head, 200, ""},
        {"DELETE", del, 200, "DELETE"},
        {"redirect followed", followed, 200, "hello vorda/1.2.0"},
        {"redirect answered", not_followed, 302, ""},
    };
    for (Case& c : cases) {
        auto r = agent.send(c.req);
        ASSERT_TRUE(r) << c.what << ": " << r.error().full();
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->body, c.body) << c.what;
    }
    EXPECT_TRUE(test::library_mapped("libcurl.so"));

    // Answer headers (the header callback) and the effective address (getinfo of a string).
    auto r = agent.send(get);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("X-Echo").value_or(""), "ping");
    EXPECT_EQ(r->effective_url, server.url("/hello"));
    auto moved = agent.send(followed);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->effective_url, server.url("/hello"));

    // A streamed download in chunks, with its headers first.
    HttpRequest big = request("GET", server.url("/big"));
    size_t got = 0;
    long seen_status = 0;
    big.on_response = [&](long status, const HttpHeaders&) -> Status {
        seen_status = status;
        return {};
    };
    big.on_data = [&](std::string_view chunk) -> Status {
        got += chunk.size();
        return {};
    };
    auto b = agent.send(big);
    ASSERT_TRUE(b) << b.error().full();
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(got, 600u * 1024u);
}

// The first transfers of a run can start on several job threads at once: the
// library is loaded once and each thread's request is answered.
TEST(CurlOnDemand, FirstTransfersOnManyThreadsAtOnce) {
    Server server;
    ASSERT_FALSE(test::library_mapped("libcurl.so"));
    HttpAgent agent;  // one agent: its connection cache and locks are shared
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            auto r = agent.send(request("GET", server.url("/hello")));
            if (r && r->status == 200 && r->body == "hello vorda/1.2.0") ++ok;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
}

TEST(CurlOnDemand, TransportErrorsKeepLibcurlsText) {
    int port = vorda::test::closed_loopback_port();  // nothing listens there

    HttpAgent agent;
    auto r = agent.send(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("onnect"), std::string::npos) << r.error().full();
}
