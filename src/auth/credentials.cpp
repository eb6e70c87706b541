// Stored logins: credentials.json under the flock on auth.lock, the token
// provider and renewal hook of logged-in clients, server addresses, the token
// login and the legacy write-token migration.
#include "auth/credentials.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>

#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "auth/oauth.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/json.hpp"
#include "lib/localtime.hpp"
#include "lib/paths.hpp"
#include "lib/state_file.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

std::string trim(std::string_view s) { return std::string(trim_unicode(s)); }

bool blank(std::string_view s) { return trim_unicode(s).empty(); }

// These two spellings go into the file and must stay equal to the names read_credentials_record
// accepts, or a saved login could not be read back.
const char* kind_text(AuthKind k) { return k == AuthKind::OAuth ? "oauth" : "token"; }

// An enumeration as the JSON reader takes it: a plain string, or an object
// whose only key is the value's name.
template <typename E>
Result<E> read_enum(const JsonValue& v, const std::vector<std::pair<std::string_view, E>>& names) {
    // name_v points either at v itself or at the local key, which is made from the only member's
    // name and given v's line and column so that an error still points into the file. The member's
    // value is ignored: {"token": 1} reads the same as "token".
    const JsonValue* name_v = &v;
    JsonValue key;
    if (v.is_object() && v.members.size() == 1) {
        key = JsonValue::make_string(v.members[0].first);
        key.line = v.line;
        key.column = v.column;
        name_v = &key;
    } else if (!v.is_string()) {
        return json_invalid_type(v, "an enum");
    }
    for (const auto& [n, e] : names)
        if (name_v->string == n) return e;
    std::vector<std::string_view> allowed;
    for (const auto& [n, e] : names) allowed.push_back(n);
    return json_unknown_variant(*name_v, allowed);
}

// Any field that fails to read fails the whole record, and through read_credentials_text the whole
// file. An absent server_kind is accepted and stays unset; an absent kind is an error.
Result<Credentials> read_credentials_record(const JsonValue& v) {
    auto o = ObjectReader::open(v, "struct Credentials");
    if (!o.ok()) return std::move(o).error();
    Credentials c;
    VORDA_TRY_ASSIGN(c.server, o->req_string("server"));
    const JsonValue* kind = o->get("kind");
    if (!kind) return o->missing("kind");
    VORDA_TRY_ASSIGN(c.kind, read_enum<AuthKind>(*kind, {{"oauth", AuthKind::OAuth}, {"token", AuthKind::Token}}));
    VORDA_TRY_ASSIGN(c.access, o->req_string("access"));
    VORDA_TRY_ASSIGN(c.refresh, o->opt_string("refresh"));
    VORDA_TRY_ASSIGN(c.expires_at, o->opt_i64("expires_at"));
    VORDA_TRY_ASSIGN(c.client_id, o->opt_string("client_id"));
    if (const JsonValue* sk = o->get("server_kind")) {
        VORDA_TRY_ASSIGN(ServerKind k, read_enum<ServerKind>(*sk, {{"Forgejo", ServerKind::Forgejo}, {"GitLab", ServerKind::GitLab}}));
        c.server_kind = k;
    }
    VORDA_TRY_ASSIGN(c.login, o->req_string("login"));
    return c;
}

// Keys are taken as they stand in the file, while look-ups use normalize_server_address, so the
// writer must store normalized keys for a login to be found again.
Result<CredentialsMap> read_credentials_text(std::string_view text) {
    VORDA_TRY_ASSIGN(JsonValue doc, parse_json_document(text));
    auto o = ObjectReader::open(doc);
    if (!o.ok()) return std::move(o).error();
    CredentialsMap map;
    for (const auto& [key, value] : doc.members) {
        VORDA_TRY_ASSIGN(Credentials c, read_credentials_record(value));
        map[key] = std::move(c);
    }
    return map;
}

