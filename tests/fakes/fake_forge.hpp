// In-process fake forge servers (Forgejo/Gitea and GitLab) on 127.0.0.1 with a
// free port. They keep users, tokens, organisations or groups, repositories
// with files and commit history, generic packages that really store bytes,
// OAuth applications with the authorization-code + PKCE flow, and a log of
// every request. The routes, status codes, headers and JSON shapes follow
// the real services (see fake_forgejo.cpp and fake_gitlab.cpp).
//
// Seeding from code: add_user, add_token, add_org, add_repo, put_file,
// put_package_file, add_oauth_app, set_oauth_approver. The standalone program
// vorda-fake-forge (fake_forge_main.cpp) takes the same seed as JSON, see
// seed_from_json.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_faults.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vorda::fakes {

enum class ForgeKind { Forgejo, GitLab };

// Access levels (GitLab's numbers; Forgejo maps 10/20 to read, 30 to write,
// 40 and up to admin).
inline constexpr int kGuest = 10, kReporter = 20, kDeveloper = 30, kMaintainer = 40, kOwner = 50;

struct LoggedRequest {
    std::string method;
    std::string target;  // raw request target (path and query, still encoded)
    std::string path;    // raw path, still encoded
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the first 64 KiB
    size_t body_size = 0;
    int status = 0;

    std::optional<std::string> header(const std::string& name) const;
};

struct FakeTokenInfo {
    std::string user;
    bool write = true;
    bool expired = false;
};

// One release of a repository, newest added last.
struct FakeRelease {
    std::string tag_name;
    std::string name;
    bool draft = false;
    bool prerelease = false;
    std::string html_url;  // Forgejo: answered in place of the server's own page when set
};

// What a reverse proxy in front of the server makes of one request's answer.
struct ProxyFault {
    enum class Kind {
        Answer,  // the proxy's own answer in place of the server's
        Cut,     // the connection is closed with no answer at all
        Hang,    // no answer comes until the client gives up
    };
    Kind kind = Kind::Answer;
    int status = 504;
    std::string body;
    std::string content_type = "text/html";
};
// nginx's own page for an upstream that did not answer within its limit.
ProxyFault proxy_gateway_timeout();

// A package file that is never held in memory: `size` bytes made from
// `seed` (fakes::generated_bytes) whenever it is served, with the digests
// the listings show.
struct FakeGeneratedFile {
    uint64_t seed = 0;
    uint64_t size = 0;
    std::string sha1, sha256;  // hex
};
// Makes the file's bytes once to take their digests.
FakeGeneratedFile make_generated_file(uint64_t seed, uint64_t size);

struct FakeRepoOptions {
    bool private_repo = false;
    std::string description;
    std::string default_branch = "main";
    bool protect_default_branch = false;  // GitLab: Developers cannot push to it
};

class FakeForge {
public:
    explicit FakeForge(ForgeKind kind);
    virtual ~FakeForge();
    FakeForge(const FakeForge&) = delete;
    FakeForge& operator=(const FakeForge&) = delete;

    // Binds 127.0.0.1 with a free port (or the given one) and serves on a thread.
    bool start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string url() const;
    ForgeKind kind() const { return kind_; }

    // ---- Seeding ----
    void add_user(const std::string& login, const std::string& full_name = "");
    // Registers a personal access token for a user.
    void add_token(const std::string& token, const std::string& user, bool write = true);
    // Makes a token answer 401 from now on, as an expired one does.
    void expire_token(const std::string& token);
    void revoke_token(const std::string& token);
    // An organisation (Forgejo) or group (GitLab) with its members' levels.
    void add_org(const std::string& name, const std::map<std::string, int>& members = {},
                 const std::string& visibility = "public");
    void add_repo(const std::string& owner, const std::string& name, const FakeRepoOptions& opts = {});
    // Gives a user a level on one repository (collaborator / project member).
    void set_member(const std::string& owner, const std::string& repo, const std::string& user, int level);
    void set_topics(const std::string& owner, const std::string& repo, const std::vector<std::string>& topics);
    // Commits one file (created or replaced) and returns the commit id.
    std::string put_file(const std::string& owner, const std::string& repo, const std::string& branch,
                         const std::string& path, const std::string& content, const std::string& message,
                         const std::string& author_login = "");
    std::optional<std::string> file_content(const std::string& owner, const std::string& repo,
                                            const std::string& branch, const std::string& path) const;
    std::vector<std::string> commit_messages(const std::string& owner, const std::string& repo,
                                             const std::string& branch) const;
    std::vector<std::string> topics(const std::string& owner, const std::string& repo) const;
    void add_release(const std::string& owner, const std::string& repo, const FakeRelease& release);
    bool has_repo(const std::string& owner, const std::string& repo) const;

