/*
 * Answers webhook posts over HTTP on the loopback address and keeps a record of each one. The
 * handler reads the request into a DiscordPost and then, under the mutex, goes through the queued
 * failures, the webhook table, the message checks and the queued after-posting answers; the first
 * that applies settles the status. Other threads fill the queues and the table and read the record
 * under the same mutex. The server's own thread lives from start() to stop(), and url() is of use
 * only once start() has returned true.
 */
#include "fakes/fake_discord.hpp"

#include <atomic>
#include <chrono>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_faults.hpp"

namespace vorda::fakes {

namespace {

void answer_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The page a proxy in front of Discord answers with when Discord fails it.
std::string proxy_page(const std::string& title) {
    return "<!DOCTYPE html>\n<html>\n<head><title>" + title + "</title></head>\n<body>\n<h1>" + title +
           "</h1>\n<p>The upstream server did not give a valid answer.</p>\n</body>\n</html>\n";
}

// A failure as Discord, or the proxy in front of it, answers it.
void answer_failure(httplib::Response& res, int status, double retry_after) {
    switch (status) {
    case 400: return answer_json(res, 400, {{"message", "Invalid Form Body"}, {"code", 50035}});
    case 401: return answer_json(res, 401, {{"message", "Invalid Webhook Token"}, {"code", 50027}});
    case 404: return answer_json(res, 404, {{"message", "Unknown Webhook"}, {"code", 10015}});
    case 429:
        // The header takes whole seconds, so a fraction is rounded up: 1.5 + 0.999 = 2.499 gives
        // "2", and 2.0 gives 2.999, still "2". The JSON body keeps the exact 1.5.
        res.set_header("Retry-After", std::to_string(static_cast<int>(retry_after + 0.999)));
        return answer_json(res, 429, {{"message", "You are being rate limited."}, {"retry_after", retry_after}, {"global", false}});
    case 502:
        res.status = 502;
        return res.set_content(proxy_page("502 Bad Gateway"), "text/html");
    case 504:
        res.status = 504;
        return res.set_content(proxy_page("504 Gateway Time-out"), "text/html");
    default:
        // 502 and 504 are the proxy's HTML above, so another 5xx such as 503 comes here and gets
        // JSON. A status below 500 without a case goes out with no body.
        if (status >= 500) return answer_json(res, status, {{"message", "Internal Server Error"}, {"code", 0}});
        res.status = status;
    }
}

// Closes the connection the request came on, so that no answer reaches the client.
void close_without_answer(const httplib::Request& req) {
    // A cut shuts the socket down at once and never looks at the flag, which only ends a stall, so
    // a constant false will do.
    static const std::atomic<bool> never_stopping{false};
    break_connection(connection_socket(req), NetFault::Cut, never_stopping);
}

}  // namespace

// The caller holds mutex_, as the list is shared with the other threads. The entry is copied
// before its count drops, so the last use still returns it after the erase: a count of 2 is
// returned twice and then gone.
std::optional<FakeDiscord::Failure> FakeDiscord::take(std::vector<Failure>& list) {
    if (list.empty()) return std::nullopt;
    Failure f = list.front();
    if (--list.front().count <= 0) list.erase(list.begin());
    return f;
}

FakeDiscord::FakeDiscord() : server_(std::make_unique<httplib::Server>()) {
    // The second group stops at "/" or "?" and the rest of the path is ignored:
    // "/api/webhooks/42/abc/x" gives id "42" and token "abc".
    server_->Post(R"(/api/webhooks/([^/]+)/([^/?]+).*)", [this](const httplib::Request& req, httplib::Response& res) {
        DiscordPost post;
        post.path = req.path;
        post.content_type = req.get_header_value("Content-Type");
        post.user_agent = req.get_header_value("User-Agent");
        post.body = req.body;
        std::string id = req.matches[1], token = req.matches[2];

        nlohmann::json body;
        bool parsed = false;
        try {
            body = nlohmann::json::parse(req.body);
            // Valid JSON that is not an object, such as an array, counts as not parsed, the same
            // as a syntax error.
            parsed = body.is_object();
        } catch (...) {
        }
        if (parsed) {
            if (body.contains("content") && body["content"].is_string()) post.content = body["content"].get<std::string>();
            if (body.contains("username") && body["username"].is_string()) post.username = body["username"].get<std::string>();
            auto am = body.find("allowed_mentions");
            if (am != body.end() && am->is_object()) {
                auto parse = am->find("parse");
                post.mentions_parse_empty = parse != am->end() && parse->is_array() && parse->empty();
            }
        }

        // One lock covers the decision and the record, so two posts at once cannot use the same
        // queued failure, and posts_ keeps the order in which they were decided.
        std::lock_guard<std::mutex> lock(mutex_);
        auto finish = [&](int status) {
            post.status = status;
            // The post is copied here, so its fields must be complete before finish() is called.
            posts_.push_back(post);
        };
        // A queued failure comes before the webhook lookup, so it answers for an unknown id too,
        // and the post is recorded with posted still false.
        if (auto f = take(failures_)) {
            if (f->status == 0) close_without_answer(req);
            else answer_failure(res, f->status, f->retry_after);
            return finish(f->status);
        }
        auto hook = webhooks_.find(id);
        if (hook == webhooks_.end()) {
            answer_failure(res, 404, 0);
            return finish(404);
        }
        if (hook->second != token) {
            answer_failure(res, 401, 0);
            return finish(401);
        }
        // Compared as a prefix, so that "application/json; charset=utf-8" passes.
        if (post.content_type.rfind("application/json", 0) != 0 || !parsed) {
            answer_json(res, 400, {{"message", "Cannot send an empty message"}, {"code", 50006}});
            return finish(400);
        }
        if (!post.content || post.content->empty()) {
            answer_json(res, 400, {{"message", "Cannot send an empty message"}, {"code", 50006}});
            return finish(400);
        }
        // Discord counts characters, not bytes.
        size_t chars = 0;
        // UTF-8 continuation bytes (10xxxxxx) are skipped: a two-byte letter, C3 A9, counts once,
        // so 2000 of them pass at 4000 bytes.
        for (unsigned char c : *post.content)
            if ((c & 0xC0) != 0x80) ++chars;
        bool bad_mentions = body.contains("allowed_mentions") && !body["allowed_mentions"].is_object();
        bool bad_username = body.contains("username") && !body["username"].is_string();
        if (chars > 2000 || bad_mentions || bad_username) {
            answer_json(res, 400, {{"message", "Invalid Form Body"}, {"code", 50035}});
            return finish(400);
        }
        // Set before the answer is chosen: a message whose answer fails or is lost is still
        // recorded as posted, which is how a duplicate from a client's retry shows up.
        post.posted = true;
        if (auto f = take(after_posting_)) {
            if (f->status == 0) {
                close_without_answer(req);
            } else if (f->status == 200) {
                answer_json(res, 200,
                            {{"id", std::to_string(1000 + posts_.size())},
                             {"type", 0},
                             {"content", *post.content},
                             {"channel_id", "42"},
                             {"webhook_id", id},
                             {"author", {{"bot", true}, {"id", id}, {"username", post.username.value_or("")}}}});
            } else {
                answer_failure(res, f->status, f->retry_after);
            }
            return finish(f->status);
        }
        res.status = 204;
        finish(204);
    });
}

FakeDiscord::~FakeDiscord() { stop(); }

bool FakeDiscord::start(int port) {
    // Answers go out at once, not held back for the peer's delayed ACK.
    server_->set_tcp_nodelay(true);
    // Binding is apart from listening so that the port is known, and a failure reported, before
    // any thread exists.
    if (port == 0) port_ = server_->bind_to_any_port("127.0.0.1");
    else port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void FakeDiscord::stop() {
    // A second stop(), or one after a failed start(), finds no thread to join and does nothing.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string FakeDiscord::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeDiscord::add_webhook(const std::string& id, const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    webhooks_[id] = token;
}

void FakeDiscord::fail_next(int status, int count, double retry_after_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(Failure{status, count, retry_after_s});
}

void FakeDiscord::post_then_answer(int status, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    after_posting_.push_back(Failure{status, count, 1.5});
}

std::vector<DiscordPost> FakeDiscord::posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
}

void FakeDiscord::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.clear();
}

}  // namespace vorda::fakes
