// Fake GitLab server: the /api/v4 REST paths (projects addressed by id or by
// the URL-encoded "namespace/path"), generic packages, and the OAuth
// endpoints under /oauth, with the status codes, paging headers and JSON
// shapes of the real service.
#include <algorithm>
#include <ctime>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_forge.hpp"
#include "fakes/fake_forge_util.hpp"

namespace vorda::fakes {
namespace {

using json = nlohmann::json;
using QueryFn = std::function<std::string(const std::string&, const std::string&)>;

// Answers GitLab REST and OAuth requests out of state held in the FakeForge base: users, tokens,
// groups, projects, commits and packages. Control enters at handle, which deals with the OAuth
// routes, takes state_mutex_, works out the caller once and picks a handler by the number and text
// of the path segments. Project requests go on through project_routes, which resolves the project
// and the caller's access level and passes both down. Handlers hold plain pointers and references
// into the shared containers, so they depend on the lock that handle keeps until the answer is
// built. The *_json helpers turn stored records into response bodies, and send and message write
// them out.
class FakeGitlab final : public FakeForge {
public:
    FakeGitlab() : FakeForge(ForgeKind::GitLab) {}
    // A request still in a handler when the test ends calls this kind's
    // overrides: the server stops while they exist.
    ~FakeGitlab() override { stop(); }

protected:
    // Yields three outcomes that handle tells apart: no credentials (auth_present false,
    // anonymous), credentials that fail (auth_present true, valid false, answered with 401), and a
    // valid caller with user and write permission filled in. It reads tokens_ and token_expiry_,
    // and handle calls it with state_mutex_ held.
    Caller caller_of(const httplib::Request& req) const override {
        Caller c;
        std::string tok;
        std::string priv = req.get_header_value("PRIVATE-TOKEN");
        std::string auth = req.get_header_value("Authorization");
        // A non-empty PRIVATE-TOKEN header wins over Authorization. The scheme is compared in
        // lower case over its first seven characters, blank included, so "Bearer abc" and "bearer
        // abc" both give the token "abc"; a shorter header simply fails the comparison.
        if (!priv.empty()) tok = priv;
        else if (lower(auth.substr(0, 7)) == "bearer ") tok = auth.substr(7);
        else return c;  // other schemes are not GitLab credentials: anonymous
        // Set before the token is looked up, so that an unknown or expired token is reported as a
        // failed login rather than passed on as an anonymous request.
        c.auth_present = true;
        auto it = tokens_.find(tok);
        if (it == tokens_.end() || it->second.expired) return c;
        // A second way for a token to end, by time: an entry in token_expiry_ counts as over from
        // the very second it names. A token without an entry is not limited here, only by its
        // expired flag.
        if (auto e = token_expiry_.find(tok); e != token_expiry_.end() && e->second <= std::time(nullptr)) return c;
        c.valid = true;
        c.user = it->second.user;
        c.write = it->second.write;
        c.token = tok;
        return c;
    }