// Local time as eight digits, a dash and six digits: 15 characters and the terminator for a
// four-digit year, which leaves room in the 32 bytes.
std::string local_stamp() {
    std::time_t t = std::chrono::system_clock::to_time_t(wall_now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

}  // namespace

// ---- Store -----------------------------------------------------------------

TokenStore TokenStore::in_config_dir() { return TokenStore{config_dir() / "credentials.json"}; }

// The lock has a file of its own beside the store, so it does not depend on credentials.json,
// which may not exist yet or may be renamed away while the lock is held.
std::filesystem::path TokenStore::lock_path() const { return path.parent_path() / "auth.lock"; }

// The one form of an address used as a map key; reading, saving and removing must all go through
// it. White space goes first, so that in " host/ " the slash is at the end when the slashes are
// cut, giving "host".
std::string normalize_server_address(std::string_view server) { return trim_trailing_slashes(trim_unicode(server)); }

// A lifetime in seconds becomes an absolute Unix time that stops at the largest int64 instead of
// wrapping. With now at 1000, 3600 gives 4600, and anything above the maximum less 1000 gives the
// maximum.
int64_t expiry_from_now(uint64_t seconds) {
    int64_t now = now_unix_seconds();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The subtraction cannot overflow because now is not negative here, and comparing as unsigned
    // happens before the cast below could change the value of a huge count.
    if (now >= 0 && seconds > static_cast<uint64_t>(kMax - now)) return kMax;
    if (seconds > static_cast<uint64_t>(kMax)) return kMax;  // now is negative: still saturate
    int64_t s = static_cast<int64_t>(seconds);
    if (now < 0 && s > kMax + now) return kMax;
    return now + s;
}

// save_credentials and remove_credentials do not lock by themselves; a caller holds this lock
// across them, and across any read its decision rests on.
Result<AuthLock> lock_credentials_store(const TokenStore& store) { return lock_state_file(store.lock_path(), store.path); }

// A missing file and a blank one both mean "no logins" and give an empty map. Every other failure
// is an error, so callers can tell an empty store from one they could not read.
Result<CredentialsMap> parse_credentials_file(const std::filesystem::path& file) {
    // Opening the file first gives the plain errno, which separates a missing file from one that
    // may not be opened. The descriptor is only a test; read_file opens the file again.
    if (UniqueFd probe(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); !probe.valid()) {
        if (errno == ENOENT) return CredentialsMap{};
        return io_error("Cannot read: {}", file, errno);
    }
    auto text = read_file(file);
    if (!text.ok()) {
        // The file can disappear between the probe and this read, for instance when another
        // process sets it aside, so "not found" is handled a second time.
        if (text.error().io_kind() == IoKind::NotFound) return CredentialsMap{};
        return std::move(text).error();
    }
    if (!is_valid_utf8(text.value()))
        return Error::system("stream did not contain valid UTF-8", EILSEQ).context(fmt::format("Cannot read: {}", path_display(file)));
    if (blank(text.value())) return CredentialsMap{};
    auto map = read_credentials_text(text.value());
    if (!map.ok()) return std::move(map).error().context(fmt::format("Corrupt token file: {}", path_display(file)));
    return map;
}

namespace {

// The map; a damaged file is set aside (its new path in `aside`, the move
// logged) and gives an empty map.
Result<CredentialsMap> load_setting_aside(const TokenStore& store, std::optional<std::filesystem::path>& aside) {
    // Three outcomes: the parsed map, an empty map with `aside` set, or an error with the file
    // left in place. Callers must look at `aside`, since an empty map alone does not tell that
    // logins were lost from view.
    auto parsed = parse_credentials_file(store.path);
    if (parsed.ok()) return parsed;
    // Only a file that exists and reads as text is corrupt; an unreadable one stays.
    struct stat st {};
    // The parse error does not say which check failed, so existence, reading and UTF-8 are tested
    // again. If one of them fails, the first error is returned and nothing is moved.
    if (::stat(store.path.c_str(), &st) != 0) return parsed;
    auto text = read_file(store.path);
    if (!text.ok() || !is_valid_utf8(text.value())) return parsed;
    // Behind a link, the file it leads to is the damaged one: it is set aside
    // in its own folder and the link stays, for the next write to go there.
    auto damaged = link_chain_end(store.path);
    // If the link or the rename fails, the parse error is attached as context, so that the message
    // also tells why the file was to be moved.
    if (!damaged.ok()) return std::move(damaged).error().context(parsed.error().full());
    std::string name = damaged->filename().empty() ? std::string("credentials.json") : damaged->filename().string();
    // An earlier set-aside keeps its name ("-2", "-3", … within one second).
    auto moved = rename_to_free_name(*damaged, damaged->parent_path() / fmt::format("{}.broken-{}", name, local_stamp()));
    if (!moved.ok()) return std::move(moved).error().context(parsed.error().full());
    log_line(fmt::format("Corrupt token file moved aside: {}", path_display(*moved)));
    aside = std::move(moved).value();
    return CredentialsMap{};
}

}  // namespace

// Reading through here can rename a damaged file, unlike find_credentials, which only logs the
// problem. It is meant for callers that are about to write.
Result<CredentialsMap> load_credentials(const TokenStore& store) {
    std::optional<std::filesystem::path> aside;
    VORDA_TRY_ASSIGN(CredentialsMap map, load_setting_aside(store, aside));
    if (aside) queue_set_aside_notice(fmt::format("Corrupt token file moved aside: {}", path_display(*aside)));
    return map;
}

namespace {

// The counterpart of read_credentials_record: field names and value spellings must change in both
// together. A missing expiry is written as null, while a missing server_kind is left out
// altogether.
JsonValue credentials_value(const CredentialsMap& map) {
    JsonValue root = JsonValue::make_object();
    for (const auto& [key, c] : map) {
        JsonObjectBuilder b;
        b.add("server", c.server);
        b.add("kind", kind_text(c.kind));
        b.add("access", c.access);
        b.add_opt("refresh", c.refresh);
        b.add("expires_at", c.expires_at ? JsonValue::make_int(*c.expires_at) : JsonValue::make_null());
        b.add_opt("client_id", c.client_id);
        if (c.server_kind) b.add("server_kind", server_kind_name(*c.server_kind));
        b.add("login", c.login);
        root.members.emplace_back(key, std::move(b).build());
    }
    return root;
}

}  // namespace

std::string credentials_file_text(const CredentialsMap& map) { return write_json(credentials_value(map), true, false); }

// The full text is made before the file is touched, so a value that cannot be written as JSON
// returns an error and leaves the stored logins as they were.
Status write_credentials_file(const std::filesystem::path& file, const CredentialsMap& map) {
    // A login name or token from a server answer must not make the file unreadable.
    VORDA_TRY_ASSIGN(std::string text, write_json_text(credentials_value(map), true, false));
    return write_atomic_through_link(file, text, true);
}

// Reads the whole map, replaces one entry and writes everything back. The caller must hold the
// store lock; otherwise a login saved by another process between the read and the write would be
// lost.
Status save_credentials(const TokenStore& store, Credentials creds) {
    VORDA_TRY_ASSIGN(CredentialsMap map, load_credentials(store));
    creds.server = normalize_server_address(creds.server);
    // The key is copied out before creds is moved from, and it equals the record's own server
    // field.
    std::string key = creds.server;
    map[key] = std::move(creds);
    return write_credentials_file(store.path, map);
}

// Needs the store lock, like save_credentials. It calls load_setting_aside directly, so a damaged
// file comes back as an error here and not as a queued notice with apparent success.
Status remove_credentials(const TokenStore& store, std::string_view server) {
    std::optional<std::filesystem::path> aside;
    VORDA_TRY_ASSIGN(CredentialsMap map, load_setting_aside(store, aside));
    if (aside) {
        // The damaged file is kept, not emptied, and no program can read the
        // login out of it: only the user can take it away.
        std::string text = fill_placeholder(tr(kLoginKeptAsideMessage), "{path}", path_display(*aside));
        return Error(fill_placeholder(text, "{server}", normalize_server_address(server)));
    }
    // A server without a login counts as success, and the file is not rewritten.
    if (map.erase(normalize_server_address(server)) == 0) return {};
    return write_credentials_file(store.path, map);
}

// Reads without the lock and returns a copy, which may be out of date once another process writes.
// An unreadable or damaged store gives the same answer as no login; only the log tells them apart.
std::optional<Credentials> find_credentials(const TokenStore& store, std::string_view server) {
    auto map = parse_credentials_file(store.path);
    if (!map.ok()) {
        log_line(map.error().full());
        return std::nullopt;
    }
    auto it = map->find(normalize_server_address(server));
    if (it == map->end()) return std::nullopt;
    return it->second;
}

namespace {

// A token counts as fresh with at least 60 seconds left, so that it does not run out on the way to
// the server. At time 1000, an expiry of 1060 is fresh and 1059 is not. Without an expiry it is
// fresh until renew_rejected_login empties it.
bool fresh_oauth(const Credentials& c) {
    if (blank(c.access)) return false;
    if (!c.expires_at) return true;
    // Saturating difference: an absurd expiry never wraps around.
    int64_t now = now_unix_seconds();
    int64_t at = *c.expires_at;
    // With a negative now, at - now could exceed the maximum; that means far in the future, hence
    // fresh. The next line is the mirror case, a difference below the minimum, which means long
    // expired.
    if (now < 0 && at > std::numeric_limits<int64_t>::max() + now) return true;
    if (now > 0 && at < std::numeric_limits<int64_t>::min() + now) return false;
    return at - now >= 60;
}

Error not_logged_in(std::string_view server) { return format_error("You are not logged in to {}", server); }

}  // namespace

// Personal tokens and fresh OAuth tokens are returned without a lock. Only a renewal takes the
// lock, reads the login again and then asks the server, so that processes sharing the store do not
// renew at the same time.
Result<std::string> access_token_for(const TokenStore& store, std::string_view server_in) {
    std::string server = normalize_server_address(server_in);
    auto found = find_credentials(store, server);
    if (!found) return not_logged_in(server);
    if (found->kind == AuthKind::Token) {
        if (blank(found->access)) return not_logged_in(server);
        return found->access;
    }
    if (fresh_oauth(*found)) return found->access;

    VORDA_TRY_ASSIGN(AuthLock lock, lock_credentials_store(store));
    // Another process may have renewed, replaced or removed the login while this one waited for
    // the lock. The first copy must not be used from here on: its refresh token may already be
    // spent.
    auto current = find_credentials(store, server);
    if (!current) return not_logged_in(server);
    if (current->kind == AuthKind::Token) return current->access;
    if (fresh_oauth(*current)) return current->access;
    // Without a refresh token nothing can renew this login, so it is removed and the user is asked
    // to log in again. If the removal fails, that error is returned instead.
    if (!current->refresh || blank(*current->refresh)) {
        VORDA_TRY(remove_credentials(store, server));
        return Error(kLoginExpired);
    }
    std::string client_id =
        current->client_id && !blank(*current->client_id) ? *current->client_id : default_oauth_client_id();
    std::string endpoint = token_endpoint_url(server, current->server_kind == ServerKind::GitLab);
    bool unconfirmed = false;
    auto answer = request_token(endpoint,
                                {{"grant_type", "refresh_token"}, {"client_id", client_id}, {"refresh_token", *current->refresh}},
                                &unconfirmed);
    if (!answer.ok()) {
        // Only a clear rejection of the refresh token deletes the login. Other failures, such as a
        // lost connection, keep it.
        if (is_token_rejected(answer.error())) {
            log_line(fmt::format("Token refresh rejected ({}): {}", server, answer.error().full()));
            VORDA_TRY(remove_credentials(store, server));
            return Error(kLoginExpired);
        }
        // The stored refresh token stays for the next try; when the server
        // renewed the login, that one is spent and only a new login helps.
        Error e = std::move(answer).error();
        if (unconfirmed) e = std::move(e).context(tr_owned(kRefreshUnconfirmed));
        return std::move(e).context("Failed to refresh the login");
    }
    Credentials next;
    next.server = current->server;
    next.kind = AuthKind::OAuth;
    next.access = answer->access_token;
    // A server may answer without a new refresh token; the old one then stays in use. An empty
    // string is treated as no answer, since storing it would end the login at the next renewal.
    next.refresh = answer->refresh_token && !answer->refresh_token->empty() ? answer->refresh_token : current->refresh;
    // Without a lifetime in the answer the expiry stays unset, and fresh_oauth then accepts the
    // token until a server rejects it.
    if (answer->expires_in) next.expires_at = expiry_from_now(*answer->expires_in);
    next.client_id = current->client_id;
    next.server_kind = current->server_kind;
    next.login = current->login;
    std::string token = next.access;
    auto saved = save_credentials(store, std::move(next));
    // The new token is not handed out when it could not be saved: the file still holds the
    // previous refresh token, which the server may no longer accept.
    if (!saved.ok()) return std::move(saved).error().context("Failed to save the new token – log in again");
    return token;
}

// True means another token is now available and the request is worth repeating; false means the
// stored token was not shown to be rejected. An error means that the login is gone or that the
// renewal failed.
Result<bool> renew_rejected_login(const TokenStore& store, std::string_view server_in) {
    std::string server = normalize_server_address(server_in);
    auto found = find_credentials(store, server);
    if (!found) return Error(kLoginExpired);
    // An earlier call may have emptied the token and then failed to renew it. There is nothing to
    // check with the server, so the renewal is tried straight away.
    if (blank(found->access)) {
        VORDA_TRY(access_token_for(store, server));
        return true;
    }
    // The stored kind chooses the user address: a GitLab token checked at
    // the Forgejo address would never read as rejected.
    RemoteConfig remote = new_remote_config(server, "", "");
    remote.kind = found->server_kind;
    auto user = fetch_current_user(forge_client_with_token(remote, std::string_view(found->access)));
    if (user.ok()) return false;
    // Only a 401 proves that the token is refused. A network failure or another status says
    // nothing certain about it, so the login stays untouched.
    if (find_http_status_in_chain(user.error()) != 401) return false;

    log_line(fmt::format("The server rejects the stored token ({}): {}", server, user.error().full()));
    {
        // The check above ran without the lock, so the login is read again under it. The block
        // ends the lock's life before access_token_for below takes the same lock itself.
        VORDA_TRY_ASSIGN(AuthLock lock, lock_credentials_store(store));
        auto current = find_credentials(store, server);
        if (!current) return Error(kLoginExpired);
        // A different token in the store means that someone else renewed or logged in meanwhile;
        // the caller can repeat its request with that one.
        if (current->access != found->access) return true;
        if (current->kind == AuthKind::Token) {
            VORDA_TRY(remove_credentials(store, server));
            return Error(kLoginExpired);
        }
        // Clearing only the access token makes fresh_oauth fail whatever the expiry says, which
        // forces the renewal below. The refresh token stays, so a renewal that fails on the
        // network can be tried again later.
        Credentials emptied = *current;
        emptied.access.clear();
        VORDA_TRY(save_credentials(store, std::move(emptied)));
    }
    VORDA_TRY(access_token_for(store, server));
    return true;
}

// The client holds no fixed token. Its first callback reads the store through access_token_for,
// its second handles a rejected token. Both capture copies of the store and the address, so they
// do not depend on the arguments' lifetime.
Result<ForgeClient> logged_in_client(const TokenStore& store, const RemoteConfig& remote) {
    std::string server = normalize_server_address(remote.server);
    auto found = find_credentials(store, server);
    if (!found) return not_logged_in(server);
    // The kind the login found saves a probe; without one the client probes.
    RemoteConfig r = remote;
    if (!r.kind) r.kind = found->server_kind;
    TokenStore s = store;
    return forge_client_with_provider(
        r,
        [s, server]() -> Result<std::optional<std::string>> {
            auto t = access_token_for(s, server);
            if (!t.ok()) return std::move(t).error();
            return std::optional<std::string>(std::move(t).value());
        },
        [s, server]() -> Result<bool> { return renew_rejected_login(s, server); });
}

namespace {

// A login still counts when only its refresh token is left, because access_token_for can renew it.
// Neither the expiry nor the server is asked.
std::optional<std::string> usable_login(const Credentials& c) {
    if (!blank(c.access) || (c.refresh && !blank(*c.refresh))) return c.login;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> stored_login(const TokenStore& store, std::string_view server) {
    auto c = find_credentials(store, server);
    if (!c) return std::nullopt;
    return usable_login(*c);
}

// The same answer as stored_login from a map already loaded, so asking about several servers does
// not read the file each time.
std::optional<std::string> stored_login_in(const CredentialsMap& map, std::string_view server) {
    auto it = map.find(normalize_server_address(server));
    if (it == map.end()) return std::nullopt;
    return usable_login(it->second);
}

// Removes the login from this store only; no request goes to the server.
Status log_out_of_server(const TokenStore& store, std::string_view server) {
    std::string s = normalize_server_address(server);
    VORDA_TRY_ASSIGN(AuthLock lock, lock_credentials_store(store));
    return remove_credentials(store, s);
}

// ---- Server addresses -------------------------------------------------------

Result<std::string> validate_server_address(std::string_view text) {
    // t keeps the text as typed, apart from outer white space, for the error message; s is the
    // address that is returned.
    std::string t = trim(text);
    std::string s = trim_trailing_slashes(t);
    auto rest_ok = [&](size_t prefix) {
        if (s.size() <= prefix) return false;
        std::string_view rest = std::string_view(s).substr(prefix);
        // Any Unicode white space inside the rest makes the address invalid.
        return strip_whitespace(rest).size() == rest.size();
    };
    bool ok = (s.rfind("https://", 0) == 0 && rest_ok(8)) || (s.rfind("http://", 0) == 0 && rest_ok(7));
    if (!ok) return format_error("Invalid server address: \"{}\" (expected: https://git.example.com)", t);
    return s;
}

namespace {

// The account behind a token, asked at the address form of the server's kind.
Result<std::string> check_token(const std::string& server, const std::string& token, ServerKind kind) {
    RemoteConfig remote = new_remote_config(server, "", "");
    remote.kind = kind;
    return fetch_current_user(forge_client_with_token(remote, std::string_view(token)));
}

// The stored record of a personal access token that the server accepted.
Credentials token_credentials(std::string server, std::string token, ServerKind kind, std::string login) {
    // Refresh token, expiry and client id stay unset: access_token_for returns a personal token
    // before it would look at them.
    Credentials c;
    c.server = std::move(server);
    c.kind = AuthKind::Token;
    c.access = std::move(token);
    c.server_kind = kind;
    c.login = std::move(login);
    return c;
}

}  // namespace

// The record is returned but not stored; the caller saves it under the lock. Address and token are
// checked locally before any request is made.
Result<Credentials> login_with_token(std::string_view server_in, std::string_view token_in) {
    VORDA_TRY_ASSIGN(std::string server, validate_server_address(server_in));
    std::string token = trim(token_in);
    if (token.empty()) return Error("The token is empty");
    // A GitLab token only works at GitLab's own address and header forms; a
    // server whose kind cannot be found is asked in the Forgejo/Gitea forms.
    ServerKind kind = detect_server_kind(server).value_or(ServerKind::Forgejo);
    auto user = check_token(server, token, kind);
    if (!user.ok()) return std::move(user).error().context("The token does not work on this server");
    return token_credentials(server, token, kind, std::move(user).value());
}

// Returns the servers that received the token. The settings are changed only in memory, and an
// early error return leaves the token in them, so a later run can try again.
Result<std::vector<std::string>> migrate_legacy_write_token(AppConfig& config, const TokenStore& store) {
    std::string token = trim(config.legacy_write_token);
    std::vector<std::string> moved;
    if (token.empty()) {
        config.legacy_write_token.clear();
        return moved;
    }
    std::vector<std::string> candidates;
    // A named server is the only candidate. Without one, the servers of linked profiles with the
    // owner role are used.
    std::string named = config.legacy_write_server ? normalize_server_address(*config.legacy_write_server) : std::string();
    if (!named.empty()) {
        candidates.push_back(named);
    } else {
        for (const auto& p : config.profiles)
            if (p.link && p.link->role == Role::Owner) candidates.push_back(normalize_server_address(p.link->remote.server));
    }
    std::vector<std::string> valid;
    for (auto& cand : candidates)
        if (validate_server_address(cand).ok()) valid.push_back(cand);
    // std::unique drops only neighbouring duplicates, so the list must be sorted first. Several
    // profiles on one server then lead to a single check.
    std::sort(valid.begin(), valid.end());
    valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
    if (valid.empty()) {
        log_line("Unknown server for the legacy write token: not sending it anywhere and removing it from the settings.");
        config.legacy_write_token.clear();
        config.legacy_write_server.reset();
        return moved;
    }
    bool retry = false;
    for (const auto& server : valid) {
        // An existing login is never overwritten by the legacy token. This also skips servers that
        // an earlier, partly finished run has already served.
        if (find_credentials(store, server)) continue;
        ServerKind kind = detect_server_kind(server).value_or(ServerKind::Forgejo);
        auto user = check_token(server, token, kind);
        if (!user.ok()) {
            auto status = find_http_status_in_chain(user.error());
            // A 401 or 403 is a final answer for this server. Anything else may pass, so it sets
            // retry and keeps the token.
            if (status == 401 || status == 403) {
                log_line(fmt::format("The server rejects the legacy token ({}); it was not migrated: {}", server, user.error().full()));
            } else {
                log_line(fmt::format("Checking the legacy token ({}); will retry at the next start: {}", server, user.error().full()));
                retry = true;
            }
            continue;
        }
        Credentials c = token_credentials(server, token, kind, std::move(user).value());
        // Taken only after the network checks and released at the end of each pass, so other
        // processes do not wait on a slow server.
        VORDA_TRY_ASSIGN(AuthLock lock, lock_credentials_store(store));
        VORDA_TRY(save_credentials(store, std::move(c)));
        moved.push_back(server);
    }
    // One undecided server keeps the token for all. If the first of two servers was saved and the
    // second timed out, the next run skips the first and asks only the second.
    if (!retry) {
        config.legacy_write_token.clear();
        config.legacy_write_server.reset();
    }
    return moved;
}

// An empty list covers several cases at once, so the second text names the possible reasons and
// points to the log.
std::string legacy_token_migration_message(const std::vector<std::string>& servers) {
    if (!servers.empty()) {
        std::string joined;
        for (const auto& s : servers) joined += (joined.empty() ? "" : ", ") + s;
        return fill_placeholder(tr("The legacy write token was moved to the token store: {}"), "{}", joined);
    }
    return std::string(tr("The legacy write token was removed from the settings but not moved to the token store (the "
                          "server rejected it, its server is unknown, or you were already logged in; details in the "
                          "log). If needed, log in again on the Publish page."));
}

}  // namespace vorda
