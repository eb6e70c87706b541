// Fake Forgejo/Gitea server: the /api/v1 REST paths, the generic package
// registry under /api/packages, and the OAuth endpoints under /login/oauth,
// with the status codes, headers and JSON shapes of the real service.
#include <algorithm>
#include <ctime>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_forge.hpp"
#include "fakes/fake_forge_util.hpp"

namespace vorda::fakes {
namespace {

using json = nlohmann::json;

// Adds only routing, permission checks and JSON shapes. The users, orgs, repos, packages and
// tokens it works on are inherited from FakeForge and guarded by state_mutex_, which handle()
// takes once per API request; the private helpers rely on that and take no lock themselves.
class FakeForgejo final : public FakeForge {
public:
    FakeForgejo() : FakeForge(ForgeKind::Forgejo) {}
    // A request still in a handler when the test ends calls this kind's
    // overrides: the server stops while they exist.
    ~FakeForgejo() override { stop(); }

protected:
    // Has three outcomes: no Authorization header gives the default Caller, a header that matches
    // no live token gives auth_present without valid, and a live token fills in user, write and
    // token. handle() needs the middle case kept apart to answer 401 instead of treating the
    // request as anonymous.
    Caller caller_of(const httplib::Request& req) const override {
        Caller c;
        std::string auth = req.get_header_value("Authorization");
        if (auth.empty()) return c;
        c.auth_present = true;
        // The scheme is compared in lower case, so "Bearer x" and "token x" both pass. Other
        // schemes, Basic among them, end up as present but not valid.
        std::string scheme = lower(auth.substr(0, auth.find(' ')));
        if (scheme != "token" && scheme != "bearer") return c;
        std::string tok = auth.substr(auth.find(' ') + 1);
        auto it = tokens_.find(tok);
        if (it == tokens_.end() || it->second.expired) return c;
        // token_expiry_ is a second, optional limit beside the expired flag. A token without an
        // entry there does not run out by the clock, and one whose time equals the current second
        // already counts as expired.
        if (auto e = token_expiry_.find(tok); e != token_expiry_.end() && e->second <= std::time(nullptr)) return c;
        c.valid = true;
        c.user = it->second.user;
        c.write = it->second.write;
        c.token = tok;
        return c;
    }

    // Routes on the path segments in seg, from the most general prefix down. The OAuth branch
    // comes first and runs before state_mutex_ is taken, so handle_authorize and handle_token are
    // entered without the lock.
    void handle(const httplib::Request& req, httplib::Response& res, const std::string&,
                const std::vector<std::string>& seg, const std::multimap<std::string, std::string>& query) override {
        // The default applies only when the key is absent. A parameter given with no value, as in
        // "?ref=", comes back as an empty string, which is why callers that need a branch test for
        // empty again.
        auto q = [&](const std::string& k, const std::string& def = "") {
            auto it = query.find(k);
            return it == query.end() ? def : it->second;
        };
        const std::string& m = req.method;
        if (seg.size() >= 3 && seg[0] == "login" && seg[1] == "oauth") {
            if (seg[2] == "authorize" && m == "GET") return handle_authorize(query, res);
            if (seg[2] == "access_token" && m == "POST") return handle_token(req, res);
            return not_found(res);
        }
        // Paths outside /api get an HTML page, not JSON, so a client pointed at a wrong base URL
        // sees the web front end's kind of answer.
        if (seg.size() < 2 || seg[0] != "api") return not_found_html(res);

        // Held until the response is built. Pointers and references into the repo, org and package
        // containers, such as the result of find_repo, are used throughout the helpers and depend
        // on no other request changing those containers meanwhile.
        std::lock_guard lk(state_mutex_);
        Caller caller = caller_of(req);
        // A bad token is refused before any routing, even where an anonymous request would
        // succeed. A request with no header passes this point, and each route decides for itself
        // whether it needs a login.
        if (caller.auth_present && !caller.valid) {
            if (seg[1] == "packages") return package_unauthorized(res);
            return message(res, 401, "invalid username, password or token");
        }
        if (seg[1] == "packages") return packages(req, res, seg, caller);
        if (seg[1] != "v1" || seg.size() < 3) return not_found(res);

        if (seg[2] == "version" && seg.size() == 3) return send(res, 200, json{{"version", "7.0.5+gitea-1.21.0"}});
        if (seg[2] == "user") {
            if (!caller.valid) return message(res, 401, "token is required");
            if (seg.size() == 3 && m == "GET") return send(res, 200, user_json(caller.user));
            if (seg.size() == 4 && seg[3] == "orgs" && m == "GET") return user_orgs(res, caller, q);
            // The last argument marks the caller's own namespace, which makes create_repo skip the
            // organization membership check.
            if (seg.size() == 4 && seg[3] == "repos" && m == "POST") return create_repo(req, res, caller, caller.user, true);
            return not_found(res);
        }
        if (seg[2] == "orgs" && seg.size() == 5 && seg[4] == "repos" && m == "POST") {
            if (!caller.valid) return message(res, 401, "token is required");
            // Must come before create_repo, which fetches the organization with at() and would
            // throw for an unknown name.
            if (!orgs_.count(lower(seg[3]))) return not_found(res);
            return create_repo(req, res, caller, seg[3], false);
        }
        if (seg[2] == "repos" && seg.size() >= 5) return repo_routes(req, res, seg, caller, q);
        // Eight segments with the leading "api": seg[3] is the owner, seg[5] the package name and
        // seg[6] the version. This lists the files of a version; their bytes come from packages().
        if (seg[2] == "packages" && seg.size() == 8 && seg[4] == "generic" && seg[7] == "files" && m == "GET")
            return package_files(res, seg[3], seg[5], seg[6], caller);
        return not_found(res);
    }

private:
    using Q = std::function<std::string(const std::string&, const std::string&)>;