    // The order of the checks matters: OAuth first, then the /api/v4 prefix, then the token, then
    // the route. A bad token therefore gives 401 even on a path that does not exist or that an
    // anonymous caller could read.
    void handle(const httplib::Request& req, httplib::Response& res, const std::string&,
                const std::vector<std::string>& seg, const std::multimap<std::string, std::string>& query) override {
        // A parameter that is present but empty comes back as the empty string, not as def, which
        // is why get_file and list_commits test for empty themselves. The lambda captures query by
        // reference, so q must not outlive this call.
        QueryFn q = [&](const std::string& k, const std::string& def) {
            auto it = query.find(k);
            return it == query.end() ? def : it->second;
        };
        const std::string& m = req.method;
        // These run before state_mutex_ is taken below, so handle_authorize and handle_token are
        // entered without this function holding it. A wrong method falls through to the HTML 404,
        // since the first segment is not "api".
        if (seg.size() == 2 && seg[0] == "oauth") {
            if (seg[1] == "authorize" && m == "GET") return handle_authorize(query, res);
            if (seg[1] == "token" && m == "POST") return handle_token(req, res);
        }
        // Outside the API prefix the 404 is an HTML page; inside it, errors are JSON. A client
        // that parses each error body as JSON can be tested against this difference.
        if (seg.size() < 2 || seg[0] != "api" || seg[1] != "v4") {
            res.status = 404;
            res.set_content("<!DOCTYPE html><html><body><h1>404</h1><p>The page could not be found.</p></body></html>",
                            "text/html; charset=utf-8");
            return;
        }
        // Held until the handler returns. Repo, Org and Package pointers found below stay valid
        // because of it, and the *_locked helpers are called under it; a new route that touches
        // shared state belongs after this line.
        std::lock_guard lk(state_mutex_);
        Caller caller = caller_of(req);
        // Only credentials that were sent and failed stop here. An anonymous caller goes on, and
        // each route decides whether it needs a valid one.
        if (caller.auth_present && !caller.valid) return message(res, 401, "401 Unauthorized");
        if (seg.size() < 3) return not_found(res, "404 Not Found");

        if (seg[2] == "version" && seg.size() == 3) {
            if (!caller.valid) return message(res, 401, "401 Unauthorized");
            return send(res, 200, json{{"version", "16.11.2"}, {"revision", "a1b2c3d4"}});
        }
        if (seg[2] == "user" && seg.size() == 3 && m == "GET") {
            if (!caller.valid) return message(res, 401, "401 Unauthorized");
            return send(res, 200, user_json(caller.user, true));
        }
        if (seg[2] == "groups") {
            if (seg.size() == 3 && m == "GET") return list_groups(res, caller, q);
            if (seg.size() == 4 && m == "GET") {
                const Org* g = find_group(seg[3]);
                if (!g) return not_found(res, "404 Group Not Found");
                return send(res, 200, group_json(*g));
            }
        }
        // seg[3] is either a numeric id or a whole "owner/name" held in a single segment, so the
        // segment counts tested in project_routes are the same for both forms. Project listing has
        // no route here and ends in the 404 below.
        if (seg[2] == "projects") {
            if (seg.size() == 3 && m == "POST") return create_project(req, res, caller);
            if (seg.size() >= 4) return project_routes(req, res, seg, caller, q);
        }
        return not_found(res, "404 Not Found");
    }

private:
    static void send(httplib::Response& res, int status, const json& j) {
        res.status = status;
        res.set_content(j.dump(), "application/json");
    }
    // text is JSON and not a string because some errors carry an object of fields, such as
    // {"name":["has already been taken"]} from create_project, while others are a plain sentence.
    static void message(httplib::Response& res, int status, const json& text) { send(res, status, json{{"message", text}}); }
    static void not_found(httplib::Response& res, const std::string& text) { message(res, 404, text); }

    // A login that is not in users_ still gives a complete object, with id 0 and the login itself
    // as username and name, so a project whose owner was not registered can be rendered. The email
    // is added only when callers ask about themselves.
    json user_json(const std::string& login, bool self) const {
        auto u = users_.find(lower(login));
        json j{{"id", u != users_.end() ? u->second.id : 0},
               {"username", u != users_.end() ? u->second.login : login},
               {"name", u != users_.end() ? u->second.full_name : login},
               {"state", "active"},
               {"locked", false},
               {"avatar_url", ""},
               {"web_url", url() + "/" + login}};
        if (self) j["email"] = lower(login) + "@example.invalid";
        return j;
    }

    // Groups are flat here: one name serves as name, path, full name and full path, and parent_id
    // is null.
    json group_json(const Org& g) const {
        return json{{"id", g.id},        {"web_url", url() + "/groups/" + g.name},
                    {"name", g.name},    {"path", g.name},
                    {"description", ""}, {"visibility", g.visibility},
                    {"full_name", g.name}, {"full_path", g.name},
                    {"parent_id", nullptr}};
    }

    // Compares the id as text, so a path that is not a number needs no parsing and cannot fail.
    // The name is matched without regard to case. The result points into orgs_ and is null when
    // nothing matches.
    const Org* find_group(const std::string& id_or_path) const {
        for (const auto& [k, g] : orgs_)
            if (std::to_string(g.id) == id_or_path || lower(g.name) == lower(id_or_path)) return &g;
        return nullptr;
    }

    // GitLab's page headers; a full page always announces a next page.
    static void page_headers(httplib::Response& res, int page, int per_page, size_t total, bool with_total) {
        res.set_header("X-Page", std::to_string(page));
        res.set_header("X-Per-Page", std::to_string(per_page));
        res.set_header("X-Prev-Page", page > 1 ? std::to_string(page - 1) : "");
        // With totals, a next page is announced only if items remain: page 2 of 20 with total 40
        // gives 40 < 40, so the header is empty. Without totals, an exactly full last page also
        // announces one, as a server that does not count would; the same 40 items then give page
        // 3.
        bool more = size_t(page) * per_page < total || (!with_total && size_t(page) * per_page == total && total > 0);
        res.set_header("X-Next-Page", more ? std::to_string(page + 1) : "");
        if (with_total) {
            res.set_header("X-Total", std::to_string(total));
            // Rounds up and reports at least one page: 41 items at 20 per page give (41 + 19) / 20
            // = 3, and an empty list gives 1 instead of 0.
            res.set_header("X-Total-Pages", std::to_string(std::max<size_t>(1, (total + per_page - 1) / per_page)));
        }
    }
    // Bad input is corrected rather than refused. atoi turns text into 0, so page=abc becomes 1
    // and per_page=abc becomes 20, while per_page=250 becomes 100. Callers rely on page being at
    // least 1: they compute size_t(page - 1), which would wrap to a huge index for page 0.
    static void paging(const QueryFn& q, int& page, int& per_page) {
        page = std::max(1, std::atoi(q("page", "1").c_str()));
        per_page = std::atoi(q("per_page", "20").c_str());
        if (per_page <= 0) per_page = 20;
        if (per_page > 100) per_page = 100;
    }

