/*
 * Acts as a GitLab or Forgejo server held in memory on the loopback address, with repositories,
 * packages and OAuth sign-in. Seeding methods fill the state and others queue hooks, failures and
 * delays; a request then enters dispatch(), which consults those queues, lets handle() do the
 * work, and afterwards delays, replaces or breaks the answer. state_mutex_ guards the state and
 * the queues, log_mutex_ the request log, and the internal helpers that touch the state expect the
 * first to be held already. start() must succeed before url() is used, and stopping_ ends the
 * waits so that stop() can join.
 */
#include "fakes/fake_forge.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_forge_util.hpp"

namespace vorda::fakes {

// Goes through all headers instead of stopping at the first match, so the last of several with the
// same name wins.
std::optional<std::string> LoggedRequest::header(const std::string& name) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) found = v;
    return found;
}

ProxyFault proxy_gateway_timeout() {
    ProxyFault f;
    f.status = 504;
    f.body =
        "<html>\r\n<head><title>504 Gateway Time-out</title></head>\r\n<body>\r\n"
        "<center><h1>504 Gateway Time-out</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    return f;
}

namespace {

// Port 0 stands for any other address family, so that a Unix socket is not taken for a client's
// connection.
uint16_t port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

// The descriptor of this process's connection from the client's port to the
// server's: the library hands its handlers no socket, and a proxy that cuts
// the connection needs one.
int client_socket(int server_port, int client_port) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // Passes over "." and "..", which are not numbers, and the descriptor that opendir()
        // itself holds while the loop runs.
        if (end == e->d_name || *end != '\0' || fd == dirfd(d)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        // A listening socket has the server's port too but no peer, so it drops out here; plain
        // files and pipes already failed the call above.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        // Both ports must fit, because a client in the same process owns the other end. With
        // server port 8080 and client port 50000, the server's end is local 8080, peer 50000, and
        // the client's end is the reverse.
        if (port_of(local) == server_port && port_of(peer) == client_port) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

FakeForge::FakeForge(ForgeKind kind) : kind_(kind) {
    // In seconds: two hours for GitLab, one otherwise. set_access_token_lifetime() changes it for
    // tokens issued from then on.
    token_lifetime_ = kind == ForgeKind::GitLab ? 7200 : 3600;
}

FakeForge::~FakeForge() { stop(); }

bool FakeForge::start(int port) {
    // stop() leaves the flag set and destroys the server, so a restart clears the one and builds
    // the other. Without the reset, delays and paced answers would end at once. The seeded state
    // is kept across a restart.
    stopping_ = false;
    server_ = std::make_unique<httplib::Server>();
    auto h = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_->Get(".*", h);
    server_->Post(".*", h);
    server_->Put(".*", h);
    server_->Delete(".*", h);
    server_->Patch(".*", h);
    // Lets one kept-alive connection carry up to 1000 requests before the server closes it.
    server_->set_keep_alive_max_count(1000);
    // A forge (and the proxy in front of it) takes every connection as it
    // comes. A small pool would leave a request on a new connection unread
    // while the client's idle kept-alive connections hold every thread, so
    // that a commit is carried out only after the client stopped waiting.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // With port 0 the system picks a free port. port_ must hold the real number, since url() and
    // client_socket() both build on it.
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
    } else {
        if (!server_->bind_to_port("127.0.0.1", port)) return false;
        port_ = port;
    }
    // The port is bound by now, so the thread has only to serve. Waiting until the server runs
    // means that a stop() right after start() finds something to stop.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void FakeForge::stop() {
    // The flag goes first, so that handlers in a wait give up; then the server stops, its thread
    // is joined, and only then is the server destroyed, as that thread uses it to the end. A
    // second call finds nothing left to do.
    stopping_ = true;
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string FakeForge::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// ---------------------------------------------------------------------------
// Seeding

void FakeForge::add_user(const std::string& login, const std::string& full_name) {
    std::lock_guard lk(state_mutex_);
    // The key is the login in lower case, so lookups ignore case while the entry keeps the
    // spelling given. Adding a login again replaces the entry under a new id.
    users_[lower(login)] = User{next_id_++, login, full_name.empty() ? login : full_name};
}

void FakeForge::add_token(const std::string& token, const std::string& user, bool write) {
    std::lock_guard lk(state_mutex_);
    tokens_[token] = FakeTokenInfo{user, write, false};
}

void FakeForge::expire_token(const std::string& token) {
    std::lock_guard lk(state_mutex_);
    // An expired token stays in the table with a mark, so it can be told from one that was never
    // issued; revoke_token() removes the entry instead. An unknown token is ignored.
    if (auto it = tokens_.find(token); it != tokens_.end()) it->second.expired = true;
}

void FakeForge::revoke_token(const std::string& token) {
    std::lock_guard lk(state_mutex_);
    tokens_.erase(token);
}

void FakeForge::add_org(const std::string& name, const std::map<std::string, int>& members, const std::string& visibility) {
    std::lock_guard lk(state_mutex_);
    // The member names are stored as given, and level_of() looks them up in lower case, so the
    // caller must pass them in lower case.
    orgs_[lower(name)] = Org{next_id_++, name, visibility, members};
}

void FakeForge::add_repo(const std::string& owner, const std::string& name, const FakeRepoOptions& opts) {
    std::lock_guard lk(state_mutex_);
    // The repository starts without branches or commits; the first put_file() on a branch creates
    // it. A repository already stored under the same owner and name is replaced, along with its
    // files and history.
    Repo r;
    r.id = next_id_++;
    r.owner = owner;
    r.name = name;
    r.description = opts.description;
    r.default_branch = opts.default_branch;
    r.private_repo = opts.private_repo;
    r.protect_default = opts.protect_default_branch;
    repos_[lower(owner + "/" + name)] = std::move(r);
}

void FakeForge::set_member(const std::string& owner, const std::string& repo, const std::string& user, int level) {
    std::lock_guard lk(state_mutex_);
    // An unknown repository is ignored without a word. level_of() takes the highest level it
    // finds, so a low level set here does not reduce what the user has as owner or through an
    // organization.
    if (auto* r = find_repo(owner, repo)) r->members[lower(user)] = level;
}

void FakeForge::set_topics(const std::string& owner, const std::string& repo, const std::vector<std::string>& topics) {
    std::lock_guard lk(state_mutex_);
    if (auto* r = find_repo(owner, repo)) r->topics = topics;
}

void FakeForge::add_release(const std::string& owner, const std::string& repo, const FakeRelease& release) {
    std::lock_guard lk(state_mutex_);
    if (auto* r = find_repo(owner, repo)) r->releases.push_back(release);
}

std::string FakeForge::put_file(const std::string& owner, const std::string& repo, const std::string& branch,
                                const std::string& path, const std::string& content, const std::string& message,
                                const std::string& author_login) {
    std::lock_guard lk(state_mutex_);
    Repo* r = find_repo(owner, repo);
    if (!r) return {};
    // Seeding goes through a commit, so the branch's files, the history and the blobs agree.
    // Branch protection is not looked at here. The result is the new commit's sha, or an empty
    // string for an unknown repository.
    return commit_locked(*r, branch, path, content, message, author_login.empty() ? owner : author_login);
}

std::optional<std::string> FakeForge::file_content(const std::string& owner, const std::string& repo,
                                                   const std::string& branch, const std::string& path) const {
    std::lock_guard lk(state_mutex_);
    const Repo* r = find_repo(owner, repo);
    if (!r) return std::nullopt;
    auto b = r->branches.find(branch);
    if (b == r->branches.end()) return std::nullopt;
    auto f = b->second.find(path);
    if (f == b->second.end()) return std::nullopt;
    return f->second.content;
}

std::vector<std::string> FakeForge::commit_messages(const std::string& owner, const std::string& repo,
                                                    const std::string& branch) const {
    std::lock_guard lk(state_mutex_);
    std::vector<std::string> out;
    const Repo* r = find_repo(owner, repo);
    if (!r) return out;
    auto c = r->commits.find(branch);
    if (c == r->commits.end()) return out;
    // Oldest first, since commit_locked() appends.
    for (const auto& commit : c->second) out.push_back(commit.message);
    return out;
}

std::vector<std::string> FakeForge::topics(const std::string& owner, const std::string& repo) const {
    std::lock_guard lk(state_mutex_);
    const Repo* r = find_repo(owner, repo);
    return r ? r->topics : std::vector<std::string>{};
}

bool FakeForge::has_repo(const std::string& owner, const std::string& repo) const {
    std::lock_guard lk(state_mutex_);
    return find_repo(owner, repo) != nullptr;
}

void FakeForge::put_package_file(const std::string& scope, const std::string& package, const std::string& version,
                                 const std::string& file, const std::string& bytes) {
    std::lock_guard lk(state_mutex_);
    Package& p = package_locked(scope, package, version);
    for (auto& f : p.files)
        if (f.name == file) {
            // Replacing the bytes in place keeps the file's id and date; only a new name gets new
            // ones. With duplicates of a name, the first one is changed.
            f.data = bytes;
            return;
        }
    p.files.push_back(PackageFile{next_id_++, file, bytes, now_text(kind_ == ForgeKind::GitLab)});
}

std::optional<std::string> FakeForge::package_file(const std::string& scope, const std::string& package,
                                                   const std::string& version, const std::string& file) const {
    std::lock_guard lk(state_mutex_);
    std::optional<std::string> found;
    for (const auto& p : packages_)
        if (lower(p.scope) == lower(scope) && lower(p.name) == lower(package) && p.version == version)
            for (const auto& f : p.files)
                if (f.name == file) found = f.data;  // newest duplicate wins
    return found;
}

void FakeForge::remove_package_file(const std::string& scope, const std::string& package, const std::string& version,
                                    const std::string& file) {
    std::lock_guard lk(state_mutex_);
    for (auto& p : packages_)
        if (lower(p.scope) == lower(scope) && lower(p.name) == lower(package) && p.version == version)
            p.files.erase(std::remove_if(p.files.begin(), p.files.end(), [&](const PackageFile& f) { return f.name == file; }),
                          p.files.end());
    // A version that has lost its last file goes as a whole, so that it no longer exists for later
    // lookups. The sweep covers all packages.
    packages_.erase(std::remove_if(packages_.begin(), packages_.end(), [](const Package& p) { return p.files.empty(); }),
                    packages_.end());
}

size_t FakeForge::package_file_count(const std::string& scope, const std::string& package, const std::string& version) const {
    std::lock_guard lk(state_mutex_);
    size_t n = 0;
    // Duplicates of one file name count separately, so a file uploaded twice and kept twice gives
    // 2.
    for (const auto& p : packages_)
        if (lower(p.scope) == lower(scope) && lower(p.name) == lower(package) && p.version == version) n += p.files.size();
    return n;
}

void FakeForge::add_oauth_app(const std::string& client_id, const std::vector<std::string>& redirect_uris) {
    std::lock_guard lk(state_mutex_);
    oauth_apps_[client_id] = redirect_uris;
}

void FakeForge::set_oauth_approver(const std::string& user) {
    std::lock_guard lk(state_mutex_);
    // While this is empty, handle_authorize() shows a sign-in page and issues no code.
    oauth_approver_ = user;
}

void FakeForge::set_oauth_deny(bool deny) {
    std::lock_guard lk(state_mutex_);
    oauth_deny_ = deny;
}

void FakeForge::set_access_token_lifetime(int64_t seconds) {
    std::lock_guard lk(state_mutex_);
    token_lifetime_ = seconds;
}

std::pair<std::string, std::string> FakeForge::issue_oauth_tokens(const std::string& user, const std::string& client_id) {
    std::lock_guard lk(state_mutex_);
    std::string refresh;
    // Gives a signed-in pair without the authorize and token requests. Neither the user nor the
    // client is checked against the tables.
    std::string access = issue_access_token(user, client_id, &refresh);
    return {access, refresh};
}

void FakeForge::set_ignore_range(bool ignore) { ignore_range_ = ignore; }

void FakeForge::set_max_blob_size(size_t n) {
    std::lock_guard lk(state_mutex_);
    max_blob_size_ = n;
}

void FakeForge::set_commits_range_size(int n) {
    std::lock_guard lk(state_mutex_);
    commits_range_size_ = n;
}

void FakeForge::drip_next_downloads(uint64_t fast_bytes, int pause_ms, int count) {
    // The count is stored last: a download first takes a turn from drip_left_ and then reads the
    // other two, so it must find the new values there.
    drip_fast_bytes_ = fast_bytes;
    drip_pause_ms_ = pause_ms;
    drip_left_ = count;
}

void FakeForge::set_reject_duplicates(bool reject) {
    std::lock_guard lk(state_mutex_);
    reject_duplicates_ = reject;
}

void FakeForge::fail_next(const std::string& method, const std::string& path_part, int status, const std::string& body,
                          int count) {
    std::lock_guard lk(state_mutex_);
    // An empty method matches any, and path_part may stand anywhere in the path. Entries are tried
    // in the order they were queued.
    failures_.push_back(Failure{method, path_part, body, status, count, {}});
}

void FakeForge::redirect_next(const std::string& method, const std::string& path_part, int status,
                              const std::string& location) {
    std::lock_guard lk(state_mutex_);
    failures_.push_back(Failure{method, path_part, "", status, 1, location});
}

void FakeForge::before_next(const std::string& method, const std::string& path_part, std::function<void()> hook) {
    std::lock_guard lk(state_mutex_);
    hooks_.push_back(Hook{method, path_part, std::move(hook)});
}

void FakeForge::answer_late_next(const std::string& method, const std::string& path_part, int delay_ms, int count) {
    std::lock_guard lk(state_mutex_);
    late_.push_back(Late{method, path_part, delay_ms, count});
}

void FakeForge::fault_next(const std::string& method, const std::string& path_part, fakes::FaultRule rule) {
    std::lock_guard lk(state_mutex_);
    faults_.push_back(Fault{method, path_part, rule});
}

void FakeForge::trickle_next(const std::string& method, const std::string& path_part, size_t piece_bytes, int pause_ms,
                             int count) {
    std::lock_guard lk(state_mutex_);
    // At least one byte, because a piece of zero bytes would send nothing and the answer would
    // never get to its end.
    trickle_.push_back(Trickle{method, path_part, std::max<size_t>(piece_bytes, 1), pause_ms, count});
}

void FakeForge::proxy_next(const std::string& method, const std::string& path_part, bool reaches_server, ProxyFault fault) {
    std::lock_guard lk(state_mutex_);
    proxied_.push_back(Proxied{method, path_part, reaches_server, std::move(fault)});
}

std::vector<LoggedRequest> FakeForge::requests() const {
    std::lock_guard lk(log_mutex_);
    // Returns a copy, so the caller can go through it while requests are still coming in.
    return log_;
}

void FakeForge::clear_requests() {
    std::lock_guard lk(log_mutex_);
    log_.clear();
}

size_t FakeForge::count_requests(const std::string& method, const std::string& path_part) const {
    std::lock_guard lk(log_mutex_);
    size_t n = 0;
    for (const auto& r : log_)
        if ((method.empty() || r.method == method) && r.path.find(path_part) != std::string::npos) ++n;
    return n;
}

// Applies the entries one after another through the public methods, each of which takes the lock
// itself, so it must be called without state_mutex_ held. An error part way returns false with the
// message, and what was added before it stays. Users come before files because a commit copies the
// author's name when it is made.
bool FakeForge::seed_from_json(const std::string& text, std::string* error) {
    try {
        auto j = nlohmann::json::parse(text);
        for (const auto& u : j.value("users", nlohmann::json::array()))
            add_user(u.at("login").get<std::string>(), u.value("full_name", std::string()));
        for (const auto& t : j.value("tokens", nlohmann::json::array())) {
            add_token(t.at("token").get<std::string>(), t.at("user").get<std::string>(), t.value("write", true));
            if (t.value("expired", false)) expire_token(t.at("token").get<std::string>());
        }
        for (const auto& o : j.value("orgs", nlohmann::json::array())) {
            std::map<std::string, int> members;
            // Keep the value alive: items() only refers to it.
            const nlohmann::json org_members = o.value("members", nlohmann::json::object());
            for (const auto& [k, v] : org_members.items()) members[lower(k)] = v.get<int>();
            add_org(o.at("name").get<std::string>(), members, o.value("visibility", std::string("public")));
        }
        for (const auto& r : j.value("repos", nlohmann::json::array())) {
            FakeRepoOptions opts;
            opts.private_repo = r.value("private", false);
            opts.description = r.value("description", std::string());
            opts.default_branch = r.value("default_branch", std::string("main"));
            opts.protect_default_branch = r.value("protected", false);
            std::string owner = r.at("owner").get<std::string>(), name = r.at("name").get<std::string>();
            add_repo(owner, name, opts);
            const nlohmann::json repo_members = r.value("members", nlohmann::json::object());
            for (const auto& [k, v] : repo_members.items()) set_member(owner, name, k, v.get<int>());
            if (r.contains("topics")) set_topics(owner, name, r["topics"].get<std::vector<std::string>>());
            // Each listed file becomes a commit of its own, in the order given, on the
            // repository's default branch unless the entry names another.
            for (const auto& f : r.value("files", nlohmann::json::array()))
                put_file(owner, name, f.value("branch", opts.default_branch), f.at("path").get<std::string>(),
                         f.at("content").get<std::string>(), f.value("message", std::string("Add file")));
        }
        for (const auto& a : j.value("oauth_apps", nlohmann::json::array()))
            add_oauth_app(a.at("client_id").get<std::string>(), a.value("redirect_uris", std::vector<std::string>{}));
        if (j.contains("oauth_approver")) set_oauth_approver(j["oauth_approver"].get<std::string>());
        if (j.contains("access_token_lifetime")) set_access_token_lifetime(j["access_token_lifetime"].get<int64_t>());
        for (const auto& f : j.value("fail_next", nlohmann::json::array()))
            fail_next(f.value("method", std::string()), f.value("path", std::string()), f.at("status").get<int>(),
                      f.value("body", std::string()), f.value("count", 1));
        for (const auto& l : j.value("answer_late", nlohmann::json::array()))
            answer_late_next(l.value("method", std::string()), l.value("path", std::string()), l.at("delay_ms").get<int>(),
                             l.value("count", 1));
        for (const auto& t : j.value("trickle", nlohmann::json::array()))
            trickle_next(t.value("method", std::string()), t.value("path", std::string()), t.at("piece_bytes").get<size_t>(),
                         t.at("pause_ms").get<int>(), t.value("count", 1));
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

// ---------------------------------------------------------------------------
// Dispatch

void FakeForge::dispatch(const httplib::Request& req, httplib::Response& res) {
    // The library would otherwise cut every answer to the asked range by
    // itself; ranges are served by serve_bytes only, as the real servers do.
    const_cast<httplib::Request&>(req).ranges.clear();

    // The path and query are cut from the target while still percent-encoded, so the log and the
    // path_part matches see what the client sent.
    std::string target = req.target;
    std::string raw_path = target, raw_query;
    if (auto q = target.find('?'); q != std::string::npos) {
        raw_path = target.substr(0, q);
        raw_query = target.substr(q + 1);
    }
    LoggedRequest entry;
    entry.method = req.method;
    entry.target = target;
    entry.path = raw_path;
    entry.query = raw_query;
    for (const auto& [k, v] : req.headers) entry.headers.emplace_back(k, v);
    // Only the first 64 KiB of a body are kept, so that large uploads do not pile up in the log;
    // body_size still has the full length.
    entry.body = req.body.substr(0, 65536);
    entry.body_size = req.body.size();

    // The two control paths are answered before the log and the queues, so seeding or reading the
    // log neither shows up as a request nor uses up a queued fault.
    if (raw_path == "/__fake/seed" && req.method == "POST") {
        std::string err;
        bool ok = seed_from_json(req.body, &err);
        res.status = ok ? 204 : 400;
        if (!ok) res.set_content(err, "text/plain");
        return;
    }
    if (raw_path == "/__fake/requests" && req.method == "GET") {
        nlohmann::json arr = nlohmann::json::array();
        for (const auto& r : requests()) {
            nlohmann::json h = nlohmann::json::object();
            for (const auto& [k, v] : r.headers) h[k] = v;
            arr.push_back({{"method", r.method}, {"target", r.target}, {"status", r.status}, {"headers", h},
                           {"body_size", r.body_size}});
        }
        res.set_content(arr.dump(), "application/json");
        return;
    }

    // The hook is taken off the list under the lock but run after the lock is released, because it
    // may call methods of this object that lock state_mutex_ themselves. It runs before the
    // request is handled, so the request sees what the hook changed.
    std::function<void()> hook;
    {
        std::lock_guard lk(state_mutex_);
        for (auto it = hooks_.begin(); it != hooks_.end(); ++it)
            if ((it->method.empty() || it->method == req.method) && raw_path.find(it->path_part) != std::string::npos) {
                hook = std::move(it->fn);
                hooks_.erase(it);
                break;
            }
    }
    if (hook) hook();

    std::optional<fakes::FaultRule> fault;
    {
        std::lock_guard lk(state_mutex_);
        // take() stands last in the condition, so only matching requests are counted. With every =
        // 3 and times = 1, the first two pass, the third breaks and later ones pass; with times =
        // -1, requests 3, 6 and 9 all break. A rule that declines lets the next one have its try.
        for (auto& f : faults_)
            if ((f.method.empty() || f.method == req.method) && raw_path.find(f.path_part) != std::string::npos &&
                f.rule.take()) {
                fault = f.rule;
                break;
            }
    }
    // The request is treated as never having arrived: handle() is not called and status 0 is
    // logged. The log comes first because a stall can hold this thread for up to a minute.
    if (fault && !fault->takes_effect) {
        entry.status = 0;
        {
            std::lock_guard lk(log_mutex_);
            log_.push_back(std::move(entry));
        }
        fakes::break_connection(fakes::connection_socket(req), fault->kind, stopping_);
        return;
    }

    // Only the first matching entry is taken, and it is good for one request. What it does to the
    // answer comes further down, after the request was or was not carried out.
    std::optional<Proxied> proxied;
    {
        std::lock_guard lk(state_mutex_);
        for (auto it = proxied_.begin(); it != proxied_.end(); ++it)
            if ((it->method.empty() || it->method == req.method) && raw_path.find(it->path_part) != std::string::npos) {
                proxied = std::move(*it);
                proxied_.erase(it);
                break;
            }
    }

    // A request the proxy keeps to itself skips handle() and also the queued failures, which stay
    // for the next request that reaches the server.
    bool injected = proxied && !proxied->reaches_server;
    if (!injected) {
        std::lock_guard lk(state_mutex_);
        for (auto it = failures_.begin(); it != failures_.end(); ++it) {
            if (it->count > 0 && (it->method.empty() || it->method == req.method) &&
                raw_path.find(it->path_part) != std::string::npos) {
                // A queued failure stands in for handle(), so nothing in the state changes.
                res.status = it->status;
                if (!it->location.empty()) res.set_header("Location", it->location);
                res.set_content(it->body, "application/json");
                // The erase makes the iterator unusable, so the loop must be left right after. A
                // count of 2 answers two requests and is gone after the second.
                if (--it->count == 0) failures_.erase(it);
                injected = true;
                break;
            }
        }
    }
    if (!injected) {
        // The path is split first and decoded afterwards, so an encoded slash stays inside its
        // segment: "/projects/a%2Fb" gives "projects" and "a/b". A trailing "/" adds an empty last
        // segment.
        std::vector<std::string> segments;
        size_t start = 1;
        while (start <= raw_path.size()) {
            size_t slash = raw_path.find('/', start);
            if (slash == std::string::npos) slash = raw_path.size();
            segments.push_back(pct_decode(raw_path.substr(start, slash - start)));
            start = slash + 1;
        }
        // A multimap, so that repeated keys are kept. A piece is split at its first "=" only:
        // "a=b=c" gives "a" with "b=c", and "flag" alone gives an empty value.
        std::multimap<std::string, std::string> query;
        size_t p = 0;
        while (p < raw_query.size()) {
            size_t amp = raw_query.find('&', p);
            if (amp == std::string::npos) amp = raw_query.size();
            std::string piece = raw_query.substr(p, amp - p);
            if (!piece.empty()) {
                size_t eq = piece.find('=');
                if (eq == std::string::npos) query.emplace(pct_decode(piece, true), "");
                else query.emplace(pct_decode(piece.substr(0, eq), true), pct_decode(piece.substr(eq + 1), true));
            }
            p = amp + 1;
        }
        handle(req, res, raw_path, segments, query);
        // The library marks an answer whose status nobody set with -1. It is settled here so that
        // the log gets the 200.
        if (res.status == -1) res.status = 200;
    }
    // The log holds the server's own status, taken before a proxy or a fault changes the answer. A
    // request that handle() answers with 201 is logged as 201 even when the client gets a 504.
    entry.status = res.status;
    // A request the proxy held back never reached the server's log.
    if (!proxied || proxied->reaches_server) {
        std::lock_guard lk(log_mutex_);
        log_.push_back(std::move(entry));
    }

    if (proxied) {
        const ProxyFault& f = proxied->fault;
        // Nothing of the server's own answer may show through, its headers included.
        res.headers.clear();
        res.body.clear();
        if (f.kind == ProxyFault::Kind::Answer) {
            res.status = f.status;
            res.set_content(f.body, f.content_type.c_str());
            return;
        }
        int fd = client_socket(port_, req.remote_port);
        if (f.kind == ProxyFault::Kind::Hang && fd >= 0) {
            // Until the client closes its end (or the server stops).
            while (!stopping_) {
                // The poll lasts 20 ms at most, so that stopping_ is looked at again soon.
                // POLLRDHUP reports that the client closed its sending side.
                pollfd p{fd, POLLRDHUP, 0};
                if (poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
            }
        }
        // Only shut down, not closed: the library owns the descriptor and closes it later. Closing
        // it here could free the number for another connection. The 502 below cannot reach a
        // client that has been cut off.
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        res.status = 502;
        return;
    }

    // The delay comes after handle(), so the change is already made and logged while the client
    // waits, and one that times out and retries meets its own first attempt. The lock is held only
    // to read the entry, so other requests go on meanwhile.
    int delay_ms = 0;
    {
        std::lock_guard lk(state_mutex_);
        for (auto it = late_.begin(); it != late_.end(); ++it)
            if ((it->method.empty() || it->method == req.method) && raw_path.find(it->path_part) != std::string::npos) {
                delay_ms = it->delay_ms;
                if (--it->count == 0) late_.erase(it);
                break;
            }
    }
    // Held back in slices, so that stopping the server is not held up.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
         !stopping_ && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::optional<Trickle> trickle;
    {
        std::lock_guard lk(state_mutex_);
        for (auto it = trickle_.begin(); it != trickle_.end(); ++it)
            if ((it->method.empty() || it->method == req.method) && raw_path.find(it->path_part) != std::string::npos) {
                trickle = *it;
                if (--it->count == 0) trickle_.erase(it);
                break;
            }
    }
    // Only a body held in memory can be cut into pieces here. An answer that already has a content
    // provider keeps its own pace.
    if (trickle && !res.body.empty() && !res.content_provider_) {
        // The provider runs after dispatch() has returned, so it shares ownership of the body.
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        std::string type = res.get_header_value("Content-Type");
        // Setting the provider adds the type again, so the old header goes first and the answer
        // carries just one.
        res.headers.erase("Content-Type");
        const size_t piece = trickle->piece_bytes;
        const auto pause = std::chrono::milliseconds(trickle->pause_ms);
        // The library calls the provider again with the new offset until the whole length is out.
        // A 10-byte body in pieces of 4 goes out as 4, 4 and 2 bytes, with a pause before the
        // second and the third.
        res.set_content_provider(body->size(), type.empty() ? "application/octet-stream" : type,
                                 [this, body, piece, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         for (auto until = std::chrono::steady_clock::now() + pause;
                                              std::chrono::steady_clock::now() < until;) {
                                             if (stopping_) return false;
                                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                         }
                                     }
                                     return sink.write(body->data() + offset, std::min(piece, length));
                                 });
    }
    // Comes last, once the request has been carried out and logged with its real status. For a
    // 1000-byte body, a halfway fault sends 500 bytes while the answer still announces 1000.
    if (fault) fakes::break_answer_after(req, res, fault->kind, fault->cut_at(res.body.size()), stopping_);
}

// ---------------------------------------------------------------------------
// Shared helpers

FakeForge::Repo* FakeForge::find_repo(const std::string& owner, const std::string& name) {
    // The pointer leads into the shared table, so state_mutex_ must be held for as long as it is
    // used. Owner and name are matched without regard to case.
    auto it = repos_.find(lower(owner + "/" + name));
    return it == repos_.end() ? nullptr : &it->second;
}

const FakeForge::Repo* FakeForge::find_repo(const std::string& owner, const std::string& name) const {
    auto it = repos_.find(lower(owner + "/" + name));
    return it == repos_.end() ? nullptr : &it->second;
}

FakeForge::Repo* FakeForge::find_repo_by_id(int64_t id) {
    for (auto& [k, r] : repos_)
        if (r.id == id) return &r;
    return nullptr;
}

// The highest of three sources wins: owning the repository, membership in it, and membership in
// the organization that owns it. Someone with 10 in the repository and 30 in the organization has
// 30. An empty user, or one found in none of them, has 0.
int FakeForge::level_of(const Repo& r, const std::string& user) const {
    if (user.empty()) return 0;
    std::string u = lower(user);
    int level = 0;
    if (lower(r.owner) == u) level = kOwner;
    if (auto it = r.members.find(u); it != r.members.end()) level = std::max(level, it->second);
    if (auto o = orgs_.find(lower(r.owner)); o != orgs_.end())
        if (auto m = o->second.members.find(u); m != o->second.members.end()) level = std::max(level, m->second);
    return level;
}

bool FakeForge::owner_exists(const std::string& name) const {
    return users_.count(lower(name)) || orgs_.count(lower(name));
}

std::string FakeForge::commit_locked(Repo& r, const std::string& branch, const std::string& path,
                                     const std::optional<std::string>& content, const std::string& message,
                                     const std::string& author_login) {
    // One commit changes one path: content writes the file, nullopt deletes it. The branch's file
    // list and the commit's tree must change together, because content_at() reads a branch from
    // the first and a commit from the second.
    Commit c;
    // Random digits go into the hash, so two commits with the same message still get different
    // shas.
    c.sha = sha1_hex(random_hex(20) + message);
    c.message = message;
    std::string login = author_login;
    auto u = users_.find(lower(login));
    // An author who is not a known user gets an empty login, and the given text serves as the
    // name.
    c.author_login = u != users_.end() ? u->second.login : "";
    c.author_name = u != users_.end() ? u->second.full_name : login;
    c.author_email = lower(login) + "@example.invalid";
    c.date = now_text(kind_ == ForgeKind::GitLab);
    c.paths = {path};
    // The lookup creates the branch if it is new. Such a commit has no parent and starts from an
    // empty tree; otherwise it starts from a copy of the last tree, so earlier commits keep their
    // own view of the files.
    auto& list = r.commits[branch];
    if (!list.empty()) c.parent = list.back().sha;
    if (!list.empty()) c.tree = list.back().tree;
    auto& files = r.branches[branch];
    if (content) {
        // This is Git's own blob id: SHA-1 over "blob", a space, the size, a zero byte and the
        // content, so "hi" is hashed with the size 2. The zero byte is added as a one-character
        // string because a "\0" literal would append nothing.
        std::string blob = sha1_hex("blob " + std::to_string(content->size()) + std::string(1, '\0') + *content);
        files[path] = File{*content, blob, c.sha};
        r.blobs[blob] = *content;
        c.tree[path] = blob;
    } else {
        // The blob itself stays in r.blobs, so the file can still be read at an older commit.
        files.erase(path);
        c.tree.erase(path);
    }
    list.push_back(c);
    return c.sha;
}

// Finds the package version or creates it without files. The reference leads into packages_, so
// finish with it before anything else is added there or removed.
FakeForge::Package& FakeForge::package_locked(const std::string& scope, const std::string& name, const std::string& version) {
    for (auto& p : packages_)
        if (lower(p.scope) == lower(scope) && lower(p.name) == lower(name) && p.version == version) return p;
    packages_.push_back(Package{next_id_++, scope, name, version, now_text(kind_ == ForgeKind::GitLab), {}});
    return packages_.back();
}

std::string FakeForge::issue_access_token(const std::string& user, const std::string& client_id, std::string* refresh) {
    std::string access = "acc_" + random_hex(16);
    tokens_[access] = FakeTokenInfo{user, true, false};
    // The expiry is a fixed point in time, in seconds, so a later change of the lifetime does not
    // touch tokens already out.
    token_expiry_[access] = static_cast<int64_t>(std::time(nullptr)) + token_lifetime_;
    if (refresh) {
        *refresh = "ref_" + random_hex(16);
        // The refresh token remembers the access token issued with it, so that a GitLab refresh
        // can revoke both. With a null refresh pointer only the access token is made.
        refresh_tokens_[*refresh] = RefreshToken{user, client_id, access, false};
    }
    return access;
}

// Loopback redirect addresses are compared without their port; Forgejo also
// forgives one trailing "/" on either side.
bool FakeForge::redirect_matches(const std::string& registered, const std::string& given) const {
    auto strip_port = [](std::string u) {
        for (const char* host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
            std::string h = host;
            if (u.rfind(h, 0) == 0) {
                size_t end = h.size();
                while (end < u.size() && std::isdigit(static_cast<unsigned char>(u[end]))) ++end;
                u = h.substr(0, h.size() - 1) + u.substr(end);
            }
        }
        return u;
    };
    std::string a = strip_port(registered), b = strip_port(given);
    if (kind_ == ForgeKind::Forgejo) {
        if (!a.empty() && a.back() == '/') a.pop_back();
        if (!b.empty() && b.back() == '/') b.pop_back();
        return lower(a) == lower(b);
    }
    // GitLab (Doorkeeper): the path must match, "http://127.0.0.1" and
    // "http://127.0.0.1/" name the same root.
    auto norm = [](std::string u) {
        size_t scheme = u.find("://");
        if (scheme != std::string::npos && u.find('/', scheme + 3) == std::string::npos) u += "/";
        return u;
    };
    return norm(a) == norm(b);
}

void FakeForge::serve_bytes(const httplib::Request& req, httplib::Response& res, const std::string& data) {
    bool ignore = ignore_range_.load();
    res.set_header("Accept-Ranges", "bytes");
    std::string range = req.get_header_value("Range");
    std::string body = data;
    res.status = 200;
    if (!ignore && range.rfind("bytes=", 0) == 0) {
        std::string spec = range.substr(6);
        size_t dash = spec.find('-');
        // A range without a first byte, such as "bytes=-5", is not cut: the whole body goes out
        // with 200.
        if (dash != std::string::npos && dash > 0) {
            uint64_t from = std::stoull(spec.substr(0, dash));
            uint64_t to = data.empty() ? 0 : data.size() - 1;
            // The end is inclusive and capped at the last byte. For 10 bytes, "bytes=4-100" gives
            // 4 to 9: six bytes, announced as "bytes 4-9/10".
            if (dash + 1 < spec.size()) to = std::min<uint64_t>(to, std::stoull(spec.substr(dash + 1)));
            // An empty file has no byte to start from, so even "bytes=0-" gets 416.
            if (from >= data.size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(data.size()));
                return;
            }
            res.status = 206;
            res.set_header("Content-Range",
                           "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(data.size()));
            body = data.substr(from, to - from + 1);
        }
    }
    // Takes one slow download from the counter without going below zero when several answers start
    // at once: a failed exchange reloads left, and the loop tries again while it is positive. A
    // 416 has returned before this and uses none.
    int left = drip_left_.load();
    while (left > 0 && !drip_left_.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0) {
        res.set_content(body, "application/octet-stream");
        return;
    }
    const uint64_t fast = drip_fast_bytes_.load();
    const auto pause = std::chrono::milliseconds(drip_pause_ms_.load());
    auto shared = std::make_shared<std::string>(std::move(body));
    // The offset counts from the start of this answer, not of the file, so a resumed download gets
    // its fast part anew. With fast = 100, the first 100 bytes go at full speed and each later
    // byte waits for the pause.
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [this, shared, fast, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset < fast) {
                                     size_t n = std::min<size_t>(length, fast - offset);
                                     return sink.write(shared->data() + offset, n);
                                 }
                                 auto until = std::chrono::steady_clock::now() + pause;
                                 while (std::chrono::steady_clock::now() < until) {
                                     // Returning false breaks the answer off, so stop() need not
                                     // wait for the rest of a slow download.
                                     if (stopping_) return false;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 }
                                 return sink.write(shared->data() + offset, 1);
                             });
}

std::optional<std::string> FakeForge::content_at(const Repo& r, const std::string& ref, const std::string& path,
                                                std::string* commit_id) const {
    // A branch name is tried before a commit sha, so a branch whose name looks like a sha wins.
    // commit_id is filled in as soon as the ref is found, even if the path is not there; an
    // unknown ref leaves it untouched.
    if (auto b = r.branches.find(ref); b != r.branches.end()) {
        auto f = b->second.find(path);
        if (commit_id) {
            auto c = r.commits.find(ref);
            *commit_id = c != r.commits.end() && !c->second.empty() ? c->second.back().sha : "";
        }
        if (f == b->second.end()) return std::nullopt;
        return f->second.content;
    }
    const Commit* c = resolve_commit(r, ref);
    if (!c) return std::nullopt;
    if (commit_id) *commit_id = c->sha;
    // An older commit is read in two steps: its tree gives the blob id for the path, and the blob
    // gives the bytes. Later commits do not change the result.
    auto t = c->tree.find(path);
    if (t == c->tree.end()) return std::nullopt;
    auto blob = r.blobs.find(t->second);
    if (blob == r.blobs.end()) return std::nullopt;
    return blob->second;
}

const FakeForge::Commit* FakeForge::find_commit(const Repo& r, const std::string& sha) const {
    // An empty sha finds nothing, so looking up the parent of a branch's first commit gives null.
    if (sha.empty()) return nullptr;
    for (const auto& [branch, list] : r.commits)
        for (const auto& c : list)
            if (c.sha == sha) return &c;
    return nullptr;
}

const FakeForge::Commit* FakeForge::resolve_commit(const Repo& r, const std::string& ref) const {
    // An abbreviated sha needs at least 4 digits on GitLab and 7 otherwise; a shorter, longer or
    // non-hex ref is no commit.
    const size_t shortest = kind_ == ForgeKind::GitLab ? 4 : 7;
    if (ref.size() < shortest || ref.size() > 40) return nullptr;
    std::string prefix = lower(ref);
    if (prefix.find_first_not_of("0123456789abcdef") != std::string::npos) return nullptr;
    const Commit* found = nullptr;
    for (const auto& [branch, list] : r.commits)
        for (const auto& c : list) {
            // The same commit met again under another branch is not a second match. Two different
            // commits with the same prefix make the ref ambiguous, and the result is null.
            if (c.sha.compare(0, prefix.size(), prefix) != 0 || (found && found->sha == c.sha)) continue;
            if (found) return nullptr;
            found = &c;
        }
    return found;
}

// ---------------------------------------------------------------------------
// OAuth

void FakeForge::handle_authorize(const std::multimap<std::string, std::string>& query, httplib::Response& res) {
    auto q = [&](const std::string& k) {
        auto it = query.find(k);
        return it == query.end() ? std::string() : it->second;
    };
    std::lock_guard lk(state_mutex_);
    // The client and its redirect address are checked first, and their errors are shown as a page.
    // Only once the address is known to belong to the client may an error or a code be sent there.
    auto app = oauth_apps_.find(q("client_id"));
    if (app == oauth_apps_.end()) {
        res.status = kind_ == ForgeKind::GitLab ? 200 : 400;
        res.set_content("<html><body>Client ID not registered</body></html>", "text/html");
        return;
    }
    std::string redirect = q("redirect_uri");
    bool ok = false;
    for (const auto& reg : app->second) ok = ok || redirect_matches(reg, redirect);
    if (!ok) {
        res.status = 400;
        res.set_content("<html><body>Unregistered Redirect URI</body></html>", "text/html");
        return;
    }
    // An address that already has a query is extended: "/cb?x=1" becomes "/cb?x=1&code=...".
    std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
    if (q("response_type") != "code") {
        res.status = 302;
        res.set_header("Location", redirect + sep + "error=unsupported_response_type&state=" + pct_encode(q("state")));
        return;
    }
    if (oauth_approver_.empty()) {
        res.status = 200;
        res.set_content("<html><body><form>Sign in</form></body></html>", "text/html");
        return;
    }
    if (oauth_deny_) {
        res.status = 302;
        res.set_header("Location", redirect + sep +
                                       "error=access_denied&error_description=" +
                                       pct_encode("The resource owner or authorization server denied the request.") +
                                       "&state=" + pct_encode(q("state")));
        return;
    }
    std::string code = random_hex(16);
    // The redirect address is kept exactly as given, port included. Here the port of a loopback
    // address is ignored, but handle_token() wants the same string again.
    grants_[code] = Grant{q("client_id"), redirect, q("code_challenge"), q("code_challenge_method"), oauth_approver_, false};
    res.status = 302;
    res.set_header("Location", redirect + sep + "code=" + code + "&state=" + pct_encode(q("state")));
}

void FakeForge::handle_token(const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> form;
    if (req.get_header_value("Content-Type").find("application/json") != std::string::npos) {
        try {
            // The parsed body must outlive the loop: items() only refers to it.
            const nlohmann::json body = nlohmann::json::parse(req.body);
            for (auto& [k, v] : body.items())
                if (v.is_string()) form[k] = v.get<std::string>();
        } catch (...) {
        }
    } else {
        form = parse_form(req.body);
    }
    const bool gitlab = kind_ == ForgeKind::GitLab;
    auto fail = [&](int status, const std::string& code, const std::string& text) {
        res.status = status;
        res.set_content(nlohmann::json{{"error", code}, {"error_description", text}}.dump(), "application/json");
    };
    std::lock_guard lk(state_mutex_);
    // A field that was not sent reads as an empty string, so a missing value takes the same path
    // as a wrong one.
    std::string client = form["client_id"];
    if (!oauth_apps_.count(client)) {
        if (gitlab) return fail(401, "invalid_client", "Client authentication failed due to unknown client, no client authentication included, or unsupported authentication method.");
        return fail(400, "invalid_client", "cannot load client with client id: '" + client + "'");
    }
    std::string grant_type = form["grant_type"];
    std::string user;
    // The checks run in a fixed order: code and client, earlier use, redirect address, then PKCE.
    // GitLab gives one text for nearly all of these failures, while Forgejo names the reason, so
    // the order decides which answer a Forgejo client sees.
    if (grant_type == "authorization_code") {
        auto g = grants_.find(form["code"]);
        if (g == grants_.end() || g->second.client_id != client) {
            if (gitlab) return fail(400, "invalid_grant", "The provided authorization grant is invalid, expired, revoked, does not match the redirection URI used in the authorization request, or was issued to another client.");
            return fail(400, "invalid_grant", "grant does not exist");
        }
        // A spent code stays in the table with its mark, so that a second use can be told from a
        // code that never existed.
        if (g->second.used) {
            if (gitlab) return fail(400, "invalid_grant", "The provided authorization grant is invalid, expired, revoked, does not match the redirection URI used in the authorization request, or was issued to another client.");
            return fail(400, "unauthorized_client", "code already used");
        }
        if (g->second.redirect_uri != form["redirect_uri"]) {
            if (gitlab) return fail(400, "invalid_grant", "The provided authorization grant is invalid, expired, revoked, does not match the redirection URI used in the authorization request, or was issued to another client.");
            return fail(400, "unauthorized_client", "unexpected redirect URI");
        }
        // PKCE is checked only if the authorize request brought a challenge. With S256 the
        // verifier is hashed and compared; with any other method it must equal the challenge
        // itself.
        if (!g->second.challenge.empty()) {
            std::string verifier = form["code_verifier"];
            if (verifier.empty() && gitlab) return fail(400, "invalid_request", "The request is missing a required parameter.");
            bool good = g->second.method == "S256" ? s256(verifier) == g->second.challenge : verifier == g->second.challenge;
            if (!good) {
                if (gitlab) return fail(400, "invalid_grant", "The provided authorization grant is invalid, expired, revoked, does not match the redirection URI used in the authorization request, or was issued to another client.");
                return fail(400, "unauthorized_client", "failed PKCE code challenge");
            }
        }
        // Marked only after all checks have passed, so an attempt with a wrong verifier or address
        // does not spend the code.
        g->second.used = true;
        user = g->second.user;
    } else if (grant_type == "refresh_token") {
        auto r = refresh_tokens_.find(form["refresh_token"]);
        if (r == refresh_tokens_.end() || r->second.client_id != client) {
            if (gitlab) return fail(400, "invalid_grant", "The provided authorization grant is invalid, expired, revoked, does not match the redirection URI used in the authorization request, or was issued to another client.");
            return fail(400, "unauthorized_client", "unable to parse refresh token");
        }
        if (r->second.used) {
            if (gitlab) return fail(400, "invalid_grant", "The provided authorization grant is invalid, expired, revoked, does not match the redirection URI used in the authorization request, or was issued to another client.");
            return fail(400, "unauthorized_client", "token was already used");
        }
        // Copied before the entry can be erased below, since the new tokens are issued to this
        // user.
        user = r->second.user;
        if (gitlab) {
            // A refresh revokes the old access and refresh tokens.
            tokens_.erase(r->second.access);
            refresh_tokens_.erase(r);
        } else {
            // The refresh token stays as spent, so a replay is told that it was already used. The
            // old access token is not revoked and lasts until its own expiry.
            r->second.used = true;
        }
    } else {
        return fail(400, "unsupported_grant_type", "Only refresh_token or authorization_code grant type is supported");
    }
    // Both grant types end here with a new pair. The client must store the new refresh token, as
    // the one it sent does not work a second time.
    std::string refresh;
    std::string access = issue_access_token(user, client, &refresh);
    nlohmann::json body{{"access_token", access},
                        {"token_type", gitlab ? "Bearer" : "bearer"},
                        {"expires_in", token_lifetime_},
                        {"refresh_token", refresh}};
    if (gitlab) {
        body["scope"] = "api";
        body["created_at"] = static_cast<int64_t>(std::time(nullptr));
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

std::string FakeForge::sha1_hex(const std::string& s) { return digest_hex(EVP_sha1(), s); }
std::string FakeForge::sha256_hex(const std::string& s) { return digest_hex(EVP_sha256(), s); }

std::string FakeForge::base64(const std::string& s) { return base64_std(s); }

std::string FakeForge::now_text(bool gitlab) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // Always UTC, in the form each server uses: "12:00:05.000+00:00" for GitLab and "12:00:05Z"
    // otherwise. The milliseconds are fixed zeros, so things made within one second carry the same
    // time and cannot be ordered by it.
    std::strftime(buf, sizeof buf, gitlab ? "%Y-%m-%dT%H:%M:%S.000+00:00" : "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// n counts bytes, and each gives two digits, high half first: the byte A7 becomes "a7", and
// random_hex(16) is 32 characters long.
std::string FakeForge::random_hex(size_t n) {
    std::string bytes(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The PKCE form of a SHA-256 hash: base64 with "-" and "_" for "+" and "/", and no padding. The 32
// bytes of the digest make 44 characters ending in one "=", so 43 remain; a challenge sent with
// its padding would not match.
std::string FakeForge::s256(const std::string& verifier) {
    std::string d = digest_raw(EVP_sha256(), verifier);
    std::string b = base64_std(d);
    for (auto& c : b) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
}

}  // namespace vorda::fakes