    // Generic packages. The scope is the owner on Forgejo and "owner/repo" on GitLab.
    void put_package_file(const std::string& scope, const std::string& package, const std::string& version,
                          const std::string& file, const std::string& bytes);
    void put_package_file(const std::string& scope, const std::string& package, const std::string& version,
                          const std::string& file, const FakeGeneratedFile& generated);
    std::optional<std::string> package_file(const std::string& scope, const std::string& package,
                                            const std::string& version, const std::string& file) const;
    size_t package_file_count(const std::string& scope, const std::string& package, const std::string& version) const;
    // Every stored copy of the file is gone, as an administrator's clean-up would leave it.
    void remove_package_file(const std::string& scope, const std::string& package, const std::string& version,
                             const std::string& file);

    // OAuth applications: the client id and its registered redirect addresses.
    void add_oauth_app(const std::string& client_id, const std::vector<std::string>& redirect_uris);
    // Who approves an authorize request at once ("" shows a login page instead).
    void set_oauth_approver(const std::string& user);
    // The approver denies: the redirect carries error=access_denied.
    void set_oauth_deny(bool deny);
    void set_access_token_lifetime(int64_t seconds);
    // Issues an access and refresh token pair as a finished browser login would.
    std::pair<std::string, std::string> issue_oauth_tokens(const std::string& user, const std::string& client_id);

    // ---- Behaviour switches ----
    void set_ignore_range(bool ignore);
    // Forgejo: contents/blob answers leave content out above this size.
    void set_max_blob_size(size_t n);
    // Forgejo: commits listed per page when a path is given (limit ignored).
    void set_commits_range_size(int n);
    // GitLab: refuse a second upload of the same file name.
    void set_reject_duplicates(bool reject);
    // The next `count` package file downloads send their first `fast_bytes`
    // at once and then one byte every `pause_ms`: never silent, never done.
    void drip_next_downloads(uint64_t fast_bytes, int pause_ms, int count = 1);
    // The next `count` requests whose method matches and whose raw path contains
    // `path_part` are answered with this status and body instead.
    void fail_next(const std::string& method, const std::string& path_part, int status,
                   const std::string& body = "", int count = 1);
    // The next matching request is answered with a redirect to `location`.
    void redirect_next(const std::string& method, const std::string& path_part, int status, const std::string& location);
    // Runs `hook` just before the next matching request is handled (the hook
    // may seed, e.g. commit a file as another publisher would).
    void before_next(const std::string& method, const std::string& path_part, std::function<void()> hook);
    // The next `count` matching requests are handled as usual, and their
    // answers held back for `delay_ms` (a server that stores an upload and
    // then checks it for long, or one slow to answer at all).
    void answer_late_next(const std::string& method, const std::string& path_part, int delay_ms, int count = 1);
    // The next `count` matching requests are handled as usual, and the body
    // of each answer is sent `piece_bytes` at a time with `pause_ms` between
    // the pieces, after its status and headers (a busy server or a slow link
    // that keeps sending).
    void trickle_next(const std::string& method, const std::string& path_part, size_t piece_bytes, int pause_ms,
                      int count = 1);

