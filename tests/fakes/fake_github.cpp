/*
 * Imitates the parts of GitHub's REST API that read issues: the issue search and the issue list of
 * a repository, served over HTTP on the loopback address. Tests fill it through add_repo,
 * add_issue or load_json, call start, and afterwards look at the recorded requests. Both routes
 * lead to Impl::handle, which logs the request, counts it against the rate limit, and then gives a
 * planned answer, a rate-limit error or real data, in that order. One mutex guards the data shared
 * between the test's thread and the server's, so the setup calls also work while it runs.
 */
#include "fakes/fake_github.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace vorda::fakes {

namespace {

using json = nlohmann::json;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Runs of blanks give no empty words: "a  b" yields two. The clear() after the move matters, since
// a moved-from string has no specified content.
std::vector<std::string> split_blanks(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Missing, non-numeric, overflowing or non-positive values give 30, and larger ones are capped:
// per_page=250 gives 100. stol throws for text and overflow, hence the catch.
size_t page_size(const httplib::Request& req) {
    if (!req.has_param("per_page")) return 30;
    try {
        long n = std::stol(req.get_param_value("per_page"));
        if (n < 1) return 30;
        return static_cast<size_t>(std::min(n, 100L));
    } catch (...) {
        return 30;
    }
}

// Returns at least 1 for every input, which page_of needs: its page - 1 is unsigned and would wrap
// for 0.
size_t page_number(const httplib::Request& req) {
    if (!req.has_param("page")) return 1;
    try {
        long n = std::stol(req.get_param_value("page"));
        return n < 1 ? 1 : static_cast<size_t>(n);
    } catch (...) {
        return 1;
    }
}

}  // namespace

// Compares names without regard to case and returns the first match. nullopt means the header was
// not sent, as opposed to sent with an empty value.
std::optional<std::string> GithubRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

// The mutex covers the issues, spellings, overrides, log and rate counters. base is outside it:
// start() writes it before the server thread exists.
struct FakeGithub::Impl {
    // A planned answer for requests whose path begins with prefix. count is how many more requests
    // it serves before handle() drops it.
    struct Override {
        std::string prefix;
        int status = 0;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> location;
        int count = 1;
    };

    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::vector<FakeIssue>> repos;  // keys lower-cased
    // Maps the lower-cased key to the owner and name as first added, for use in URLs. It must have
    // an entry for each key in repos, because search() and list() read it with at().
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> spelling;
    std::vector<Override> overrides;
    std::vector<GithubRequest> log;
    int limit = 60;
    // Counts requests since the last set_rate_limit, including refused ones, so it can exceed
    // limit.
    int used = 0;
    std::string base;

    // API links use base and so lead back to this server, while html_url points to github.com. Ids
    // are derived from the number, so issue 12 has id 100012 in whichever repository it is. A
    // closed issue reports its updated_at as closed_at.
    json issue_json(const std::string& owner, const std::string& repo, const FakeIssue& i) const {
        std::string api = base + "/repos/" + owner + "/" + repo;
        std::string web = "https://github.com/" + owner + "/" + repo;
        json labels = json::array();
        uint64_t label_id = 1000;
        for (const auto& l : i.labels)
            labels.push_back({{"id", label_id++}, {"name", l}, {"color", "d73a4a"}, {"default", false}});
        json j = {{"url", api + "/issues/" + std::to_string(i.number)},
                  {"repository_url", api},
                  {"html_url", web + (i.pull_request ? "/pull/" : "/issues/") + std::to_string(i.number)},
                  {"id", 100000 + i.number},
                  {"number", i.number},
                  {"title", i.title},
                  {"user", {{"login", "reporter"}, {"id", 7}, {"type", "User"}}},
                  {"labels", labels},
                  {"state", i.state},
                  {"locked", false},
                  {"comments", i.comments},
                  {"created_at", "2023-01-01T00:00:00Z"},
                  {"updated_at", i.updated_at},
                  {"closed_at", i.state == "closed" ? json(i.updated_at) : json(nullptr)},
                  {"author_association", "NONE"},
                  {"body", i.body ? json(*i.body) : json(nullptr)}};
        // The key is present only for pull requests. Clients tell them from issues by its
        // presence, so it must not be added as null.
        if (i.pull_request)
            j["pull_request"] = {{"url", api + "/pulls/" + std::to_string(i.number)},
                                 {"html_url", web + "/pull/" + std::to_string(i.number)},
                                 {"merged_at", nullptr}};
        return j;
    }

