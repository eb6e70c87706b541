// The account behind a token, the owners it may publish under, a
// repository's record and rights, and the creation of modpack repositories
// with their topic.
#include <algorithm>

#include "lib/applog.hpp"
#include "lib/i18n.hpp"
#include "remote/remote.hpp"
#include "remote/internal.hpp"
#include "lib/text.hpp"

namespace vorda {

using namespace forge_detail;

namespace {

// Used in the messages that refuse a name, as an example of one that check_repo_name accepts.
constexpr const char* kSampleRepoName = "my-modpack";

// Fails before the caller sends its own request. An error of the token provider is passed on as it
// is, and only a missing token becomes kLoginRequired, so the two cases stay apart for the user.
Status require_token(const ForgeClient& c) {
    auto auth = authorization_header(c);
    if (!auth.ok()) return std::move(auth).error();
    if (!auth.value()) return Error(kLoginRequired);
    return {};
}

// Parses a body as a record with the given reader; a failure is
// "Unexpected response from the server" over the reader's error.
template <typename T, typename F>
Result<T> read_answer(const HttpResponse& r, F&& read) {
    // answer_text gives empty text for a body that was too large or is not UTF-8, so such an
    // answer goes through the same parse step as any other and needs no check of its own.
    auto doc = parse_body(answer_text(r));
    if (!doc.ok()) return unexpected(std::move(doc).error());
    Result<T> v = read(doc.value());
    if (!v.ok()) return unexpected(std::move(v).error());
    return v;
}

Result<std::optional<std::vector<std::string>>> opt_topics(const ObjectReader& r) { return r.opt_string_list("topics"); }

// Three outcomes: a missing key gives none, an object gives its reader, and a value that cannot be
// opened as an object is an error. Callers can therefore treat none as "the server did not say"
// without hiding a malformed answer.
Result<std::optional<ObjectReader>> opt_object(const ObjectReader& r, std::string_view key) {
    const JsonValue* v = r.get(key);
    if (!v) return std::optional<ObjectReader>();
    auto o = ObjectReader::open(*v);
    if (!o.ok()) return std::move(o).error();
    return std::optional<ObjectReader>(std::move(o).value());
}

// GitLab's access level: an unsigned number 0 to 255.
Result<std::optional<uint8_t>> gl_access(const ObjectReader& perms, std::string_view key) {
    // None and 0 mean different things here. None says that there is no such access object, so
    // check_repo_access may look at the next one; an object without "access_level" gives 0, which
    // counts as an answer.
    auto access = opt_object(perms, key);
    if (!access.ok()) return std::move(access).error();
    if (!access.value()) return std::optional<uint8_t>();
    const JsonValue* level = access.value()->get("access_level");
    if (!level) return std::optional<uint8_t>(0);
    // The kind is checked before uint_value is read, and the range before the cast below, which
    // would otherwise wrap 256 to 0. A number out of range, such as 300, is reported as an invalid
    // value, anything that is no integer as a wrong type.
    if (level->kind != JsonValue::Kind::UInt || level->uint_value > 255) {
        if (level->kind == JsonValue::Kind::UInt || level->kind == JsonValue::Kind::Int)
            return json_error_at(fmt::format("invalid value: {}, expected u8", level->describe()), *level);
        return json_invalid_type(*level, "u8");
    }
    return std::optional<uint8_t>(static_cast<uint8_t>(level->uint_value));
}

}  // namespace

// ---- Account and repository access ------------------------------------------

Result<std::string> fetch_current_user(const ForgeClient& c) {
    // Without a token there is no account to ask about, so the call ends with the login error
    // instead of sending a request.
    VORDA_TRY(require_token(c));
    auto r = http_get(c, c.server() + (c.is_gitlab() ? "/api/v4/user" : "/api/v1/user"));
    if (!r.ok()) return std::move(r).error();
    if (r->status != 200) return forge_api_error("Fetching user", *r);
    return read_answer<std::string>(*r, [](const JsonValue& v) -> Result<std::string> {
        auto o = ObjectReader::open(v);
        if (!o.ok()) return std::move(o).error();
        auto login = text_or(*o, "login");
        if (!login.ok()) return std::move(login).error();
        auto username = text_or(*o, "username");
        if (!username.ok()) return std::move(username).error();
        // "login" wins and "username" stands in when it is empty, which is the case for GitLab,
        // whose user record has only the latter. When both are empty the result is an empty name,
        // not an error.
        return login.value().empty() ? std::move(username).value() : std::move(login).value();
    });
}

// Collects the organizations or groups page by page, then sorts them without regard to case. One
// failed page fails the whole call, so a caller does not get a partial list after an error. The
// user's own account is not added here; fetch_current_user gives that name.
Result<std::vector<std::string>> list_owner_namespaces(const ForgeClient& c) {
    VORDA_TRY(require_token(c));
    std::vector<std::string> names;
    // The bound ends the loop even if a server keeps sending full pages: at most 40 pages of 50,
    // so 2000 entries. Reaching it is no error; what was collected so far is returned.
    for (int page = 1; page <= 40; ++page) {
        std::string url = c.is_gitlab()
                              ? fmt::format("{}/api/v4/groups?min_access_level=30&page={}&per_page={}", c.server(), page, 50)
                              : fmt::format("{}/api/v1/user/orgs?page={}&limit={}", c.server(), page, 50);
        auto r = http_get(c, url);
        if (!r.ok()) return std::move(r).error();
        if (r->status != 200) return forge_api_error(c.is_gitlab() ? "Fetching groups" : "Fetching organizations", *r);
        bool gitlab = c.is_gitlab();
        auto items = read_answer<std::vector<std::string>>(*r, [gitlab](const JsonValue& v) -> Result<std::vector<std::string>> {
            if (!v.is_array()) return json_invalid_type(v, "a sequence");
            std::vector<std::string> out;
            for (const auto& item : v.items) {
                auto o = ObjectReader::open(item);
                if (!o.ok()) return std::move(o).error();
                std::string name;
                if (gitlab) {
                    auto path = text_or(*o, "path");
                    if (!path.ok()) return std::move(path).error();
                    name = std::move(path).value();
                } else {
                    auto username = text_or(*o, "username");
                    if (!username.ok()) return std::move(username).error();
                    auto n = text_or(*o, "name");
                    if (!n.ok()) return std::move(n).error();
                    // An organization is listed by its "username", with "name" as the fallback
                    // when that is empty.
                    name = username.value().empty() ? std::move(n).value() : std::move(username).value();
                }
                out.push_back(std::move(name));  // empty ones still count for the page size
            }
            return out;
        });
        if (!items.ok()) return std::move(items).error();
        for (auto& n : items.value())
            if (!n.empty()) names.push_back(std::move(n));
        // A page with fewer than 50 entries is the last one: 120 entries come as 50, 50 and 20,
        // and the third page ends the loop. Exactly 100 entries cost a third, empty page. Moving
        // the names out above left the list's length as it was, so the count still holds.
        if (items->size() < 50) break;
    }
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // std::move(n) is only a cast; the string is moved when the pair is built, after the
    // lower-case key was made from it. The key serves the sorting alone, and the original spelling
    // is what gets returned.
    for (auto& n : names) keyed.emplace_back(to_lower_unicode(n), std::move(n));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    // Compares the spelling, not the key, with the last name kept: a name that directly follows an
    // identical one is dropped, while "Team" and "team" both stay.
    for (auto& [k, n] : keyed)
        if (out.empty() || out.back() != n) out.push_back(std::move(n));
    return out;
}

// Reads the repository's record and turns it into one RepoInfo for both kinds of forge. Rights are
// filled in only for a client with credentials; otherwise can_write stays Unknown and is_admin
// false.
Result<RepoInfo> check_repo_access(const ForgeClient& c) {
    auto r = http_get(c, c.is_gitlab() ? gitlab_project_url(c) : forgejo_repo_url(c));
    if (!r.ok()) return std::move(r).error();
    // Tells whether the client was set up with credentials, not whether a token was sent: a
    // provider counts even when it has no token to give. The flag picks the error texts below and
    // decides whether the reported permissions are used.
    bool with_token = c.auth.has_token();
    // Without credentials a refusal and a 404 get the same message, because an anonymous caller
    // cannot tell a private repository from a missing one. With credentials the server's own
    // answer is more useful, so it is kept.
    if (r->status == 401 || r->status == 403) {
        if (!with_token) return Error(kModpackPrivate);
        return forge_api_error("The modpack repo is not accessible", *r);
    }
    if (r->status == 404) {
        if (!with_token) return Error(kModpackPrivate);
        return format_error("No such repo, or you have no access: {}/{}", c.remote.owner, c.remote.repo);
    }
    if (r->status != 200) return forge_api_error("The modpack repo is not accessible", *r);

    if (!c.is_gitlab()) {
        return read_answer<RepoInfo>(*r, [with_token](const JsonValue& v) -> Result<RepoInfo> {
            RepoInfo info;
            auto o = ObjectReader::open(v);
            if (!o.ok()) return std::move(o).error();
            // "name" and the owner's "login" are required, so a record without them is an
            // unexpected response. The other fields read here may be missing and then keep an
            // empty or default value.
            VORDA_TRY_ASSIGN(info.name, o->req_string("name"));
            VORDA_TRY_ASSIGN(const JsonValue* owner_v, o->req("owner"));
            auto owner = ObjectReader::open(*owner_v);
            if (!owner.ok()) return std::move(owner).error();
            VORDA_TRY_ASSIGN(info.owner, owner->req_string("login"));
            VORDA_TRY_ASSIGN(info.owner_visibility, text_or(*owner, "visibility"));
            VORDA_TRY_ASSIGN(info.description, text_or(*o, "description"));
            VORDA_TRY_ASSIGN(auto topics, opt_topics(*o));
            if (topics) info.topics = std::move(*topics);
            VORDA_TRY_ASSIGN(auto priv, o->opt_bool("private"));
            info.private_repo = priv.value_or(false);
            VORDA_TRY_ASSIGN(auto perms, opt_object(*o, "permissions"));
            if (perms) {
                VORDA_TRY_ASSIGN(auto admin, perms->opt_bool("admin"));
                VORDA_TRY_ASSIGN(auto push, perms->opt_bool("push"));
                // A record without "permissions" leaves can_write at Unknown, while one that has
                // them but no "push" gives No. Callers must not read Unknown as a refusal.
                if (with_token) {
                    info.can_write = push.value_or(false) ? Tristate::Yes : Tristate::No;
                    info.is_admin = admin.value_or(false);
                }
            }
            return info;
        });
    }
    return read_answer<RepoInfo>(*r, [with_token](const JsonValue& v) -> Result<RepoInfo> {
        RepoInfo info;
        auto o = ObjectReader::open(v);
        if (!o.ok()) return std::move(o).error();
        VORDA_TRY_ASSIGN(info.name, text_or(*o, "path"));
        VORDA_TRY_ASSIGN(auto ns, opt_object(*o, "namespace"));
        VORDA_TRY_ASSIGN(auto owner, opt_object(*o, "owner"));
        std::string ns_path, username;
        if (ns) {
            VORDA_TRY_ASSIGN(ns_path, text_or(*ns, "path"));
        }
        if (owner) {
            VORDA_TRY_ASSIGN(username, text_or(*owner, "username"));
        }
        // The namespace comes first because a project in a group belongs to the group, not to a
        // person. The "owner" record is used when the namespace is missing or has an empty path;
        // with neither, the owner stays empty and the call still succeeds.
        if (ns && !ns_path.empty()) info.owner = ns_path;
        else if (owner) info.owner = username;
        VORDA_TRY_ASSIGN(info.description, text_or(*o, "description"));
        VORDA_TRY_ASSIGN(auto topics, opt_topics(*o));
        if (topics) info.topics = std::move(*topics);
        VORDA_TRY_ASSIGN(auto visibility, o->opt_string("visibility"));
        // Anything but "public" counts as private, so also "internal" and a missing visibility.
        // The Forgejo/Gitea branch goes the other way and takes a missing "private" as public.
        info.private_repo = !(visibility && *visibility == "public");
        VORDA_TRY_ASSIGN(auto perms, opt_object(*o, "permissions"));
        if (perms) {
            VORDA_TRY_ASSIGN(auto project, gl_access(*perms, "project_access"));
            VORDA_TRY_ASSIGN(auto group, gl_access(*perms, "group_access"));
            if (with_token) {
                uint8_t level = project ? *project : group ? *group : 0;
                // A level of 30 is enough to write and 40 also makes an admin: 30 gives Yes and
                // false, 40 gives Yes and true, 20 gives No and false. list_owner_namespaces asks
                // for groups from the same level of 30 upwards.
                info.can_write = level >= 30 ? Tristate::Yes : Tristate::No;
                info.is_admin = level >= 40;
            }
        }
        return info;
    });
}

// ---- Repository creation and topic -----------------------------------------

std::string repo_name_from_pack_name(std::string_view pack_name) {
    // Builds a name that check_repo_name accepts from any text. "Őszi Csomag! v2" becomes
    // "oszi-csomag-v2": letters are lowered, the listed accented vowels lose their accents, and "!
    // " collapses to a single dash.
    std::string_view in = trim_unicode(pack_name);
    std::string out;
    size_t i = 0;
    // Adds no dash at the start or after another dash, so a run of unusable characters leaves one
    // dash at most. A "-" in the input also comes through here and is collapsed the same way.
    auto dash = [&] {
        if (!out.empty() && out.back() != '-') out.push_back('-');
    };
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            if ((c >= 'A' && c <= 'Z')) out.push_back(static_cast<char>(c - 'A' + 'a'));
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.') out.push_back(static_cast<char>(c));
            else dash();
            ++i;
            continue;
        }
        // The lead byte gives the length of the UTF-8 character, so a character that is not in the
        // table becomes one dash as a whole. A stray or cut-off byte counts as one, which keeps
        // substr within the text and makes the loop advance on broken input too.
        size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (i + len > in.size()) len = 1;
        std::string_view ch = in.substr(i, len);
        i += len;
        // Matches whole precomposed characters. A letter followed by a separate combining accent
        // is not found here: the plain letter was already copied and the accent turns into a dash.
        static const std::pair<const char*, char> kVowels[] = {
            {"Á", 'a'}, {"á", 'a'}, {"É", 'e'}, {"é", 'e'}, {"Í", 'i'}, {"í", 'i'}, {"Ó", 'o'}, {"ó", 'o'},
            {"Ö", 'o'}, {"ö", 'o'}, {"Ő", 'o'}, {"ő", 'o'}, {"Ú", 'u'}, {"ú", 'u'}, {"Ü", 'u'}, {"ü", 'u'},
            {"Ű", 'u'}, {"ű", 'u'}};
        bool mapped = false;
        for (const auto& [from, to] : kVowels)
            if (ch == from) {
                out.push_back(to);
                mapped = true;
                break;
            }
        if (!mapped) dash();
    }
    // Strips dashes and dots from both ends, which also rules out the reserved names ".", ".." and
    // "-". Underscores stay.
    size_t b = 0, e = out.size();
    while (b < e && (out[b] == '-' || out[b] == '.')) ++b;
    while (e > b && (out[e - 1] == '-' || out[e - 1] == '.')) --e;
    out = out.substr(b, e - b);
    // Everything in the name is ASCII by now, so the cut at 100 bytes cannot split a character.
    if (out.size() > 100) out.resize(100);
    if (out.size() >= 4) {
        // Runs after the cut, since cutting can itself leave one of these endings. The last dot is
        // the suffix's own, so "pack.wiki" becomes "pack-wiki". The name is already in lower case
        // and needs no folding. Keep the list in step with the one in check_repo_name.
        for (const char* suffix : {".git", ".rss", ".wiki", ".atom"}) {
            std::string_view s = suffix;
            if (out.size() >= s.size() && std::string_view(out).substr(out.size() - s.size()) == s) {
                out[out.rfind('.')] = '-';
                break;
            }
        }
    }
    // Reached when nothing usable was left, for example from "!!!" or an empty pack name.
    if (out.empty()) out = "modpack";
    return out;
}