    static void send(httplib::Response& res, int status, const json& j) {
        res.status = status;
        res.set_content(j.dump(), "application/json;charset=utf-8");
    }
    static void message(httplib::Response& res, int status, const std::string& text) {
        send(res, status, json{{"message", text}, {"url", "/api/swagger"}});
    }
    // Also used when a repository or package exists but the caller may not see it, so the two
    // cases look the same from outside.
    static void not_found(httplib::Response& res) {
        send(res, 404, json{{"errors", nullptr}, {"message", "The target couldn't be found."}, {"url", "/api/swagger"}});
    }
    static void not_found_html(httplib::Response& res) {
        res.status = 404;
        res.set_content("<!DOCTYPE html><html><body>Page Not Found</body></html>", "text/html; charset=utf-8");
    }
    // The package registry has its own 401 with a Basic challenge in WWW-Authenticate, unlike the
    // plain message() used under /api/v1.
    static void package_unauthorized(httplib::Response& res) {
        res.set_header("WWW-Authenticate", "Basic realm=\"Gitea Package API\"");
        send(res, 401, json{{"errors", json::array({"Unauthorized"})}, {"message", "Unauthorized"}});
    }

    json user_json(const std::string& login) const {
        auto u = users_.find(lower(login));
        json j{{"id", u != users_.end() ? u->second.id : 0},
               {"login", u != users_.end() ? u->second.login : login},
               {"login_name", ""},
               {"source_id", 0},
               {"full_name", u != users_.end() ? u->second.full_name : login},
               {"email", lower(login) + "@example.invalid"},
               {"avatar_url", ""},
               {"html_url", ""},
               {"language", ""},
               {"is_admin", false},
               {"restricted", false},
               {"active", true},
               {"prohibit_login", false},
               {"visibility", "public"}};
        return j;
    }

    // Organizations are looked up first, so a name present in both maps is shown as the
    // organization. Anything else falls through to user_json, which copes with unknown names.
    json owner_json(const std::string& owner) const {
        if (auto o = orgs_.find(lower(owner)); o != orgs_.end())
            return json{{"id", o->second.id}, {"login", o->second.name}, {"login_name", ""}, {"full_name", ""},
                        {"email", ""}, {"avatar_url", ""}, {"visibility", o->second.visibility}};
        return user_json(owner);
    }

    json org_json(const Org& o) const {
        return json{{"id", o.id},         {"name", o.name},        {"full_name", ""},
                    {"email", ""},        {"avatar_url", ""},      {"description", ""},
                    {"website", ""},      {"location", ""},        {"visibility", o.visibility},
                    {"repo_admin_change_team_access", false},      {"username", o.name}};
    }