    // Newest first. The timestamps are compared as text, which gives time order as long as all use
    // the same ISO form; equal ones keep the order in which they were added.
    static std::vector<FakeIssue> sorted(std::vector<FakeIssue> v) {
        std::stable_sort(v.begin(), v.end(),
                         [](const FakeIssue& a, const FakeIssue& b) { return a.updated_at > b.updated_at; });
        return v;
    }

    json page_of(const std::vector<json>& all, const httplib::Request& req) const {
        size_t per = page_size(req), page = page_number(req);
        json out = json::array();
        // With 30 per page, page 2 covers indexes 30 to 59. A page past the end is an empty array,
        // not an error.
        for (size_t i = (page - 1) * per; i < all.size() && i < page * per; ++i) out.push_back(all[i]);
        return out;
    }

    // Both numbers are clamped: with a limit of 60 and 61 requests, the headers say 0 remaining
    // and 60 used.
    void rate_headers(httplib::Response& res) const {
        int remaining = std::max(0, limit - used);
        res.set_header("x-ratelimit-limit", std::to_string(limit));
        res.set_header("x-ratelimit-remaining", std::to_string(remaining));
        res.set_header("x-ratelimit-used", std::to_string(std::min(used, limit)));
        res.set_header("x-ratelimit-reset", "1700000000");
        res.set_header("x-ratelimit-resource", "core");
    }

    static void send_json(httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json; charset=utf-8");
    }

    static json message(const std::string& text, const std::string& doc) {
        return {{"message", text}, {"documentation_url", doc}};
    }

    // Splits the query into qualifiers and plain words. An issue matches if it has the wanted kind
    // and state and contains each word; words the parser doesn't recognize as qualifiers are
    // searched for as text.
    void search(const httplib::Request& req, httplib::Response& res) {
        std::string q = req.has_param("q") ? req.get_param_value("q") : "";
        std::optional<std::pair<std::string, std::string>> repo;
        bool issues = false, prs = false;
        std::optional<std::string> state;
        std::vector<std::string> words;
        for (const std::string& w : split_blanks(q)) {
            std::string lw = lower(w);
            if (lw.rfind("repo:", 0) == 0) {
                std::string rest = w.substr(5);
                size_t slash = rest.find('/');
                // "repo:Foo/Bar" becomes the key foo/bar. Without a slash repo stays unset, which
                // leads to the 422 below unless another qualifier sets it.
                if (slash != std::string::npos) repo = std::make_pair(lower(rest.substr(0, slash)), lower(rest.substr(slash + 1)));
            } else if (lw == "is:issue") {
                issues = true;
            } else if (lw == "is:pull-request" || lw == "is:pr") {
                prs = true;
            } else if (lw == "is:open" || lw == "is:closed") {
                state = lw.substr(3);
            } else {
                words.push_back(lw);
            }
        }
        if (!issues && !prs) {
            send_json(res, 422, message("Query must include 'is:issue' or 'is:pull-request'",
                                        "https://docs.github.com/rest/search/search#search-issues-and-pull-requests"));
            return;
        }
        // An unknown repository is a validation error with 422 here, whereas list() answers 404
        // for it.
        if (!repo || !repos.count(*repo)) {
            json body = message("Validation Failed", "https://docs.github.com/v3/search/");
            body["errors"] = json::array({{{"message",
                                            "The listed users and repositories cannot be searched either because the "
                                            "resources do not exist or you do not have permission to view them."},
                                           {"resource", "Search"},
                                           {"field", "q"},
                                           {"code", "invalid"}}});
            send_json(res, 422, body);
            return;
        }
        const auto& [owner, name] = spelling.at(*repo);
        std::vector<json> found;
        for (const FakeIssue& i : sorted(repos.at(*repo))) {
            // For a pull request the test is whether prs was asked for, otherwise whether issues
            // was. A query with both qualifiers gets both kinds.
            if (i.pull_request ? !prs : !issues) continue;
            if (state && i.state != *state) continue;
            // Title and body are joined with a blank so that no word can match across the seam,
            // and a missing body counts as empty.
            std::string text = lower(i.title + " " + i.body.value_or(""));
            bool all = std::all_of(words.begin(), words.end(),
                                   [&](const std::string& w) { return text.find(w) != std::string::npos; });
            if (all) found.push_back(issue_json(owner, name, i));
        }
        // total_count is the number of all matches, while items holds only the requested page.
        send_json(res, 200, {{"total_count", found.size()}, {"incomplete_results", false}, {"items", page_of(found, req)}});
    }

