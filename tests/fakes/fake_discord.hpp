// A fake Discord webhook endpoint on 127.0.0.1 with a free port. It answers
// "POST /api/webhooks/{id}/{token}" as Discord does: 204 for a well-formed
// message to a known webhook, 404 "Unknown Webhook" for an unknown id, 401
// "Invalid Webhook Token" for a wrong token, 400 for a body that is not a
// message object, and, when asked, 429 with "retry_after", a failure of its
// own or of a proxy in front of it (before or after the message is posted),
// or a connection closed without an answer. Every request is recorded. The
// standalone program is vorda-fake-discord (--port 0).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vorda::fakes {

struct DiscordPost {
    std::string path;
    std::string content_type;
    std::string user_agent;
    std::string body;
    int status = 0;
    // Read from the body when it was a JSON object.
    std::optional<std::string> content;
    std::optional<std::string> username;
    bool mentions_parse_empty = false;  // "allowed_mentions": {"parse": []}
    bool posted = false;                // the message reached the channel
};

class FakeDiscord {
public:
    FakeDiscord();
    ~FakeDiscord();
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    bool start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string url() const;

    // A webhook that exists: id (digits) and its token.
    void add_webhook(const std::string& id, const std::string& token);
    // The next `count` posts are answered with this status and nothing is
    // posted: 429 gets a JSON body with retry_after = retry_after_s, 502 and
    // 504 the HTML page of a proxy in front, other statuses Discord's JSON
    // error; status 0 closes the connection without an answer.
    void fail_next(int status, int count = 1, double retry_after_s = 1.5);
    // The next `count` messages that would be posted are posted, and then
    // answered with this status instead of 204: 200 with the message object
    // (as with "?wait=true"), 5xx as fail_next, 0 a connection closed
    // without an answer.
    void post_then_answer(int status, int count = 1);

    std::vector<DiscordPost> posts() const;
    void clear();

private:
    struct Failure {
        int status;
        int count;
        double retry_after;
    };
    // Counts one use of the first failure of the list; none when it is empty.
    static std::optional<Failure> take(std::vector<Failure>& list);
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> webhooks_;
    std::vector<Failure> failures_;
    std::vector<Failure> after_posting_;
    std::vector<DiscordPost> posts_;
};

}  // namespace vorda::fakes