    // The permissions depend on who asks: admin needs kMaintainer and push needs kDeveloper. pull
    // is fixed to true because repo_routes gets here only after can_read, and create_repo only for
    // a repository the caller has just made.
    json repo_json(const Repo& r, const Caller& caller) const {
        int level = level_of(r, caller.user);
        bool empty = r.commits.empty();
        return json{{"id", r.id},
                    {"owner", owner_json(r.owner)},
                    {"name", r.name},
                    {"full_name", r.owner + "/" + r.name},
                    {"description", r.description},
                    {"empty", empty},
                    {"private", r.private_repo},
                    {"fork", false},
                    {"template", false},
                    {"mirror", false},
                    {"size", 0},
                    {"html_url", url() + "/" + r.owner + "/" + r.name},
                    {"default_branch", r.default_branch},
                    {"archived", false},
                    {"topics", r.topics},
                    {"permissions", {{"admin", level >= kMaintainer}, {"push", level >= kDeveloper}, {"pull", true}}}};
    }

    // The id is not stored in FakeRelease; callers pass the release's 1-based position in
    // r.releases. Both dates come from now_text at the time of the answer, so they are not a
    // property of the release. An html_url set on the release wins over the derived page address.
    json release_json(const Repo& r, const FakeRelease& rel, int64_t id) const {
        std::string page = url() + "/" + r.owner + "/" + r.name + "/releases/tag/" + rel.tag_name;
        return json{{"id", id},
                    {"tag_name", rel.tag_name},
                    {"target_commitish", r.default_branch},
                    {"name", rel.name},
                    {"body", ""},
                    {"url", url() + "/api/v1/repos/" + r.owner + "/" + r.name + "/releases/" + std::to_string(id)},
                    {"html_url", rel.html_url.empty() ? page : rel.html_url},
                    {"tarball_url", url() + "/" + r.owner + "/" + r.name + "/archive/" + rel.tag_name + ".tar.gz"},
                    {"zipball_url", url() + "/" + r.owner + "/" + r.name + "/archive/" + rel.tag_name + ".zip"},
                    {"upload_url", ""},
                    {"draft", rel.draft},
                    {"prerelease", rel.prerelease},
                    {"created_at", now_text(false)},
                    {"published_at", now_text(false)},
                    {"author", user_json(r.owner)},
                    {"assets", json::array()}};
    }

    // A repository not marked private is open to everyone only if its owner is a user or a public
    // organization. Inside an organization with any other visibility it needs at least kGuest, the
    // same as a private one.
    bool can_read(const Repo& r, const Caller& caller) const {
        if (!r.private_repo) {
            auto o = orgs_.find(lower(r.owner));
            if (o == orgs_.end() || o->second.visibility == "public") return true;
        }
        return level_of(r, caller.user) >= kGuest;
    }

    void user_orgs(httplib::Response& res, const Caller& caller, const std::function<std::string(const std::string&, const std::string&)>& q) {
        // atoi gives 0 for text that is not a number, and the max turns that and negative pages
        // into page 1, so the page - 1 below cannot go negative.
        int page = std::max(1, std::atoi(q("page", "1").c_str()));
        int limit = std::atoi(q("limit", "0").c_str());
        // A limit that is missing, zero, negative or above 50 becomes 50; 20 stays 20.
        if (limit <= 0 || limit > 50) limit = 50;
        std::vector<const Org*> mine;
        for (const auto& [k, o] : orgs_)
            if (o.members.count(lower(caller.user))) mine.push_back(&o);
        // Ordering by id makes pages follow creation numbering instead of the order of the map
        // keys.
        std::sort(mine.begin(), mine.end(), [](const Org* a, const Org* b) { return a->id < b->id; });
        json arr = json::array();
        // With page 2 and limit 50 this covers indexes 50 to 99, cut at the end of the list. A
        // page past the end gives an empty array with status 200, and X-Total-Count still carries
        // the full count.
        for (size_t i = size_t(page - 1) * limit; i < mine.size() && i < size_t(page) * limit; ++i) arr.push_back(org_json(*mine[i]));
        res.set_header("X-Total-Count", std::to_string(mine.size()));
        send(res, 200, arr);
    }