    void list_groups(httplib::Response& res, const Caller& caller, const QueryFn& q) {
        int page, per_page;
        paging(q, page, per_page);
        int min = std::atoi(q("min_access_level", "0").c_str());
        std::vector<const Org*> list;
        for (const auto& [k, g] : orgs_) {
            auto mem = g.members.find(lower(caller.user));
            int level = mem == g.members.end() ? 0 : mem->second;
            // With min_access_level set, only membership counts, so a public group the caller has
            // not joined is left out. Without it, any membership or public visibility is enough. A
            // group without an entry for the caller has level 0.
            if (min > 0 ? level >= min : (level > 0 || g.visibility == "public")) list.push_back(&g);
        }
        // Sorted by name so that successive pages cut the same sequence and do not depend on how
        // orgs_ is keyed.
        std::sort(list.begin(), list.end(), [](const Org* a, const Org* b) { return a->name < b->name; });
        json arr = json::array();
        // Page 2 at 20 per page covers indexes 20 to 39. A page past the end skips the loop and
        // yields an empty array with status 200.
        for (size_t i = size_t(page - 1) * per_page; i < list.size() && i < size_t(page) * per_page; ++i) arr.push_back(group_json(*list[i]));
        page_headers(res, page, per_page, list.size(), true);
        send(res, 200, arr);
    }

    // Public projects are readable by everyone, anonymous callers included; private ones need at
    // least kGuest. project_routes answers a refusal with the same 404 as a missing project, so
    // the caller cannot tell that a private one exists.
    bool can_read(const Repo& r, const Caller& caller) const { return !r.private_repo || level_of(r, caller.user) >= kGuest; }