    // The next request whose method matches and whose raw path contains
    // `path_part` reaches the server (which does what it asks) when
    // `reaches_server`, or is held back by the proxy; either way its answer is
    // what the fault makes of it.
    void proxy_next(const std::string& method, const std::string& path_part, bool reaches_server, ProxyFault fault);
    // The answers to requests whose method matches ("" = any) and whose raw
    // path contains `path_part` break as the rule says: cut, reset or
    // stalled, after some bytes of the body, with the request carried out
    // first or not at all (an upload that never arrived whole).
    void fault_next(const std::string& method, const std::string& path_part, fakes::FaultRule rule);

    // ---- Request log ----
    std::vector<LoggedRequest> requests() const;
    void clear_requests();
    // Requests whose method matches ("" = any) and whose raw path contains path_part.
    size_t count_requests(const std::string& method, const std::string& path_part) const;

    // Seeds from JSON text; see fake_forge_main.cpp for the format.
    bool seed_from_json(const std::string& text, std::string* error = nullptr);

protected:
    struct File {
        std::string content;
        std::string blob_sha;
        std::string last_commit;
    };
    struct Commit {
        std::string sha, message, author_name, author_email, author_login, date;
        std::vector<std::string> paths;
        std::string parent;
        std::map<std::string, std::string> tree;  // path -> blob sha after this commit
    };
    struct Repo {
        int64_t id = 0;
        std::string owner, name, description, default_branch;
        bool private_repo = false;
        bool protect_default = false;
        std::vector<std::string> topics;
        std::vector<FakeRelease> releases;  // oldest first
        std::map<std::string, int> members;
        std::map<std::string, std::map<std::string, File>> branches;
        std::map<std::string, std::vector<Commit>> commits;  // oldest first
        std::map<std::string, std::string> blobs;             // blob sha -> content
    };
    struct Org {
        int64_t id = 0;
        std::string name, visibility;
        std::map<std::string, int> members;
    };
    struct User {
        int64_t id = 0;
        std::string login, full_name;
    };
    struct PackageFile {
        int64_t id = 0;
        std::string name, data, created_at;
        std::optional<FakeGeneratedFile> generated;  // in place of data

        uint64_t size() const { return generated ? generated->size : data.size(); }
        std::string sha1() const { return generated ? generated->sha1 : sha1_hex(data); }
        std::string sha256() const { return generated ? generated->sha256 : sha256_hex(data); }
        fakes::BodyBytes bytes() const {
            return generated ? fakes::generated_bytes(generated->seed, generated->size) : fakes::held_bytes(data);
        }
    };
    struct Package {
        int64_t id = 0;
        std::string scope, name, version, created_at;
        std::vector<PackageFile> files;
    };
    struct Grant {
        std::string client_id, redirect_uri, challenge, method, user;
        bool used = false;
    };
    struct RefreshToken {
        std::string user, client_id, access;
        bool used = false;
    };
    struct Failure {
        std::string method, path_part, body;
        int status = 0;
        int count = 0;
        std::string location;
    };
    struct Proxied {
        std::string method, path_part;
        bool reaches_server = true;
        ProxyFault fault;
    };
    struct Hook {
        std::string method, path_part;
        std::function<void()> fn;
    };
    struct Late {
        std::string method, path_part;
        int delay_ms = 0;
        int count = 0;
    };
    struct Fault {
        std::string method, path_part;
        fakes::FaultRule rule;
    };
    struct Trickle {
        std::string method, path_part;
        size_t piece_bytes = 1;
        int pause_ms = 0;
        int count = 0;
    };

    // Route handlers of the kind; the raw path is split into decoded segments.
    virtual void handle(const httplib::Request& req, httplib::Response& res, const std::string& path,
                        const std::vector<std::string>& segments,
                        const std::multimap<std::string, std::string>& query) = 0;

    // Token of the request's Authorization (both kinds) or PRIVATE-TOKEN
    // (GitLab) header. auth_present tells whether credentials were sent at all.
    struct Caller {
        bool auth_present = false;
        bool valid = false;
        std::string user;
        bool write = false;
        std::string token;
    };
    virtual Caller caller_of(const httplib::Request& req) const = 0;