    // Accepts 1 to 100 ASCII letters, digits, dashes, underscores and dots, then refuses a few
    // reserved names and endings.
    static bool valid_repo_name(const std::string& n) {
        if (n.empty() || n.size() > 100) return false;
        // The loop variable is unsigned because std::isalnum is undefined for negative char
        // values, which bytes above 127 would be where char is signed.
        for (unsigned char c : n)
            if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
        std::string l = lower(n);
        if (l == "." || l == ".." || l == "-") return false;
        // The endings are compared with the lower-cased name, so "tool.GIT" is refused as well as
        // "tool.git". The length test keeps the subtraction from wrapping for names shorter than
        // the ending.
        for (const char* suf : {".git", ".wiki", ".rss", ".atom"}) {
            std::string s = suf;
            if (l.size() >= s.size() && l.compare(l.size() - s.size(), s.size(), s) == 0) return false;
        }
        return true;
    }

    // Checks run in a fixed order that decides which error a client sees: write scope (403),
    // organization rights (403), JSON syntax (422), name (422), then duplicate (409). Nothing is
    // stored before all of them pass.
    void create_repo(const httplib::Request& req, httplib::Response& res, const Caller& caller, const std::string& owner, bool own) {
        if (!caller.write) return message(res, 403, "token does not have at least one of required scope(s): [write:repository]");
        if (!own) {
            const Org& o = orgs_.at(lower(owner));
            // Being a member is not enough: a level below kMaintainer gets the same 403 as an
            // outsider.
            auto m = o.members.find(lower(caller.user));
            if (m == o.members.end() || m->second < kMaintainer) return message(res, 403, "Given user is not owner of organization.");
        }
        json body;
        try {
            body = json::parse(req.body);
        } catch (...) {
            return message(res, 422, "invalid JSON");
        }
        std::string name = body.value("name", "");
        if (!valid_repo_name(name)) return message(res, 422, "name is invalid [" + name + "]: must be valid alpha or numeric or dash(-_) or dot characters");
        if (find_repo(owner, name)) return message(res, 409, "The repository with the same name already exists.");
        Repo r;
        r.id = next_id_++;
        // Takes the owner's stored spelling instead of the one in the URL, so a POST to
        // /orgs/ACME/repos for an organization stored as "Acme" yields "Acme/name". An own login
        // that is not in users_ is kept as given.
        r.owner = own ? users_.count(lower(owner)) ? users_.at(lower(owner)).login : owner : orgs_.at(lower(owner)).name;
        r.name = name;
        r.description = body.value("description", "");
        r.private_repo = body.value("private", false);
        r.default_branch = body.value("default_branch", std::string("main"));
        // value() falls back to main only when the key is absent, so an empty string sent by the
        // client needs this second step.
        if (r.default_branch.empty()) r.default_branch = "main";
        // The key is the lower-cased "owner/name", while the Repo keeps its spelling for output.
        // The reference is taken so that the first commit below goes into the stored object and
        // not into the moved-from local.
        Repo& stored = repos_[lower(r.owner + "/" + name)] = std::move(r);
        // Has to run before repo_json, which derives "empty" from the repository's commits.
        // Without auto_init the repository starts with none, and its commit listing then answers
        // 409.
        if (body.value("auto_init", false))
            commit_locked(stored, stored.default_branch, "README.md", "# " + name + "\n", "Initial commit", caller.user);
        send(res, 201, repo_json(stored, caller));
    }