    // An id of digits only is looked up by number. Anything else is split at the last slash, so
    // "a/b/tool" gives owner "a/b" and name "tool"; without a slash there is no namespace and the
    // result is null. The pointer leads into the stored repositories, so changes through it
    // persist.
    Repo* project_by_id(const std::string& id) {
        bool numeric = !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); });
        if (numeric) return find_repo_by_id(std::stoll(id));
        auto slash = id.rfind('/');
        if (slash == std::string::npos) return nullptr;
        return find_repo(id.substr(0, slash), id.substr(slash + 1));
    }

    // No access is written as null rather than as level 0, so a client has to handle a missing
    // project_access or group_access.
    json access_json(int level) const {
        if (level <= 0) return nullptr;
        return json{{"access_level", level}, {"notification_level", 3}};
    }

    // The body depends on the caller as well as on the project: permissions appear only for a
    // valid caller. An owner that matches a group gives a namespace of kind "group"; otherwise the
    // owner is taken as a user, and an "owner" object is added.
    json project_json(const Repo& r, const Caller& caller) const {
        const Org* g = nullptr;
        for (const auto& [k, o] : orgs_)
            if (lower(o.name) == lower(r.owner)) g = &o;
        json ns{{"id", g ? g->id : 0}, {"name", r.owner}, {"path", r.owner}, {"kind", g ? "group" : "user"}, {"full_path", r.owner}};
        // description and default_branch become null, not empty strings, when there is no text or
        // no commit yet. Clients that read them as plain strings meet that case with a fresh
        // project.
        json j{{"id", r.id},
               {"description", r.description.empty() ? json(nullptr) : json(r.description)},
               {"name", r.name},
               {"name_with_namespace", r.owner + " / " + r.name},
               {"path", r.name},
               {"path_with_namespace", r.owner + "/" + r.name},
               {"created_at", now_text(true)},
               {"default_branch", r.commits.empty() ? json(nullptr) : json(r.default_branch)},
               {"tag_list", r.topics},
               {"topics", r.topics},
               {"visibility", r.private_repo ? "private" : "public"},
               {"namespace", ns},
               {"web_url", url() + "/" + r.owner + "/" + r.name}};
        if (!g) j["owner"] = user_json(r.owner, false);
        if (caller.valid) {
            int project_level = 0;
            // The personal owner has kOwner without being listed in members, and std::max keeps a
            // lower member entry from reducing it.
            if (lower(r.owner) == lower(caller.user)) project_level = kOwner;
            if (auto it = r.members.find(lower(caller.user)); it != r.members.end()) project_level = std::max(project_level, it->second);
            int group_level = 0;
            if (g)
                if (auto it = g->members.find(lower(caller.user)); it != g->members.end()) group_level = it->second;
            // The two levels stay separate, and a client has to take the higher. For a caller who
            // is only in the group, project_access is null and group_access carries the level.
            j["permissions"] = json{{"project_access", access_json(project_level)}, {"group_access", access_json(group_level)}};
        }
        return j;
    }

    // Login is checked before write scope, and both before the body is read, so a caller without
    // rights gets 401 or 403 however malformed the JSON is.
    void create_project(const httplib::Request& req, httplib::Response& res, const Caller& caller) {
        if (!caller.valid) return message(res, 401, "401 Unauthorized");
        if (!caller.write) return send(res, 403, json{{"error", "insufficient_scope"}});
        json body;
        try {
            body = json::parse(req.body);
        } catch (...) {
            return send(res, 400, json{{"error", "name is missing"}});
        }
        std::string name = body.value("name", "");
        if (name.empty()) return send(res, 400, json{{"error", "name, path are missing, at least one parameter must be provided"}});
        std::string owner = caller.user;
        // Takes the spelling stored for the user, so the project's path shows the login as
        // registered even if the token's record spells it in another case.
        if (auto u = users_.find(lower(owner)); u != users_.end()) owner = u->second.login;
        // With a namespace_id the project goes to that group, and the caller must be at least
        // kDeveloper in it. A value that is not a number, an unknown id and too low a level all
        // give the same 400.
        if (body.contains("namespace_id")) {
            const Org* g = nullptr;
            for (const auto& [k, o] : orgs_)
                if (body["namespace_id"].is_number() && o.id == body["namespace_id"].get<int64_t>()) g = &o;
            int level = 0;
            if (g)
                if (auto it = g->members.find(lower(caller.user)); it != g->members.end()) level = it->second;
            if (!g || level < kDeveloper) return message(res, 400, json{{"namespace", json::array({"is not valid"})}});
            owner = g->name;
        }
        if (find_repo(owner, name))
            return message(res, 400, json{{"name", json::array({"has already been taken"})}, {"path", json::array({"has already been taken"})}});
        Repo r;
        // next_id_ is shared with the package files made in generic_file, so the ids of the two
        // kinds do not overlap.
        r.id = next_id_++;
        r.owner = owner;
        r.name = name;
        r.description = body.value("description", "");
        // Private unless the request says exactly "public"; a missing visibility or "internal"
        // therefore also makes a private project.
        r.private_repo = body.value("visibility", std::string("private")) != "public";
        r.default_branch = "main";
        // The key is the lower-case path, so "Alice/Tool" is stored under "alice/tool" while r
        // keeps the original spelling. r is moved from here; use stored afterwards.
        Repo& stored = repos_[lower(owner + "/" + name)] = std::move(r);
        // Without this option the project starts with no commits, so project_json reports a null
        // default_branch, and create_commit accepts whatever branch the first commit names.
        if (body.value("initialize_with_readme", false))
            commit_locked(stored, "main", "README.md", "# " + name + "\n", "Initial commit", caller.user);
        send(res, 201, project_json(stored, caller));
    }

    // Resolves the project once for all routes below it. Handlers receive the stored Repo and the
    // adjusted level, and those that change something check the level and the token's write flag
    // themselves.
    void project_routes(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg,
                        const Caller& caller, const QueryFn& q) {
        Repo* r = project_by_id(seg[3]);
        if (!r || !can_read(*r, caller)) return not_found(res, "404 Project Not Found");
        const std::string& m = req.method;
        int level = level_of(*r, caller.user);
        // On a public project a signed-in caller without membership counts as a guest, while an
        // anonymous one stays at 0. Neither reaches the higher levels that the writing routes ask
        // for.
        if (!r->private_repo && level == 0) level = caller.valid ? kGuest : 0;
        if (seg.size() == 4) {
            if (m == "GET") return send(res, 200, project_json(*r, caller));
            if (m == "PUT") {
                if (!caller.valid) return message(res, 401, "401 Unauthorized");
                if (level < kMaintainer || !caller.write) return message(res, 403, "403 Forbidden");
                json body;
                try {
                    body = json::parse(req.body);
                } catch (...) {
                    return send(res, 400, json{{"error", "topics is invalid"}});
                }
                // Topics are the only thing this PUT changes. The list replaces the old one as a
                // whole, an empty array clears it, and a body without the key leaves the project
                // as it was but still gets 200.
                if (body.contains("topics")) r->topics = body["topics"].get<std::vector<std::string>>();
                return send(res, 200, project_json(*r, caller));
            }
            return not_found(res, "404 Not Found");
        }
        const std::string& what = seg[4];
        if (what == "releases" && seg.size() == 5 && m == "GET") {
            // Newest first; drafts do not exist on GitLab, upcoming ones are listed too.
            json list = json::array();
            std::string page_base = url() + "/" + r->owner + "/" + r->name + "/-/releases/";
            // Releases are stored oldest first, so walking backwards puts the newest on top. The
            // list is sent whole, without paging, and X-Total is simply its length.
            for (auto it = r->releases.rbegin(); it != r->releases.rend(); ++it) {
                list.push_back(json{{"name", it->name},
                                    {"tag_name", it->tag_name},
                                    {"description", ""},
                                    {"created_at", now_text(true)},
                                    {"released_at", now_text(true)},
                                    {"upcoming_release", false},
                                    {"author", user_json(r->owner, false)},
                                    {"commit_path", "/" + r->owner + "/" + r->name + "/-/commit/0"},
                                    {"tag_path", "/" + r->owner + "/" + r->name + "/-/tags/" + it->tag_name},
                                    {"assets", json{{"count", 0}, {"sources", json::array()}, {"links", json::array()}}},
                                    {"evidences", json::array()},
                                    {"_links", json{{"self", page_base + it->tag_name}}}});
            }
            res.set_header("X-Total", std::to_string(list.size()));
            return send(res, 200, list);
        }
        if (what == "repository" && seg.size() >= 6) {
            // The segment count tells the two forms apart: .../repository/files/README.md has 7
            // segments and gives JSON with base64 content, and a trailing "raw" makes it 8 and
            // gives the bytes. A file path with slashes has to arrive as one segment.
            if (seg[5] == "files" && (seg.size() == 7 || (seg.size() == 8 && seg[7] == "raw")) && m == "GET")
                return get_file(res, *r, seg[6], seg.size() == 8, q);
            if (seg[5] == "commits" && seg.size() == 6) {
                if (m == "GET") return list_commits(res, *r, q);
                if (m == "POST") return create_commit(req, res, *r, caller, level);
            }
            return not_found(res, "404 Not Found");
        }
        if (what == "packages") {
            // Five segments list the packages, seven list the files of one. Being able to read a
            // private project is not enough: a guest passes can_read but gets 403 here, since
            // packages need kReporter.
            if (m == "GET" && (seg.size() == 5 || (seg.size() == 7 && seg[6] == "package_files"))) {
                if (level < kReporter && r->private_repo) return message(res, 403, "403 Forbidden");
                if (seg.size() == 5) return list_packages(res, *r, q);
                if (seg.size() == 7) return list_package_files(res, *r, seg[5], q);
            }
            if (m == "DELETE" && seg.size() == 8 && seg[6] == "package_files")
                return delete_package_file(res, *r, caller, level, seg[5], seg[7]);
            // The nine segments end in package name, version and file name. Upload and download
            // share this route, and generic_file does the access checks because they differ by
            // method.
            if (seg.size() == 9 && seg[5] == "generic") return generic_file(req, res, *r, caller, level, seg[6], seg[7], seg[8]);
            return not_found(res, "404 Not Found");
        }
        return not_found(res, "404 Not Found");
    }

    void get_file(httplib::Response& res, const Repo& r, const std::string& path, bool raw, const QueryFn& q) {
        std::string ref = q("ref", "");
        if (ref.empty()) return send(res, 400, json{{"error", "ref is missing"}});
        // ref may name a branch or a commit. An unknown ref and an unknown file both give 404, but
        // with different messages, so a client can tell which part was wrong.
        if (!r.branches.count(ref) && !resolve_commit(r, ref)) return not_found(res, "404 Commit Not Found");
        std::string head;
        auto content = content_at(r, ref, path, &head);
        if (!content) return not_found(res, "404 File Not Found");
        if (raw) {
            res.status = 200;
            res.set_content(*content, "text/plain; charset=utf-8");
            return;
        }
        // The last commit that changed the file on that ref.
        std::string last;
        auto branch = r.commits.find(ref);
        std::vector<Commit> none;
        const std::vector<Commit>* list = branch != r.commits.end() ? &branch->second : nullptr;
        // For a ref that is not a branch, looks for a branch whose commits include head, so that
        // the history leading up to that commit can be walked.
        if (!list)
            for (const auto& [b, l] : r.commits)
                for (const auto& c : l)
                    if (c.sha == head) list = &l;
        if (list) {
            // On a branch the newest commit is already the right start. For a commit ref, newer
            // commits must be skipped until head is met. With c1 changing a.txt, c2 changing b.txt
            // and c3 changing a.txt, asking for a.txt at c2 skips c3, passes c2 and ends at c1.
            bool reached = branch != r.commits.end();
            for (auto it = list->rbegin(); it != list->rend(); ++it) {
                if (!reached && it->sha == head) reached = true;
                if (reached && std::find(it->paths.begin(), it->paths.end(), path) != it->paths.end()) {
                    last = it->sha;
                    break;
                }
            }
        }
        // Git's object id for a blob: SHA-1 over "blob ", the size, a zero byte and the content.
        // The zero byte is built with std::string(1, '\0') because appending the literal "\0"
        // would add nothing.
        std::string blob = sha1_hex("blob " + std::to_string(content->size()) + std::string(1, '\0') + *content);
        // file_name is what follows the last slash: "docs/a.md" gives "a.md", and a path without a
        // slash is used whole. commit_id is the commit the ref stands for, while last_commit_id is
        // the one that last touched this file.
        send(res, 200, json{{"file_name", path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1)},
                            {"file_path", path},
                            {"size", content->size()},
                            {"encoding", "base64"},
                            {"content_sha256", sha256_hex(*content)},
                            {"ref", ref},
                            {"blob_id", blob},
                            {"commit_id", head},
                            {"last_commit_id", last},
                            {"execute_filemode", false},
                            {"content", base64(*content)}});
    }

    // The title is the first line of the message; with no newline, find returns npos and substr
    // takes it all. A first commit has no parent and gets an empty parent_ids array. The author
    // also stands in as committer.
    json commit_json(const Repo& r, const Commit& c) const {
        std::string title = c.message.substr(0, c.message.find('\n'));
        return json{{"id", c.sha},
                    {"short_id", c.sha.substr(0, 8)},
                    {"created_at", c.date},
                    {"parent_ids", c.parent.empty() ? json::array() : json::array({c.parent})},
                    {"title", title},
                    {"message", c.message},
                    {"author_name", c.author_name},
                    {"author_email", c.author_email},
                    {"authored_date", c.date},
                    {"committer_name", c.author_name},
                    {"committer_email", c.author_email},
                    {"committed_date", c.date},
                    {"trailers", json::object()},
                    {"web_url", url() + "/" + r.owner + "/" + r.name + "/-/commit/" + c.sha}};
    }

    void list_commits(httplib::Response& res, const Repo& r, const QueryFn& q) {
        int page, per_page;
        paging(q, page, per_page);
        std::string ref = q("ref_name", r.default_branch);
        // Needed for "ref_name=" with no value, where q returns the empty string instead of the
        // default.
        if (ref.empty()) ref = r.default_branch;
        std::string path = q("path", "");
        std::vector<const Commit*> hits;
        // Walks from newest to oldest. A ref without an entry in commits gives an empty list with
        // status 200, not an error. The path must equal a changed path exactly, so naming a
        // directory finds nothing.
        if (auto it = r.commits.find(ref); it != r.commits.end())
            for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
                if (path.empty() || std::find(c->paths.begin(), c->paths.end(), path) != c->paths.end()) hits.push_back(&*c);
        json arr = json::array();
        for (size_t i = size_t(page - 1) * per_page; i < hits.size() && i < size_t(page) * per_page; ++i) arr.push_back(commit_json(r, *hits[i]));
        // The commits list sends no totals; a full page announces a next one.
        res.set_header("X-Page", std::to_string(page));
        res.set_header("X-Per-Page", std::to_string(per_page));
        res.set_header("X-Prev-Page", page > 1 ? std::to_string(page - 1) : "");
        // Judged by the page just built, not by a total: with 20 commits at 20 per page, page 1
        // announces page 2, which is then empty and announces none. Clients must accept such an
        // empty last page.
        res.set_header("X-Next-Page", arr.size() == size_t(per_page) ? std::to_string(page + 1) : "");
        send(res, 200, arr);
    }

    // Validates the whole request before committing anything: caller, body, branch, then each
    // action in turn. Only when all actions have passed does the loop at the end call
    // commit_locked.
    void create_commit(const httplib::Request& req, httplib::Response& res, Repo& r, const Caller& caller, int level) {
        if (!caller.valid) return message(res, 401, "401 Unauthorized");
        if (level < kDeveloper || !caller.write) return message(res, 403, "403 Forbidden");
        json body;
        try {
            body = json::parse(req.body);
        } catch (...) {
            return send(res, 400, json{{"error", "branch is missing, commit_message is missing, actions is missing"}});
        }
        std::string branch = body.value("branch", "");
        std::string msg = body.value("commit_message", "");
        if (branch.empty() || msg.empty() || !body.contains("actions") || !body["actions"].is_array())
            return send(res, 400, json{{"error", "branch is missing, commit_message is missing, actions is missing"}});
        // A protected default branch raises the bar from kDeveloper to kMaintainer; other branches
        // stay open to developers.
        if (branch == r.default_branch && r.protect_default && level < kMaintainer)
            return message(res, 403, "403 Forbidden - You are not allowed to push into this branch");
        // An empty project has no branches yet, so its first commit may name any. After that the
        // branch must exist already, and this route does not create new ones.
        if (!r.commits.empty() && !r.branches.count(branch))
            return message(res, 400, "You can only create or edit files when you are on a branch");
        auto& files = r.branches[branch];
        // A missing content means deletion. It has to differ from an empty string, which stands
        // for a file of zero length.
        struct Change {
            std::string path;
            std::optional<std::string> content;
        };
        // Changes are collected first, so that a bad third action does not leave the first two
        // committed.
        std::vector<Change> changes;
        for (const auto& a : body["actions"]) {
            std::string action = a.value("action", "");
            std::string path = a.value("file_path", "");
            std::string content = a.value("content", "");
            // The encoding is chosen per action and defaults to text. Base64 is decoded here, so
            // Change holds the real bytes, and a decoding error refuses the whole request.
            if (a.value("encoding", std::string("text")) == "base64") {
                auto d = base64_decode_strict(content);
                if (!d) return message(res, 400, "Invalid base64");
                content = *d;
            }
            auto existing = files.find(path);
            if (action == "create") {
                if (existing != files.end()) return message(res, 400, "A file with this name already exists");
            } else if (action == "update") {
                if (existing == files.end()) return message(res, 400, "A file with this name doesn't exist");
                // An optional guard against lost updates: if the client names the commit it last
                // saw for this file and another has changed it since, the update is refused.
                // Without last_commit_id, the update goes through unchecked.
                if (a.contains("last_commit_id") && a["last_commit_id"].is_string() &&
                    a["last_commit_id"].get<std::string>() != existing->second.last_commit)
                    return message(res, 400, "You are attempting to update a file that has changed since you started editing it.");
            } else if (action == "delete") {
                if (existing == files.end()) return message(res, 400, "A file with this name doesn't exist");
                changes.push_back(Change{path, std::nullopt});
                continue;
            } else {
                return send(res, 400, json{{"error", "actions[0][action] does not have a valid value"}});
            }
            changes.push_back(Change{path, content});
        }
        std::string sha;
        // Each change is handed to commit_locked separately, so three actions make three calls
        // with the same message. sha keeps the last result, and that commit is the one described
        // in the answer.
        for (const auto& ch : changes) sha = commit_locked(r, branch, ch.path, ch.content, msg, caller.user);
        const Commit* c = find_commit(r, sha);
        send(res, 201, c ? commit_json(r, *c) : json::object());
    }

    void list_packages(httplib::Response& res, const Repo& r, const QueryFn& q) {
        int page, per_page;
        paging(q, page, per_page);
        std::string name = lower(q("package_name", ""));
        std::vector<const Package*> list;
        // packages_ is one flat list for all projects, and scope, holding "owner/name", ties an
        // entry to its project. package_name matches as a part of the name in any case, so "tool"
        // finds "My-Tools"; an empty filter matches everything.
        for (const auto& p : packages_)
            if (lower(p.scope) == lower(r.owner + "/" + r.name) && lower(p.name).find(name) != std::string::npos) list.push_back(&p);
        json arr = json::array();
        for (size_t i = size_t(page - 1) * per_page; i < list.size() && i < size_t(page) * per_page; ++i) {
            const Package& p = *list[i];
            arr.push_back(json{{"id", p.id},
                               {"name", p.name},
                               {"version", p.version},
                               {"package_type", "generic"},
                               {"status", "default"},
                               {"_links", {{"web_path", "/" + r.owner + "/" + r.name + "/-/packages/" + std::to_string(p.id)}}},
                               {"created_at", p.created_at},
                               {"last_downloaded_at", nullptr},
                               {"tags", json::array()}});
        }
        page_headers(res, page, per_page, list.size(), true);
        send(res, 200, arr);
    }

    void list_package_files(httplib::Response& res, const Repo& r, const std::string& id, const QueryFn& q) {
        int page, per_page;
        paging(q, page, per_page);
        for (const auto& p : packages_)
            if (std::to_string(p.id) == id && lower(p.scope) == lower(r.owner + "/" + r.name)) {
                json arr = json::array();
                for (size_t i = size_t(page - 1) * per_page; i < p.files.size() && i < size_t(page) * per_page; ++i) {
                    const auto& f = p.files[i];
                    arr.push_back(json{{"id", f.id}, {"package_id", p.id}, {"created_at", f.created_at}, {"file_name", f.name},
                                       {"size", f.size()}, {"file_md5", nullptr}, {"file_sha1", f.sha1()},
                                       {"file_sha256", f.sha256()}, {"pipelines", json::array()}});
                }
                page_headers(res, page, per_page, p.files.size(), true);
                return send(res, 200, arr);
            }
        not_found(res, "404 Package Not Found");
    }

    // DELETE /projects/:id/packages/:package_id/package_files/:package_file_id:
    // 204, and a package left without files is gone with its last file.
    void delete_package_file(httplib::Response& res, const Repo& r, const Caller& caller, int level,
                             const std::string& package_id, const std::string& file_id) {
        if (!caller.valid) return message(res, 401, "401 Unauthorized");
        if (level < kMaintainer || !caller.write) return message(res, 403, "403 Forbidden");
        // The scope is compared as well as the id, so a package of another project cannot be
        // reached through this one. An unknown package and an unknown file end in the same 404.
        for (auto p = packages_.begin(); p != packages_.end(); ++p) {
            if (std::to_string(p->id) != package_id || lower(p->scope) != lower(r.owner + "/" + r.name)) continue;
            auto f = std::find_if(p->files.begin(), p->files.end(),
                                  [&](const PackageFile& pf) { return std::to_string(pf.id) == file_id; });
            if (f == p->files.end()) break;
            p->files.erase(f);
            // Erasing the package invalidates p and may move the others, so nothing may use p or
            // continue the loop after this; the function returns at once.
            if (p->files.empty()) packages_.erase(p);
            res.status = 204;
            return;
        }
        not_found(res, "404 Not found");
    }

    static bool valid_version(const std::string& v) {
        // \A(\.?[\w\+-]+\.?)+\z
        if (v.empty()) return false;
        // Letters, digits and "_+-." are allowed, so "1.2.0-rc+1" passes this loop and "1/2" does
        // not. The unsigned char matters: isalnum is undefined for negative values, which bytes
        // above 127 could give as plain char.
        for (unsigned char c : v)
            if (!(std::isalnum(c) || c == '_' || c == '+' || c == '-' || c == '.')) return false;
        return v.find("..") == std::string::npos || v.find("...") == std::string::npos;
    }

    void generic_file(const httplib::Request& req, httplib::Response& res, Repo& r, const Caller& caller, int level,
                      const std::string& name, const std::string& version, const std::string& file) {
        std::string scope = r.owner + "/" + r.name;
        if (req.method == "GET") {
            if (r.private_repo && level < kReporter) return message(res, 403, "403 Forbidden");
            // Searches backwards through packages and their files, so after several uploads under
            // one name the latest is served. The older copies remain stored and still appear in
            // list_package_files.
            for (auto p = packages_.rbegin(); p != packages_.rend(); ++p)
                if (lower(p->scope) == lower(scope) && p->name == name && p->version == version)
                    for (auto f = p->files.rbegin(); f != p->files.rend(); ++f)
                        if (f->name == file) {
                            return serve_bytes(req, res, f->bytes());
                        }
            return not_found(res, "404 Package Not Found");
        }
        if (req.method != "PUT") {
            res.status = 405;
            return send(res, 405, json{{"error", "405 Method Not Allowed"}});
        }
        if (!caller.valid) return message(res, 401, "401 Unauthorized");
        if (level < kDeveloper || !caller.write) return message(res, 403, "403 Forbidden");
        if (!valid_version(version)) return send(res, 400, json{{"error", "version is invalid"}});
        Package& p = package_locked(scope, name, version);
        // File names are compared exactly, including case. Unless reject_duplicates_ is set, a
        // repeated upload is not an error and adds a second file with its own id beside the first.
        bool exists = std::any_of(p.files.begin(), p.files.end(), [&](const PackageFile& f) { return f.name == file; });
        if (exists && reject_duplicates_) return message(res, 400, "400 Bad request - Duplicate package is not allowed");
        p.files.push_back(PackageFile{next_id_++, file, req.body, now_text(true)});
        send(res, 201, json{{"message", "201 Created"}});
    }
};

}  // namespace

// FakeGitlab sits in an unnamed namespace, so other sources can create one only through this
// function. The caller owns the result; the base destructor is virtual, so releasing it through
// FakeForge also runs the stop() in ~FakeGitlab.
std::unique_ptr<FakeForge> make_fake_gitlab() { return std::make_unique<FakeGitlab>(); }

}  // namespace vorda::fakes