Status check_repo_name(std::string_view name) {
    // The length is counted in bytes, which equals characters for each name that passes, as a
    // non-ASCII byte fails the loop below. Upper case is allowed here, although
    // repo_name_from_pack_name does not produce it.
    bool ok = !name.empty() && name.size() <= 100;
    for (char ch : name)
        ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '_' || ch == '.');
    if (!ok)
        return format_error(
            "Invalid repo name: \"{}\". Only ASCII letters, digits, dashes, underscores and dots are allowed (e.g. {}).",
            name, kSampleRepoName);
    // Folded first, so that "Pack.GIT" is refused like "pack.git".
    std::string l = ascii_lower(name);
    bool reserved = l == "." || l == "-" || l == "..";
    for (const char* suffix : {".git", ".wiki", ".rss", ".atom"}) {
        std::string_view s = suffix;
        reserved = reserved || (l.size() >= s.size() && std::string_view(l).substr(l.size() - s.size()) == s);
    }
    if (reserved)
        return format_error("Forgejo does not allow this repo name: \"{}\" (reserved name or suffix: .git, .wiki, .rss, .atom).", name);
    return {};
}

namespace {

// Whether the repository of `c` is there for its login: true on 200, false
// on 404, the forge's error otherwise.
Result<bool> repo_exists(const ForgeClient& c) {
    auto r = http_get(c, c.is_gitlab() ? gitlab_project_url(c) : forgejo_repo_url(c));
    if (!r.ok()) return std::move(r).error();
    if (r->status == 200) return true;
    if (r->status == 404) return false;
    return forge_api_error("Reading the repo", *r);
}

// The texts are matched to their cases by position: first what was being written, then no answer
// in time with the repository absent or unreadable, then a failed request with the same two cases.
// Swapping two of them would tell the user the wrong outcome. "{n}" is still a placeholder here.
WriteReadBackTexts creation_read_back_texts() {
    return WriteReadBackTexts{
        "the creation of the repo",
        tr_owned("The server did not answer the creation of the repo in {n} s, and it does not hold the repo (yet). If "
                 "it appears later, link it with \"Existing repo\"."),
        tr_owned("The server did not answer the creation of the repo in {n} s, and whether it was made could not be "
                 "read back"),
        tr_owned("The creation of the repo failed, and the server does not hold the repo (yet). If it appears later, "
                 "link it with \"Existing repo\"."),
        tr_owned("The creation of the repo failed, and whether it was made could not be read back"),
    };
}

// A write of the topic whose answer did not say whether it was done is
// settled by the topics the server holds; its failure is only logged, so
// the failure stays as it is.
Result<HttpResponse> settled_topic_write(const ForgeClient& c, HttpRequest req, std::string_view context,
                                         const std::function<Result<bool>()>& has_topic) {
    // The unsettled case must be looked at before the answer. When has_topic confirms the write, a
    // made-up 200 is returned, so that callers need just one test for success.
    SentWrite sent = send_write(c, std::move(req), context);
    if (sent.unsettled) {
        VORDA_TRY(settle_write(c, std::move(*sent.unsettled), has_topic, WriteReadBackTexts{"the topic", {}, {}, {}, {}}));
        HttpResponse done;
        done.status = 200;
        return done;
    }
    if (!sent.answer.ok()) {
        // A cancellation is passed on unchanged so that callers can still recognise it; other
        // failures are wrapped with the server they concern.
        if (sent.answer.error().is_cancelled()) return std::move(sent.answer).error();
        return context_no_answer(std::move(sent.answer).error(), c.remote.server);
    }
    return std::move(sent.answer);
}

// The topics of the client's repository.
Result<std::vector<std::string>> read_topics(const ForgeClient& c) {
    // The "/topics" suffix belongs to the Forgejo/Gitea branch alone, as + binds tighter than ?:.
    // GitLab has the topics in the project record itself. Both answers are objects with a "topics"
    // list, so one reader serves both, and a missing list reads as empty.
    auto r = http_get(c, c.is_gitlab() ? gitlab_project_url(c) : forgejo_repo_url(c) + "/topics");
    if (!r.ok()) return std::move(r).error();
    if (r->status != 200) return forge_api_error("Reading the project", *r);
    return read_answer<std::vector<std::string>>(*r, [](const JsonValue& v) -> Result<std::vector<std::string>> {
        auto o = ObjectReader::open(v);
        if (!o.ok()) return std::move(o).error();
        auto t = o->opt_string_list("topics");
        if (!t.ok()) return std::move(t).error();
        return t.value().value_or(std::vector<std::string>{});
    });
}

Result<bool> holds_pack_topic(const ForgeClient& c) {
    // A failed read is returned as an error and not as false, so "could not be read" is not
    // mistaken for "the topic is not there".
    VORDA_TRY_ASSIGN(auto topics, read_topics(c));
    return std::find(topics.begin(), topics.end(), kPackTopic) != topics.end();
}

}  // namespace