    void repo_routes(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg,
                     const Caller& caller, const std::function<std::string(const std::string&, const std::string&)>& q) {
        // Points into the shared state and stays usable because handle() holds state_mutex_ for
        // the whole call.
        Repo* r = find_repo(seg[3], seg[4]);
        // An unreadable repository answers exactly like a missing one, so a client cannot learn
        // from the status that it exists.
        if (!r || !can_read(*r, caller)) return not_found(res);
        const std::string& m = req.method;
        // Only the routes that write look at this level; the reading routes below are covered by
        // can_read above.
        int level = level_of(*r, caller.user);
        if (seg.size() == 5 && m == "GET") return send(res, 200, repo_json(*r, caller));
        if (seg.size() < 6) return not_found(res);
        const std::string& what = seg[5];
        // Puts a file path back together from the segments it was split into: "docs" and "a.md"
        // starting at from become "docs/a.md".
        auto rest_path = [&](size_t from) {
            std::string p;
            for (size_t i = from; i < seg.size(); ++i) p += (p.empty() ? "" : "/") + seg[i];
            return p;
        };
        if (what == "releases") {
            // Only the latest published release (no drafts, no pre-releases), as the real API answers it.
            if (seg.size() == 7 && seg[6] == "latest" && m == "GET") {
                // The newest release is the last element, so the walk goes backwards. The distance
                // to rend() is the 1-based position used as id: with three releases of which the
                // third is a pre-release, the loop skips it and returns the second with id 2.
                for (auto it = r->releases.rbegin(); it != r->releases.rend(); ++it) {
                    if (it->draft || it->prerelease) continue;
                    return send(res, 200, release_json(*r, *it, r->releases.rend() - it));
                }
                return not_found(res);
            }
            if (seg.size() == 6 && m == "GET") {
                json list = json::array();
                // Drafts are left out but still take up a position, so a release has the same id
                // here as under "latest". Pre-releases are listed, and the list is not paged.
                for (auto it = r->releases.rbegin(); it != r->releases.rend(); ++it)
                    if (!it->draft) list.push_back(release_json(*r, *it, r->releases.rend() - it));
                return send(res, 200, list);
            }
            return not_found(res);
        }
        if (what == "topics") {
            if (seg.size() == 6 && m == "GET") return send(res, 200, json{{"topics", r->topics}});
            if (seg.size() == 7 && m == "PUT") {
                if (!caller.valid) return message(res, 401, "token is required");
                // Both conditions matter: an administrator using a read-only token is refused just
                // like a developer with a write token.
                if (level < kMaintainer || !caller.write) return message(res, 403, "user should be an owner or a collaborator with admin write of a repository");
                std::string t = lower(seg[6]);
                // A topic has 1 to 35 characters, starts with a letter or digit and goes on with
                // letters, digits, dashes or dots. The empty test comes first because t[0] is read
                // after it.
                bool good = !t.empty() && t.size() <= 35 && std::isalnum(static_cast<unsigned char>(t[0]));
                for (unsigned char c : t) good = good && (std::isalnum(c) || c == '-' || c == '.');
                // The error quotes the topic as the client sent it, not the lower-cased form that
                // was checked.
                if (!good) return send(res, 422, json{{"invalidTopics", json::array({seg[6]})}, {"message", "Topic names are invalid"}});
                // Adding a topic that is already there changes nothing and still answers 204, so
                // the call can be repeated.
                if (std::find(r->topics.begin(), r->topics.end(), t) == r->topics.end()) r->topics.push_back(t);
                res.status = 204;
                return;
            }
            return not_found(res);
        }
        if (what == "contents" && seg.size() >= 7) {
            std::string path = rest_path(6);
            if (m == "GET") {
                std::string ref = q("ref", r->default_branch);
                if (ref.empty()) ref = r->default_branch;
                // A branch maps full file paths to files. A path naming a directory therefore
                // finds no entry and gets the 404 below.
                auto b = r->branches.find(ref);
                if (b == r->branches.end() || !b->second.count(path))
                    return send(res, 404, json{{"errors", json::array({"object does not exist [id: , rel_path: " + path + "]"})},
                                               {"message", "object does not exist [id: , rel_path: " + path + "]"},
                                               {"url", "/api/swagger"}});
                return send(res, 200, contents_json(*r, path, b->second.at(path)));
            }
            // Both methods share one function; the last argument tells creating (POST) from
            // updating (PUT).
            if (m == "POST" || m == "PUT") return write_contents(req, res, *r, path, caller, level, m == "POST");
            return not_found(res);
        }
        if (what == "git" && seg.size() == 8 && seg[6] == "blobs" && m == "GET") {
            auto b = r->blobs.find(seg[7]);
            if (b == r->blobs.end()) return message(res, 404, "object does not exist [id: " + seg[7] + ", rel_path: ]");
            json j{{"encoding", "base64"}, {"url", ""}, {"sha", seg[7]}, {"size", b->second.size()}};
            // Content above max_blob_size_ is sent as null while sha and size stay correct, so a
            // client has to check for null before decoding. A blob of exactly the limit is still
            // sent.
            j["content"] = b->second.size() > max_blob_size_ ? json(nullptr) : json(base64(b->second));
            return send(res, 200, j);
        }
        if (what == "raw" && seg.size() >= 7 && m == "GET") {
            std::string ref = q("ref", r->default_branch);
            if (ref.empty()) ref = r->default_branch;
            // An unknown ref and an unknown path both end in the same 404. Unlike the blob and
            // contents routes, this one applies no size limit.
            auto content = content_at(*r, ref, rest_path(6));
            if (!content) return not_found(res);
            res.status = 200;
            res.set_content(*content, "text/plain; charset=utf-8");
            return;
        }
        if (what == "commits" && seg.size() == 6 && m == "GET") return commits(res, *r, q);
        return not_found(res);
    }

