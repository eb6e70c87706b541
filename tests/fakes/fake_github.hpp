// A fake GitHub REST API on 127.0.0.1 for tests and end-to-end runs. It
// serves the two issue routes with the real service's shapes and rules:
//   GET /search/issues?q=&sort=&order=&per_page=&page=
//        q needs "is:issue" or "is:pull-request" (422 otherwise) and a
//        "repo:owner/name" that exists (422 "Validation Failed" otherwise);
//        "is:open"/"is:closed" filter the state; every other word must occur
//        in the title or body (case-insensitive). Answer:
//        {"total_count","incomplete_results","items":[issue...]}.
//   GET /repos/{owner}/{repo}/issues?state=open|closed|all&sort=&per_page=&page=
//        issues and pull requests (those carry "pull_request"), 404 for an
//        unknown repository.
// Results are ordered by updated_at, newest first; per_page defaults to 30
// and is capped at 100. Every answer carries x-ratelimit-limit, -remaining,
// -used, -reset and -resource; once the limit is used up the answer is 403
// with "API rate limit exceeded" in its message and remaining 0.
//
// The standalone program vorda-fake-github takes --port N and --json FILE
// ({"issues":[{"owner","repo","number","title","state","body","comments",
// "updated_at","labels":[...],"pull_request":bool}]}) and prints its address.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorda::fakes {

struct FakeIssue {
    uint64_t number = 0;
    std::string title;
    std::string state = "open";
    std::optional<std::string> body;
    uint64_t comments = 0;
    std::string updated_at = "2024-01-01T00:00:00Z";
    std::vector<std::string> labels;
    bool pull_request = false;
};

struct GithubRequest {
    std::string method;
    std::string path;
    std::string target;  // path and query as sent (still encoded)
    std::map<std::string, std::string> params;  // decoded query parameters
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(const std::string& name) const;
};

class FakeGithub {
public:
    FakeGithub();
    ~FakeGithub();
    FakeGithub(const FakeGithub&) = delete;
    FakeGithub& operator=(const FakeGithub&) = delete;

    bool start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string url() const;

    void add_repo(const std::string& owner, const std::string& repo);
    // Adds the repository when it is new.
    void add_issue(const std::string& owner, const std::string& repo, FakeIssue issue);

    // Requests allowed before the limit is reached (default 60).
    void set_rate_limit(int limit);
    // The next `count` requests whose path starts with prefix get this answer.
    void fail_next(const std::string& path_prefix, int status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}, int count = 1);
    // The next request whose path starts with prefix is redirected there.
    void redirect_next(const std::string& path_prefix, std::string location, int status = 301);

    std::vector<GithubRequest> requests() const;
    void clear_requests();

    // Throws std::runtime_error on a malformed description.
    void load_json(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace vorda::fakes