Status add_pack_topic(const ForgeClient& c) {
    auto auth = authorization_header(c);
    if (!auth.ok()) return std::move(auth).error();
    if (!auth.value()) return Error(kLoginRequired);
    // This address adds a single topic and leaves the repository's others alone, so unlike the
    // GitLab form it needs no read beforehand.
    HttpRequest req = make_request(c, "PUT", fmt::format("{}/topics/{}", forgejo_repo_url(c), kPackTopic));
    req.headers.emplace_back("Authorization", *auth.value());
    auto r = settled_topic_write(c, std::move(req), "Setting topic", [&] { return holds_pack_topic(c); });
    if (!r.ok()) return std::move(r).error();
    if (r->status >= 200 && r->status <= 299) return {};
    // A 401 to a write renews the login but does not send the write again here. If the renewal
    // step has an error to report, that one is returned, otherwise the server's answer is.
    if (is_renewable_401(c, *r))
        if (auto e = renewal_after_write_401(c)) return std::move(*e);
    return forge_api_error("Setting topic", *r);
}

Status set_gitlab_pack_topic(const ForgeClient& c) {
    auto auth = authorization_header(c);
    if (!auth.ok()) return std::move(auth).error();
    if (!auth.value()) return Error(kLoginRequired);
    // GitLab replaces the whole list with the one it is sent, so the present topics are read first
    // and sent back with the new one at the end: two topics become three. If the read fails
    // nothing is written, because a list with the pack topic alone would erase the others.
    VORDA_TRY_ASSIGN(std::vector<std::string> list, read_topics(c));
    if (std::find(list.begin(), list.end(), kPackTopic) != list.end()) return {};
    JsonValue arr = JsonValue::make_array();
    for (auto& t : list) arr.items.push_back(JsonValue::make_string(std::move(t)));
    arr.items.push_back(JsonValue::make_string(kPackTopic));
    JsonValue body = JsonValue::make_object();
    body.set("topics", std::move(arr));
    HttpRequest req = make_request(c, "PUT", gitlab_project_url(c));
    req.headers.emplace_back("Authorization", *auth.value());
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = compact_sorted(body);
    auto put = settled_topic_write(c, std::move(req), "Setting topics", [&] { return holds_pack_topic(c); });
    if (!put.ok()) return std::move(put).error();
    if (put->status >= 200 && put->status <= 299) return {};
    if (is_renewable_401(c, *put))
        if (auto e = renewal_after_write_401(c)) return std::move(*e);
    return forge_api_error("Setting topics", *put);
}