    // The name is the part after the last slash, "a.md" for "docs/a.md", or the whole path if
    // there is none. Used both for reading and as the "content" part of a write's answer.
    json contents_json(const Repo& r, const std::string& path, const File& f) const {
        json j{{"name", path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1)},
               {"path", path},
               {"sha", f.blob_sha},
               {"last_commit_sha", f.last_commit},
               {"type", "file"},
               {"size", f.content.size()},
               {"encoding", "base64"},
               {"target", nullptr},
               {"url", url() + "/api/v1/repos/" + r.owner + "/" + r.name + "/contents/" + path},
               {"html_url", ""},
               {"git_url", ""},
               {"download_url", url() + "/" + r.owner + "/" + r.name + "/raw/branch/" + r.default_branch + "/" + path},
               {"submodule_git_url", nullptr},
               {"_links", {{"self", ""}, {"git", ""}, {"html", ""}}}};
        // The same size rule as for blobs: above max_blob_size_ the content is null and the client
        // needs another route, such as raw, to get the bytes.
        j["content"] = f.content.size() > max_blob_size_ ? json(nullptr) : json(base64(f.content));
        return j;
    }

    // Creates or replaces one file in one commit. Login and rights are checked before the body is
    // parsed, so a caller without access gets 401 or 403 even for a broken body.
    void write_contents(const httplib::Request& req, httplib::Response& res, Repo& r, const std::string& path,
                        const Caller& caller, int level, bool create) {
        if (!caller.valid) return message(res, 401, "token is required");
        if (level < kDeveloper || !caller.write) return message(res, 403, "user should have a permission to write to a repo");
        json body;
        try {
            body = json::parse(req.body);
        } catch (...) {
            return message(res, 422, "invalid JSON");
        }
        if (!body.contains("content") || !body["content"].is_string()) return message(res, 422, "[Content]: Required");
        // The decoded bytes, not the base64 text, are what gets committed. An empty result means
        // the text was not valid base64, which differs from a valid empty file.
        auto content = base64_decode_strict(body["content"].get<std::string>());
        if (!content) return message(res, 422, "illegal base64 data");
        std::string branch = body.value("branch", r.default_branch);
        if (branch.empty()) branch = r.default_branch;
        // Only a repository without commits may name a branch that does not exist yet; the first
        // write then brings it into being. This test must precede the operator[] below, which
        // would otherwise add an entry for any mistyped branch.
        if (!r.commits.empty() && !r.branches.count(branch)) return message(res, 404, "branch does not exist [name: " + branch + "]");
        auto& files = r.branches[branch];
        auto existing = files.find(path);
        if (create) {
            if (existing != files.end()) return message(res, 422, "repository file already exists [path: " + path + "]");
        } else {
            // An update has to name the version it replaces, so a missing, empty or non-string sha
            // is refused before looking at whether the file exists.
            if (!body.contains("sha") || !body["sha"].is_string() || body["sha"].get<std::string>().empty())
                return message(res, 422, "[SHA]: Required");
            if (existing == files.end()) return message(res, 404, "file does not exist [path: " + path + "]");
            std::string given = body["sha"].get<std::string>();
            // Compares with the current blob sha, so a client that read the file before someone
            // else changed it gets 422 instead of overwriting that change.
            if (given != existing->second.blob_sha)
                return message(res, 422, "sha does not match [given: " + given + ", expected: " + existing->second.blob_sha + "]");
        }
        std::string msg = body.value("message", "");
        if (msg.empty()) msg = (create ? "Add " : "Update ") + path;
        std::string sha = commit_locked(r, branch, path, *content, msg, caller.user);
        // Looked up again because the commit has just replaced what the earlier lookup saw; the
        // answer must carry the new blob sha, which a client needs for its next update.
        const File& f = r.branches[branch].at(path);
        json commit{{"sha", sha},
                    {"url", ""},
                    {"html_url", ""},
                    {"message", msg + "\n"},
                    {"author", {{"name", caller.user}, {"email", ""}, {"date", now_text(false)}}},
                    {"committer", {{"name", caller.user}, {"email", ""}, {"date", now_text(false)}}}};
        send(res, create ? 201 : 200, json{{"content", contents_json(r, path, f)}, {"commit", commit}, {"verification", nullptr}});
    }