    // Relies on the route's regular expression for owner and name, so it can be called only for
    // requests matched by it. Pull requests are listed along with issues, told apart by their
    // pull_request key.
    void list(const httplib::Request& req, httplib::Response& res) {
        std::pair<std::string, std::string> key(lower(req.matches[1]), lower(req.matches[2]));
        if (!repos.count(key)) {
            json body = message("Not Found", "https://docs.github.com/rest/issues/issues#list-repository-issues");
            body["status"] = "404";
            send_json(res, 404, body);
            return;
        }
        std::string state = req.has_param("state") ? req.get_param_value("state") : "open";
        if (state != "open" && state != "closed" && state != "all") {
            json body = message("Validation Failed", "https://docs.github.com/rest/issues/issues#list-repository-issues");
            send_json(res, 422, body);
            return;
        }
        const auto& [owner, name] = spelling.at(key);
        std::vector<json> found;
        for (const FakeIssue& i : sorted(repos.at(key)))
            if (state == "all" || i.state == state) found.push_back(issue_json(owner, name, i));
        send_json(res, 200, page_of(found, req));
    }

    // Runs one request at a time under the mutex. Logging comes first, so requests that are
    // refused or answered by an override are recorded too.
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex);
        GithubRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        // A parameter given more than once keeps only its last value here; target still has the
        // full query.
        for (const auto& [k, v] : req.params) rec.params[k] = v;
        for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
        log.push_back(std::move(rec));

        ++used;
        rate_headers(res);
        // The earliest added override that matches wins, and later ones with the same prefix wait
        // until it is used up. Overrides come before the limit check, so a planned answer is given
        // even when the limit is exhausted.
        for (auto it = overrides.begin(); it != overrides.end(); ++it) {
            if (req.path.rfind(it->prefix, 0) != 0) continue;
            res.status = it->status;
            // A header the answer names replaces the rate headers' one of
            // that name: GitHub sends each once.
            for (const auto& [k, v] : it->headers) {
                res.headers.erase(k);
                res.set_header(k, v);
            }
            if (it->location) res.set_header("Location", *it->location);
            res.set_content(it->body, "application/json; charset=utf-8");
            // The erase invalidates the iterator, so the return must follow directly.
            if (--it->count == 0) overrides.erase(it);
            return;
        }
        // used already includes this request: a limit of 60 lets the 60th through and refuses the
        // 61st, and a limit of 0 refuses them all.
        if (used > limit) {
            send_json(res, 403,
                      message("API rate limit exceeded for 127.0.0.1. (But here's the good news: Authenticated "
                              "requests get a higher rate limit. Check out the documentation for more details.)",
                              "https://docs.github.com/rest/overview/resources-in-the-rest-api#rate-limiting"));
            return;
        }
        if (req.path == "/search/issues") return search(req, res);
        list(req, res);
    }
};