Status set_pack_topic(const ForgeClient& c) { return c.is_gitlab() ? set_gitlab_pack_topic(c) : add_pack_topic(c); }

// The order matters: the name and owner are checked before anything is sent, then come the token,
// the login, the check that the name is free, the creation and last the topic. An early return
// before the creation leaves the server unchanged.
Status create_pack_repo(const ForgeClient& c, std::string_view owner_in, std::string_view name_in, std::string_view description) {
    std::string owner = trimmed(owner_in), name = trimmed(name_in);
    VORDA_TRY(check_repo_name(name));
    if (owner.empty()) return Error("Choose who owns the modpack (user or organization)");
    auto auth = authorization_header(c);
    if (!auth.ok()) return std::move(auth).error();
    if (!auth.value()) return Error(kLoginRequired);
    VORDA_TRY_ASSIGN(std::string login, fetch_current_user(c));
    // Compared without regard to ASCII case, so "Anna" matches the login "anna". The result picks
    // the user or organization address on Forgejo/Gitea, and on GitLab whether a group has to be
    // looked up.
    bool own = ascii_lower(owner) == ascii_lower(login);
    std::string desc = trimmed(description);
    auto taken = [&] {
        return format_error("A repo with this name already exists: {}/{}. Use the \"Existing repo\" option or choose another name.",
                            owner, name);
    };
    // The name must be free before the creation is sent: a creation whose
    // answer does not come is settled by reading the repository back, and
    // only a name that was free makes what is there the new repository.
    ForgeClient target = with_repo(c, owner, name);
    // A lookup that fails also ends the call here, since without a clear "free" a later read-back
    // would prove nothing.
    VORDA_TRY_ASSIGN(bool existed, repo_exists(target));
    if (existed) return taken();
    // The answer, or none when the server's repository settled an answer
    // that did not say whether it was made (and it was).
    auto create = [&](const std::string& url, const JsonValue& body) -> Result<std::optional<HttpResponse>> {
        HttpRequest req = make_request(c, "POST", url);
        req.headers.emplace_back("Authorization", *auth.value());
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = compact_sorted(body);
        // The request goes out through `c`, while the read-back uses `target`, which points at the
        // new repository.
        SentWrite sent = send_write(c, std::move(req), "Creating repo");
        if (sent.unsettled) {
            VORDA_TRY(settle_write(c, std::move(*sent.unsettled), [&] { return repo_exists(target); },
                                   creation_read_back_texts()));
            return std::optional<HttpResponse>();
        }
        if (!sent.answer.ok()) {
            if (sent.answer.error().is_cancelled()) return std::move(sent.answer).error();
            return context_no_answer(std::move(sent.answer).error(), c.remote.server);
        }
        return std::optional<HttpResponse>(std::move(sent.answer).value());
    };

    if (!c.is_gitlab()) {
        JsonValue body = JsonValue::make_object();
        // Makes a first commit, so that the repository starts with the configured branch instead
        // of empty.
        body.set("auto_init", JsonValue::make_bool(true));
        body.set("default_branch", JsonValue::make_string(c.remote.branch));
        body.set("description", JsonValue::make_string(desc));
        body.set("name", JsonValue::make_string(name));
        body.set("private", JsonValue::make_bool(false));
        // The owner was only trimmed, not checked like the name, so it is encoded before it goes
        // into the path.
        std::string url = own ? fmt::format("{}/api/v1/user/repos", c.server())
                              : fmt::format("{}/api/v1/orgs/{}/repos", c.server(), percent_encode_component(owner));
        VORDA_TRY_ASSIGN(auto r, create(url, body));
        // Has to come first: the branches after it dereference r, which is empty when the
        // read-back settled the creation.
        if (!r) {
            // made, as the server's repository shows
        } else if (r->status == 403) {
            return forge_api_error(fmt::format("You are not allowed to create a repo here: {}", owner), *r);
        } else if (r->status == 404) {
            return format_error("No such user or organization: {}", owner);
        } else if (r->status == 409) {
            // Still possible after the check above, for example when someone took the name in
            // between.
            return taken();
        } else if (r->status == 422) {
            // The server's own words go to the log, and the caller gets a text that asks for
            // another name.
            log_line(forge_api_error("Creating repo", *r).full());
            return format_error("The server rejects this repo name: \"{}\". Choose another one (e.g. {}).", name, kSampleRepoName);
        } else if (r->status != 200 && r->status != 201) {
            if (is_renewable_401(c, *r))
                if (auto e = renewal_after_write_401(c)) return std::move(*e);
            return forge_api_error("Creating repo", *r);
        }
    } else {
        std::optional<uint64_t> namespace_id;
        // GitLab wants the group as a numeric id, so it is looked up by its path first. For the
        // user's own account "namespace_id" is left out, and GitLab then puts the project under
        // the token's user.
        if (!own) {
            auto g = http_get(c, fmt::format("{}/api/v4/groups/{}", c.server(), percent_encode_component(owner)));
            if (!g.ok()) return std::move(g).error();
            if (g->status == 404) return format_error("No such user or organization: {}", owner);
            if (g->status != 200) return forge_api_error("Looking up the group", *g);
            auto id = read_answer<uint64_t>(*g, [](const JsonValue& v) -> Result<uint64_t> {
                auto o = ObjectReader::open(v);
                if (!o.ok()) return std::move(o).error();
                auto id = o->opt_u64("id");
                if (!id.ok()) return std::move(id).error();
                return id.value().value_or(0);
            });
            if (!id.ok()) return std::move(id).error();
            namespace_id = id.value();
        }
        JsonValue body = JsonValue::make_object();
        body.set("description", JsonValue::make_string(desc));
        body.set("initialize_with_readme", JsonValue::make_bool(true));
        body.set("name", JsonValue::make_string(name));
        if (namespace_id) body.set("namespace_id", JsonValue::make_uint(*namespace_id));
        body.set("visibility", JsonValue::make_string("public"));
        VORDA_TRY_ASSIGN(auto r, create(fmt::format("{}/api/v4/projects", c.server()), body));
        // GitLab may report a taken name as a plain 400, so the text of the answer decides. A 400
        // for another reason falls through to the general error below.
        if (!r) {
            // made, as the server's repository shows
        } else if ((r->status == 400 || r->status == 409) && answer_text(*r).find("already been taken") != std::string::npos) {
            return taken();
        } else if (r->status == 403) {
            return forge_api_error(fmt::format("You are not allowed to create a repo here: {}", owner), *r);
        } else if (r->status != 200 && r->status != 201) {
            if (is_renewable_401(c, *r))
                if (auto e = renewal_after_write_401(c)) return std::move(*e);
            return forge_api_error("Creating repo", *r);
        }
    }

    // The repository exists by now, so a failed topic is only logged, even if the cause was a
    // cancellation. Returning an error would invite a second attempt, which would end at "already
    // exists". The topic can be set later with set_pack_topic.
    Status topic = set_pack_topic(target);
    if (!topic.ok())
        log_line(fmt::format("Failed to set the \"{}\" topic ({}/{}): {}", kPackTopic, owner, name, topic.error().full()));
    return {};
}

}  // namespace vorda