    // The person block comes from the commit itself, while the account is the server's user and is
    // null when author_login is empty. Author and committer are always the same here, and a commit
    // without a parent gets an empty parents array.
    json commit_json(const Repo&, const Commit& c) const {
        json account = nullptr;
        if (!c.author_login.empty()) account = user_json(c.author_login);
        json person{{"name", c.author_name}, {"email", c.author_email}, {"date", c.date}};
        return json{{"url", ""},
                    {"sha", c.sha},
                    {"created", c.date},
                    {"html_url", ""},
                    {"commit", {{"url", ""}, {"author", person}, {"committer", person}, {"message", c.message + "\n"},
                                {"tree", {{"url", ""}, {"sha", c.sha}, {"created", c.date}}},
                                {"verification", nullptr}}},
                    {"author", account},
                    {"committer", account},
                    {"parents", c.parent.empty() ? json::array() : json::array({{{"url", ""}, {"sha", c.parent}, {"created", c.date}}})},
                    {"files", nullptr},
                    {"stats", nullptr}};
    }

    // Lists one branch's commits, newest first, optionally only those touching a path. An empty
    // repository gives 409, and an unknown ref gives 404.
    void commits(httplib::Response& res, const Repo& r, const std::function<std::string(const std::string&, const std::string&)>& q) {
        if (r.commits.empty()) return message(res, 409, "Git Repository is empty.");
        std::string ref = q("sha", r.default_branch);
        if (ref.empty()) ref = r.default_branch;
        auto list_it = r.commits.find(ref);
        if (list_it == r.commits.end()) return message(res, 404, "object does not exist [id: " + ref + ", rel_path: ]");
        std::string path = q("path", "");
        std::vector<const Commit*> hits;
        // Walks backwards to put the latest commit first. A path must equal one of the commit's
        // paths exactly, so a directory name does not match the files below it.
        for (auto it = list_it->second.rbegin(); it != list_it->second.rend(); ++it)
            if (path.empty() || std::find(it->paths.begin(), it->paths.end(), path) != it->paths.end()) hits.push_back(&*it);
        // A path no commit touched is an error, not an empty list.
        if (!path.empty() && hits.empty()) return not_found(res);
        int page = std::max(1, std::atoi(q("page", "1").c_str()));
        int limit = std::atoi(q("limit", "0").c_str());
        if (limit <= 0) limit = 30;
        if (limit > 50) limit = 50;
        // With a path the server pages by its own range size and ignores limit,
        // while the paging headers are still computed from limit.
        int served = path.empty() ? limit : commits_range_size_;
        json arr = json::array();
        // With a path, a range size of 50 and limit=10, page 2 covers indexes 50 to 99, not 10 to
        // 19.
        for (size_t i = size_t(page - 1) * served; i < hits.size() && i < size_t(page) * served; ++i)
            arr.push_back(commit_json(r, *hits[i]));
        size_t total = hits.size();
        // Rounds up: 31 commits at limit 30 give 60 / 30 = 2 pages, and 30 give 59 / 30 = 1. The
        // limit is at least 1 by now, so the division is defined.
        size_t page_count = (total + limit - 1) / limit;
        res.set_header("X-Total-Count", std::to_string(total));
        res.set_header("X-Total", std::to_string(total));
        res.set_header("X-Page", std::to_string(page));
        res.set_header("X-PerPage", std::to_string(limit));
        res.set_header("X-PageCount", std::to_string(page_count));
        // Follows the limit, not what was served. With a path, 40 hits, limit=10 and a range size
        // of 50, page 1 already holds all 40 commits, yet the headers say 4 pages and more to
        // come.
        res.set_header("X-HasMore", size_t(page) < page_count ? "true" : "false");
        send(res, 200, arr);
    }

    // A write token is needed in every case. Beyond that, users may write under their own name,
    // and organization members from kDeveloper up under the organization's.
    bool can_write_packages(const std::string& owner, const Caller& caller) const {
        if (!caller.valid || !caller.write) return false;
        if (lower(owner) == lower(caller.user)) return true;
        auto o = orgs_.find(lower(owner));
        if (o == orgs_.end()) return false;
        auto m = o->second.members.find(lower(caller.user));
        return m != o->second.members.end() && m->second >= kDeveloper;
    }