    // Shared helpers (state_mutex_ held by the caller).
    Repo* find_repo(const std::string& owner, const std::string& name);
    const Repo* find_repo(const std::string& owner, const std::string& name) const;
    Repo* find_repo_by_id(int64_t id);
    int level_of(const Repo& r, const std::string& user) const;  // 0 none
    bool owner_exists(const std::string& name) const;
    std::string commit_locked(Repo& r, const std::string& branch, const std::string& path,
                              const std::optional<std::string>& content, const std::string& message,
                              const std::string& author_login);
    Package& package_locked(const std::string& scope, const std::string& name, const std::string& version);
    std::string issue_access_token(const std::string& user, const std::string& client_id, std::string* refresh);
    bool redirect_matches(const std::string& registered, const std::string& given) const;
    // Serves stored bytes, honouring Range, once the answer's pace and faults
    // are known; called with state_mutex_ held.
    void serve_bytes(const httplib::Request& req, httplib::Response& res, fakes::BodyBytes bytes);
    // A file's content at a branch head or at a commit (as resolve_commit names it).
    std::optional<std::string> content_at(const Repo& r, const std::string& ref, const std::string& path,
                                          std::string* commit_id = nullptr) const;
    const Commit* find_commit(const Repo& r, const std::string& sha) const;
    // A commit by its whole id or, as the servers' git resolves a ref, by a
    // unique prefix in either letter case: Forgejo/Gitea take 7 hex digits or
    // more, GitLab as few as git does (4). An ambiguous prefix names none.
    const Commit* resolve_commit(const Repo& r, const std::string& ref) const;
    // The OAuth endpoints, shared by both kinds with their own error forms.
    void handle_authorize(const std::multimap<std::string, std::string>& query, httplib::Response& res);
    void handle_token(const httplib::Request& req, httplib::Response& res);

    static std::string sha1_hex(const std::string& s);
    static std::string sha256_hex(const std::string& s);
    static std::string base64(const std::string& s);
    static std::string now_text(bool gitlab);
    static std::string random_hex(size_t n);
    static std::string s256(const std::string& verifier);

    ForgeKind kind_;
    mutable std::mutex state_mutex_;
    std::map<std::string, User> users_;
    std::map<std::string, FakeTokenInfo> tokens_;
    std::map<std::string, int64_t> token_expiry_;  // access token -> unix seconds
    std::map<std::string, Org> orgs_;
    std::map<std::string, Repo> repos_;  // "owner/name" (lower case) -> repo
    std::vector<Package> packages_;
    std::map<std::string, std::vector<std::string>> oauth_apps_;
    std::map<std::string, Grant> grants_;
    std::map<std::string, RefreshToken> refresh_tokens_;
    std::string oauth_approver_;
    bool oauth_deny_ = false;
    int64_t token_lifetime_ = 3600;
    std::atomic<bool> ignore_range_{false};
    std::atomic<int> drip_left_{0};
    std::atomic<uint64_t> drip_fast_bytes_{0};
    std::atomic<int> drip_pause_ms_{0};
    std::atomic<bool> stopping_{false};
    std::vector<Fault> faults_;
    size_t max_blob_size_ = 10 * 1024 * 1024;
    int commits_range_size_ = 50;
    bool reject_duplicates_ = false;
    std::vector<Failure> failures_;
    std::vector<Hook> hooks_;
    std::vector<Proxied> proxied_;
    std::vector<Late> late_;
    std::vector<Trickle> trickle_;
    // Bodies of stored bytes the answers being made carry, by answer.
    struct Outgoing {
        fakes::BodyBytes bytes;
        uint64_t from = 0, count = 0;
    };
    std::map<const httplib::Response*, Outgoing> outgoing_;
    int64_t next_id_ = 1;

    mutable std::mutex log_mutex_;
    std::vector<LoggedRequest> log_;

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

std::unique_ptr<FakeForge> make_fake_forgejo();
std::unique_ptr<FakeForge> make_fake_gitlab();

}  // namespace vorda::fakes