FakeGithub::FakeGithub() : impl_(std::make_unique<Impl>()) {
    impl_->server.Get("/search/issues", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
    impl_->server.Get(R"(/repos/([^/]+)/([^/]+)/issues)",
                      [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
    // Paths without a route never reach handle(), so they are neither logged nor counted, and get
    // their JSON body here. An error answer that already has a body is left alone; one planned
    // with an empty body receives this message.
    impl_->server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) Impl::send_json(res, res.status, Impl::message("Not Found", "https://docs.github.com/rest"));
    });
}

// The server thread uses impl_, and destroying a joinable std::thread ends the program, so it has
// to be joined first.
FakeGithub::~FakeGithub() { stop(); }

// Port 0 lets the system choose a free one. Binding happens before the thread starts, so a port in
// use is reported as false and url() is already right when base is set. It returns only once the
// server is running, so requests can be sent at once.
bool FakeGithub::start(int port) {
    if (port == 0) port_ = impl_->server.bind_to_any_port("127.0.0.1");
    else port_ = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ <= 0) return false;
    impl_->base = url();
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void FakeGithub::stop() {
    // The check makes stop() harmless before start() or when called twice, as the destructor does
    // after an explicit stop.
    if (impl_->thread.joinable()) {
        impl_->server.stop();
        impl_->thread.join();
    }
}

std::string FakeGithub::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeGithub::add_repo(const std::string& owner, const std::string& repo) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::pair<std::string, std::string> key(lower(owner), lower(repo));
    // operator[] creates an empty list for a new repository and leaves an existing one with its
    // issues. Likewise emplace keeps the first spelling.
    impl_->repos[key];
    impl_->spelling.emplace(key, std::make_pair(owner, repo));
}

void FakeGithub::add_issue(const std::string& owner, const std::string& repo, FakeIssue issue) {
    // Must stay ahead of the lock: add_repo takes the same mutex, which is not recursive.
    add_repo(owner, repo);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->repos[{lower(owner), lower(repo)}].push_back(std::move(issue));
}

// Starts counting afresh, so exactly limit further requests pass before the 403.
void FakeGithub::set_rate_limit(int limit) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->limit = limit;
    impl_->used = 0;
}

// Adds to the queue without replacing earlier plans. Despite the name any status can be given, and
// the rate headers are sent as well unless headers names them.
void FakeGithub::fail_next(const std::string& path_prefix, int status, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers, int count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->overrides.push_back({path_prefix, status, std::move(body), std::move(headers), std::nullopt, count});
}

// Serves a single request with an empty body and a Location header; the request after it is
// handled normally again.
void FakeGithub::redirect_next(const std::string& path_prefix, std::string location, int status) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->overrides.push_back({path_prefix, status, "", {}, std::move(location), 1});
}

// Returns a copy made under the lock, so the caller can walk it while the server goes on logging.
std::vector<GithubRequest> FakeGithub::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->log;
}

// Empties the log only; the rate count goes on from where it was.
void FakeGithub::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->log.clear();
}

// Adds to what is already there. Entries are added one by one, so if a later one lacks number,
// title, owner or repo and at() throws, those before it remain.
void FakeGithub::load_json(const std::string& text) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("invalid JSON: ") + e.what());
    }
    if (!doc.is_object() || !doc.contains("issues") || !doc["issues"].is_array())
        throw std::runtime_error("expected {\"issues\": [...]}");
    for (const json& j : doc["issues"]) {
        FakeIssue i;
        i.number = j.at("number").get<uint64_t>();
        i.title = j.at("title").get<std::string>();
        i.state = j.value("state", "open");
        // A null or missing body leaves the optional empty, which issue_json sends as null,
        // different from an empty string.
        if (j.contains("body") && j["body"].is_string()) i.body = j["body"].get<std::string>();
        i.comments = j.value("comments", uint64_t{0});
        i.updated_at = j.value("updated_at", std::string("2024-01-01T00:00:00Z"));
        if (j.contains("labels")) i.labels = j["labels"].get<std::vector<std::string>>();
        i.pull_request = j.value("pull_request", false);
        add_issue(j.at("owner").get<std::string>(), j.at("repo").get<std::string>(), std::move(i));
    }
}

}  // namespace vorda::fakes