    // Packages of a user or a public organization are open to anonymous callers too. For other
    // organizations any membership is enough, whatever its level.
    bool can_read_packages(const std::string& owner, const Caller& caller) const {
        auto o = orgs_.find(lower(owner));
        if (o == orgs_.end() || o->second.visibility == "public") return true;
        return o->second.members.count(lower(caller.user)) > 0;
    }

    // Owner and name match without regard to case, but the version must match exactly. A version
    // with no files is treated as missing, and so is one the caller may not read.
    void package_files(httplib::Response& res, const std::string& owner, const std::string& name, const std::string& version,
                       const Caller& caller) {
        if (!owner_exists(owner)) return not_found(res);
        if (!can_read_packages(owner, caller)) return not_found(res);
        for (const auto& p : packages_)
            if (lower(p.scope) == lower(owner) && lower(p.name) == lower(name) && p.version == version && !p.files.empty()) {
                json arr = json::array();
                for (const auto& f : p.files)
                    arr.push_back(json{{"id", f.id}, {"Size", f.size()}, {"name", f.name}, {"md5", ""},
                                       {"sha1", f.sha1()}, {"sha256", f.sha256()}, {"sha512", ""}});
                return send(res, 200, arr);
            }
        return not_found(res);
    }

    static bool valid_package_part(const std::string& s) {
        if (s.empty()) return false;
        for (unsigned char c : s)
            if (!(std::isalnum(c) || c == '.' || c == '-' || c == '+' || c == '_')) return false;
        return true;
    }

    // /api/packages/{owner}/generic/{name}/{version}/{file}
    void packages(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg, const Caller& caller) {
        // Exactly seven segments including "api" and "packages", so a file name containing a slash
        // cannot be addressed.
        if (seg.size() != 7 || seg[3] != "generic") return not_found(res);
        const std::string &owner = seg[2], &name = seg[4], &version = seg[5], &file = seg[6];
        if (!owner_exists(owner)) return not_found(res);
        const std::string& m = req.method;
        if (m == "GET") {
            // Here a forbidden read gets the 401 challenge, whereas package_files answers 404 for
            // the same caller.
            if (!can_read_packages(owner, caller)) return package_unauthorized(res);
            for (const auto& p : packages_)
                if (lower(p.scope) == lower(owner) && lower(p.name) == lower(name) && p.version == version)
                    for (const auto& f : p.files)
                        if (f.name == file) {
                            return serve_bytes(req, res, f.bytes());
                        }
            return not_found(res);
        }
        // Stands before the method checks, so it covers PUT and DELETE alike, and the 405 at the
        // end is seen only by callers who may write.
        if (!can_write_packages(owner, caller)) return package_unauthorized(res);
        if (m == "PUT") {
            if (!valid_package_part(name) || !valid_package_part(version) || !valid_package_part(file))
                return message(res, 400, "package name, version or filename are invalid");
            Package& p = package_locked(owner, name, version);
            // Files cannot be replaced: uploading an existing name gives 409 even if the bytes are
            // equal, and a client has to delete the file first.
            for (const auto& f : p.files)
                if (f.name == file) return message(res, 409, "package file already exists");
            // Takes its id from the same counter as the repositories, so ids are not consecutive
            // within a package.
            p.files.push_back(PackageFile{next_id_++, file, req.body, now_text(false)});
            res.status = 201;
            return;
        }
        if (m == "DELETE") {
            for (auto it = packages_.begin(); it != packages_.end(); ++it)
                if (lower(it->scope) == lower(owner) && lower(it->name) == lower(name) && it->version == version) {
                    auto f = std::find_if(it->files.begin(), it->files.end(), [&](const PackageFile& pf) { return pf.name == file; });
                    if (f == it->files.end()) break;
                    it->files.erase(f);
                    // Removing the last file also removes the version. The erase invalidates the
                    // loop's iterator, which is harmless only because the function returns right
                    // after.
                    if (it->files.empty()) packages_.erase(it);
                    res.status = 204;
                    return;
                }
            return not_found(res);
        }
        res.status = 405;
    }
};

}  // namespace

// The class lives in an unnamed namespace, so other source files get one only through this
// function and see it as a FakeForge.
std::unique_ptr<FakeForge> make_fake_forgejo() { return std::make_unique<FakeForgejo>(); }

}  // namespace vorda::fakes
