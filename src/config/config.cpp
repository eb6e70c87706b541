/*
 * Turns the application's settings between JSON and typed records, and loads, migrates, recovers
 * and saves the config.json that holds them. Reading goes from the parsed document through nested
 * record readers, where the first error ends the whole load; writing builds the JSON in full
 * before the disk is touched. A load yields version-2 settings, settings migrated from a version-1
 * file, defaults when there is no file, or an error that says whether the file has to stay in
 * place. Rewriting an old file and setting a damaged one aside both happen under the state file
 * lock, after reading the file again. The load_problem field links loading to saving: once it is
 * set, save_config refuses to write over a file that could not be used.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "lib/paths.hpp"
#include "profiles/profiles.hpp"
#include "lib/record_read.hpp"
#include "lib/state_file.hpp"
#include "lib/text.hpp"
#include "lib/unfinished_folder.hpp"

namespace vorda {

namespace fs = std::filesystem;
using rec::Mode;

// ---- Records ------------------------------------------------------------------

Profile* AppConfig::find_profile(std::string_view id) {
    // The first profile with the id wins. The pointer leads into the profiles vector, so adding or
    // removing profiles can leave it dangling; look the profile up again after such a change.
    for (auto& p : profiles)
        if (p.id == id) return &p;
    return nullptr;
}

const Profile* AppConfig::find_profile(std::string_view id) const {
    for (const auto& p : profiles)
        if (p.id == id) return &p;
    return nullptr;
}

// allow_write counts for Gale profiles alone. A managed or folder profile is writable even when
// its allow_write is false.
bool is_read_only(const Profile& p) { return p.kind.is_gale() && !p.allow_write; }

// Turns the read-only rule into an error that a caller can pass on before it changes a profile's
// files.
Status check_profile_writable(const Profile& p) {
    if (is_read_only(p)) return format_error(kReadOnlyProfileMessage);
    return {};
}

// These names are also the words stored in JSON, and the readers below compare them exactly, case
// included. A changed spelling here would make files already written unreadable.
const char* server_kind_name(ServerKind k) { return k == ServerKind::GitLab ? "GitLab" : "Forgejo"; }
const char* auth_kind_name(AuthKind k) { return k == AuthKind::Token ? "token" : "oauth"; }
const char* role_name(Role r) { return r == Role::Owner ? "owner" : "subscriber"; }

// ---- Reading --------------------------------------------------------------------

namespace {

// The mode only shapes the error; the accepted words are the same in both modes.
Result<ServerKind> read_server_kind_mode(const JsonValue& v, Mode mode) {
    if (!v.is_string()) return rec::type_error(v, "enum ServerKind", mode);
    if (v.string == "Forgejo") return ServerKind::Forgejo;
    if (v.string == "GitLab") return ServerKind::GitLab;
    return rec::variant_error(v, {"Forgejo", "GitLab"}, mode);
}

// Needs server, owner and repo to be present, though an empty string counts as present. The other
// fields keep the defaults of RemoteConfig when left out. Only client_id and kind are read in a
// way that provides for null; the rest go through the plain string reader.
Result<RemoteConfig> read_remote_config_mode(const JsonValue& v, Mode mode) {
    RemoteConfig r;
    bool has_server = false, has_owner = false, has_repo = false;
    // The callback's last branch takes whatever key has not been matched before it. A name added
    // to this list therefore needs its own branch, or its value ends up in read_token.
    auto st = rec::for_each_field(
        v, "struct RemoteConfig", mode, {"server", "owner", "repo", "package", "branch", "read_token", "client_id", "kind"},
        [&](std::string_view key, const JsonValue& val) -> Status {
            if (key == "client_id") {
                VORDA_TRY_ASSIGN(r.client_id, rec::as_opt_string(val, mode));
            } else if (key == "kind") {
                if (val.is_null()) {
                    r.kind.reset();
                } else {
                    VORDA_TRY_ASSIGN(r.kind, read_server_kind_mode(val, mode));
                }
            } else {
                VORDA_TRY_ASSIGN(std::string s, rec::as_string(val, mode));
                // The flags record that the key was there, not that its text is useful, so the
                // checks after the loop can tell an absent server from an empty one.
                if (key == "server") { r.server = std::move(s); has_server = true; }
                else if (key == "owner") { r.owner = std::move(s); has_owner = true; }
                else if (key == "repo") { r.repo = std::move(s); has_repo = true; }
                else if (key == "package") r.package = std::move(s);
                else if (key == "branch") r.branch = std::move(s);
                else r.read_token = std::move(s);
            }
            return {};
        });
    if (!st.ok()) return std::move(st).error();
    if (!has_server) return rec::missing_field(v, "server", mode);
    if (!has_owner) return rec::missing_field(v, "owner", mode);
    if (!has_repo) return rec::missing_field(v, "repo", mode);
    return r;
}

// The string becomes the path as it stands: nothing is resolved, made absolute or looked up on
// disk.
Result<fs::path> as_path(const JsonValue& v) {
    if (!v.is_string()) return rec::type_error(v, "path string", Mode::Value);
    return fs::path(v.string);
}

// Null means no path and is no error; a value that is neither null nor a string still fails in
// as_path.
Result<std::optional<fs::path>> as_opt_path(const JsonValue& v) {
    if (v.is_null()) return std::optional<fs::path>();
    VORDA_TRY_ASSIGN(fs::path p, as_path(v));
    return std::optional<fs::path>(std::move(p));
}

}  // namespace

Result<ServerKind> read_server_kind(const JsonValue& v) { return read_server_kind_mode(v, Mode::Value); }

// Accepts what server_kind_entry_value writes: null for an unknown kind, else the kind's name.
Result<std::optional<ServerKind>> read_optional_server_kind_value(const JsonValue& v) {
    if (v.is_null()) return std::optional<ServerKind>();
    VORDA_TRY_ASSIGN(ServerKind k, read_server_kind(v));
    return std::optional<ServerKind>(k);
}

Result<Role> read_role(const JsonValue& v) {
    if (!v.is_string()) return rec::type_error(v, "enum Role", Mode::Value);
    if (v.string == "subscriber") return Role::Subscriber;
    if (v.string == "owner") return Role::Owner;
    return rec::variant_error(v, {"subscriber", "owner"}, Mode::Value);
}

// Reads the plain string form, such as "oauth", which auth_kind_entry_value writes.
Result<AuthKind> read_kind_variant_name_owned(const JsonValue& v) {
    if (!v.is_string()) return rec::type_error(v, "enum AuthKind", Mode::Value);
    if (v.string == "oauth") return AuthKind::OAuth;
    if (v.string == "token") return AuthKind::Token;
    return rec::variant_error(v, {"oauth", "token"}, Mode::Value);
}

// Reads the form where the kind is the name of an object's single member, as in {"token": ...}.
// The member's value is not looked at here. An object with no member or with two is refused, as
// the kind would be unclear.
Result<AuthKind> read_kind_variant_name(const JsonValue& v) {
    if (!v.is_object() || v.members.size() != 1) return rec::type_error(v, "enum AuthKind", Mode::Value);
    JsonValue name = JsonValue::make_string(v.members[0].first);
    // The name is wrapped in a new value that has no place in the text, so it borrows the object's
    // line and column for an error about an unknown kind.
    name.line = v.line;
    name.column = v.column;
    return read_kind_variant_name_owned(name);
}

Result<RemoteConfig> read_remote_config(const JsonValue& v) { return read_remote_config_mode(v, Mode::Value); }

// The "type" member decides what else is needed. Managed and folder profiles return at once,
// without looking at other members; a Gale profile must carry both gale_id and gale_name.
Result<ProfileKind> read_profile_kind(const JsonValue& v) {
    constexpr std::string_view expected = "internally tagged enum ProfileKind";
    if (!v.is_object()) return rec::type_error(v, expected, Mode::Value);
    const JsonValue* type = v.find("type");
    if (!type) return rec::missing_field(v, "type", Mode::Value);
    if (!type->is_string()) return rec::type_error(*type, "variant identifier", Mode::Value);
    if (type->string == "managed") return ProfileKind::managed();
    if (type->string == "folder") return ProfileKind::folder();
    if (type->string != "gale") return rec::variant_error(*type, {"managed", "gale", "folder"}, Mode::Value);
    // The -1 and the empty name only fill the record until the fields are read. They cannot leave
    // this function, since a Gale record without either field is refused below.
    ProfileKind k = ProfileKind::gale(-1, "");
    bool has_id = false, has_name = false;
    auto st = rec::for_each_field(v, expected, Mode::Value, {"gale_id", "gale_name"},
                                  [&](std::string_view key, const JsonValue& val) -> Status {
                                      if (key == "gale_id") {
                                          VORDA_TRY_ASSIGN(k.gale_id, rec::as_i64(val, Mode::Value));
                                          has_id = true;
                                      } else {
                                          VORDA_TRY_ASSIGN(k.gale_name, rec::as_string(val, Mode::Value));
                                          has_name = true;
                                      }
                                      return {};
                                  });
    if (!st.ok()) return std::move(st).error();
    if (!has_id) return rec::missing_field(v, "gale_id", Mode::Value);
    if (!has_name) return rec::missing_field(v, "gale_name", Mode::Value);
    return k;
}

// Only remote and role are required. The remote is a nested record, so a remote without its repo
// makes the whole link fail, and with it the profile and the configuration that hold it.
Result<Link> read_link(const JsonValue& v) {
    Link l;
    bool has_remote = false, has_role = false;
    auto st = rec::for_each_field(
        v, "struct Link", Mode::Value, {"remote", "role", "installed_version", "owner_ignore", "pack", "description"},
        [&](std::string_view key, const JsonValue& val) -> Status {
            if (key == "remote") {
                VORDA_TRY_ASSIGN(l.remote, read_remote_config(val));
                has_remote = true;
            } else if (key == "role") {
                VORDA_TRY_ASSIGN(l.role, read_role(val));
                has_role = true;
            } else if (key == "installed_version") {
                VORDA_TRY_ASSIGN(l.installed_version, rec::as_opt_string(val, Mode::Value));
            } else if (key == "owner_ignore") {
                VORDA_TRY_ASSIGN(l.owner_ignore, rec::as_string_list(val, Mode::Value));
            } else if (key == "pack") {
                VORDA_TRY_ASSIGN(l.pack, rec::as_opt_string(val, Mode::Value));
            } else {
                VORDA_TRY_ASSIGN(l.description, rec::as_opt_string(val, Mode::Value));
            }
            return {};
        });
    if (!st.ok()) return std::move(st).error();
    if (!has_remote) return rec::missing_field(v, "remote", Mode::Value);
    if (!has_role) return rec::missing_field(v, "role", Mode::Value);
    return l;
}

// The id, name, kind and path must be present; the other fields keep the defaults of Profile,
// which lets a file without them still load. The final branch handles link, so a new field needs
// its own branch before it.
Result<Profile> read_profile(const JsonValue& v) {
    Profile p;
    bool has_id = false, has_name = false, has_kind = false, has_path = false;
    auto st = rec::for_each_field(
        v, "struct Profile", Mode::Value,
        {"id", "name", "kind", "path", "allow_write", "keep_local", "bepinex_pack", "custom_args", "created", "link"},
        [&](std::string_view key, const JsonValue& val) -> Status {
            if (key == "id") {
                VORDA_TRY_ASSIGN(p.id, rec::as_string(val, Mode::Value));
                has_id = true;
            } else if (key == "name") {
                VORDA_TRY_ASSIGN(p.name, rec::as_string(val, Mode::Value));
                has_name = true;
            } else if (key == "kind") {
                VORDA_TRY_ASSIGN(p.kind, read_profile_kind(val));
                has_kind = true;
            } else if (key == "path") {
                VORDA_TRY_ASSIGN(p.path, as_path(val));
                has_path = true;
            } else if (key == "allow_write") {
                VORDA_TRY_ASSIGN(p.allow_write, rec::as_bool(val, Mode::Value));
            } else if (key == "keep_local") {
                VORDA_TRY_ASSIGN(p.keep_local, rec::as_string_list(val, Mode::Value));
            } else if (key == "bepinex_pack") {
                VORDA_TRY_ASSIGN(p.bepinex_pack, rec::as_opt_string(val, Mode::Value));
            } else if (key == "custom_args") {
                VORDA_TRY_ASSIGN(p.custom_args, rec::as_string(val, Mode::Value));
            } else if (key == "created") {
                VORDA_TRY_ASSIGN(p.created, rec::as_string(val, Mode::Value));
            } else {
                // A null link is the normal form of a profile that is not linked, as profile_json
                // writes it.
                if (val.is_null()) {
                    p.link.reset();
                } else {
                    VORDA_TRY_ASSIGN(p.link, read_link(val));
                }
            }
            return {};
        });
    if (!st.ok()) return std::move(st).error();
    if (!has_id) return rec::missing_field(v, "id", Mode::Value);
    if (!has_name) return rec::missing_field(v, "name", Mode::Value);
    if (!has_kind) return rec::missing_field(v, "kind", Mode::Value);
    if (!has_path) return rec::missing_field(v, "path", Mode::Value);
    return p;
}

// No field is required: an empty object gives the defaults of Settings. A field of the wrong type
// is still an error and is not replaced by its default.
Result<Settings> read_settings(const JsonValue& v) {
    Settings s;
    auto st = rec::for_each_field(
        v, "struct Settings", Mode::Value,
        {"check_on_start", "game_dir_override", "zoom", "update_repo", "language", "mcp_autostart", "download_limit_kib"},
        [&](std::string_view key, const JsonValue& val) -> Status {
            if (key == "check_on_start") {
                VORDA_TRY_ASSIGN(s.check_on_start, rec::as_bool(val, Mode::Value));
            } else if (key == "game_dir_override") {
                VORDA_TRY_ASSIGN(s.game_dir_override, as_opt_path(val));
            } else if (key == "zoom") {
                VORDA_TRY_ASSIGN(double d, rec::as_number(val, Mode::Value));
                // Nearest 32-bit value; beyond the float range this is infinite.
                s.zoom = static_cast<float>(d);
            } else if (key == "update_repo") {
                VORDA_TRY_ASSIGN(s.update_repo, rec::as_opt_string(val, Mode::Value));
            } else if (key == "language") {
                VORDA_TRY_ASSIGN(s.language, rec::as_opt_string(val, Mode::Value));
            } else if (key == "mcp_autostart") {
                VORDA_TRY_ASSIGN(s.mcp_autostart, rec::as_bool(val, Mode::Value));
            } else {
                // The limit covers the full 64-bit range. Zero is a legal value here, although
                // settings_value leaves it out when writing.
                VORDA_TRY_ASSIGN(s.download_limit_kib, rec::as_unsigned(val, UINT64_MAX, "u64", Mode::Value));
            }
            return {};
        });
    if (!st.ok()) return std::move(st).error();
    return s;
}

// With a single field in the list, the callback has no need to look at the key. A second field
// would make that check necessary.
Result<ServerConfig> read_server_config(const JsonValue& v) {
    ServerConfig c;
    auto st = rec::for_each_field(v, "struct ServerConfig", Mode::Value, {"client_id"},
                                  [&](std::string_view, const JsonValue& val) -> Status {
                                      VORDA_TRY_ASSIGN(c.client_id, rec::as_opt_string(val, Mode::Value));
                                      return {};
                                  });
    if (!st.ok()) return std::move(st).error();
    return c;
}

// Reads the version-2 layout and checks only its shape. That the active profile exists is left to
// normalise, which the loader calls afterwards.
Result<AppConfig> read_app_config(const JsonValue& v) {
    AppConfig c;
    auto st = rec::for_each_field(
        v, "struct AppConfig", Mode::Value,
        {"version", "profiles", "active_profile", "servers", "settings", "legacy_write_token", "legacy_write_server"},
        [&](std::string_view key, const JsonValue& val) -> Status {
            if (key == "version") {
                // The reader is given the 32-bit maximum as its bound, so the narrowing cast on
                // the next line loses nothing.
                VORDA_TRY_ASSIGN(uint64_t ver, rec::as_unsigned(val, UINT32_MAX, "u32", Mode::Value));
                c.version = static_cast<uint32_t>(ver);
            } else if (key == "profiles") {
                if (!val.is_array()) return rec::type_error(val, "a sequence", Mode::Value);
                c.profiles.clear();
                c.profiles.reserve(val.items.size());
                for (const auto& item : val.items) {
                    // One unreadable profile fails the whole configuration. Skipping it instead
                    // would drop the profile from the file at the next save.
                    VORDA_TRY_ASSIGN(Profile p, read_profile(item));
                    c.profiles.push_back(std::move(p));
                }
            } else if (key == "active_profile") {
                VORDA_TRY_ASSIGN(c.active_profile, rec::as_opt_string(val, Mode::Value));
            } else if (key == "servers") {
                if (!val.is_object()) return rec::type_error(val, "a map", Mode::Value);
                c.servers.clear();
                const auto& m = val.members;
                for (size_t i = 0; i < m.size(); ++i) {
                    // A generic value keeps the last of a repeated key.
                    bool later = false;
                    // Looks ahead for the same name: of the keys a, b, a, the first a is skipped
                    // and the third member is read. A skipped member is not checked either, so a
                    // malformed early duplicate does no harm. The search is quadratic in the
                    // number of servers.
                    for (size_t j = i + 1; j < m.size() && !later; ++j) later = m[j].first == m[i].first;
                    if (later) continue;
                    VORDA_TRY_ASSIGN(ServerConfig sc, read_server_config(m[i].second));
                    c.servers[m[i].first] = std::move(sc);
                }
            } else if (key == "settings") {
                VORDA_TRY_ASSIGN(c.settings, read_settings(val));
            } else if (key == "legacy_write_token") {
                VORDA_TRY_ASSIGN(c.legacy_write_token, rec::as_string(val, Mode::Value));
            } else {
                VORDA_TRY_ASSIGN(c.legacy_write_server, rec::as_opt_string(val, Mode::Value));
            }
            return {};
        });
    if (!st.ok()) return std::move(st).error();
    return c;
}

// Reads the flat layout from before profiles existed, with one target folder and one remote. No
// field is required, so even an empty object is a valid old configuration, which migrate_v1 turns
// into one without profiles.
Result<V1Config> read_v1_config(const JsonValue& v) {
    V1Config c;
    auto st = rec::for_each_field(
        v, "struct V1Config", Mode::Value,
        {"remote", "target_dir", "keep_local", "installed_version", "write_token", "pack_name", "owner_ignore"},
        [&](std::string_view key, const JsonValue& val) -> Status {
            if (key == "remote") {
                if (val.is_null()) {
                    c.remote.reset();
                } else {
                    VORDA_TRY_ASSIGN(c.remote, read_remote_config(val));
                }
            } else if (key == "target_dir") {
                VORDA_TRY_ASSIGN(c.target_dir, as_opt_path(val));
            } else if (key == "keep_local") {
                VORDA_TRY_ASSIGN(c.keep_local, rec::as_string_list(val, Mode::Value));
            } else if (key == "installed_version") {
                VORDA_TRY_ASSIGN(c.installed_version, rec::as_opt_string(val, Mode::Value));
            } else if (key == "write_token") {
                VORDA_TRY_ASSIGN(c.write_token, rec::as_string(val, Mode::Value));
            } else if (key == "pack_name") {
                VORDA_TRY_ASSIGN(c.pack_name, rec::as_string(val, Mode::Value));
            } else {
                VORDA_TRY_ASSIGN(c.owner_ignore, rec::as_string_list(val, Mode::Value));
            }
            return {};
        });
    if (!st.ok()) return std::move(st).error();
    return c;
}

Result<RemoteConfig> read_remote_config_json(std::string_view text) {
    // The document form keeps repeated keys, which the payload refuses.
    auto doc = parse_json_document(text);
    if (!doc.ok()) return std::move(doc).error();
    return read_remote_config_mode(doc.value(), Mode::Text);
}

namespace {

// Takes the parser's result as it is, so that a syntax error and a wrong value reach the caller
// the same way. Null becomes an empty optional, which is a success.
Result<std::optional<ServerKind>> optional_server_kind_doc(Result<JsonValue> doc) {
    if (!doc.ok()) return std::move(doc).error();
    if (doc->is_null()) return std::optional<ServerKind>();
    VORDA_TRY_ASSIGN(ServerKind k, read_server_kind_mode(doc.value(), Mode::Text));
    return std::optional<ServerKind>(k);
}

}  // namespace

Result<std::optional<ServerKind>> read_optional_server_kind(std::string_view json_text) {
    return optional_server_kind_doc(parse_json_value_bytes(json_text));
}

Result<std::optional<ServerKind>> read_optional_server_kind_bytes(std::string_view json_bytes) {
    return optional_server_kind_doc(parse_json_value(json_bytes));
}

// ---- Writing --------------------------------------------------------------------

namespace {

constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// JSON text has to be UTF-8, while a Linux path may hold other bytes. Such a path is refused
// rather than altered, since an altered path would name a different folder after the next load.
Result<JsonValue> path_value(const fs::path& p) {
    if (!is_valid_utf8(p.native())) return format_error(kInvalidUtf8Path);
    return JsonValue::make_string(p.native());
}

JsonValue string_list(const std::vector<std::string>& v) {
    JsonValue a = JsonValue::make_array();
    a.items.reserve(v.size());
    for (const auto& s : v) a.items.push_back(JsonValue::make_string(s));
    return a;
}

// The shortest decimal text that reads back as the same float, held as the
// double of that text so the JSON writer prints the same digits.
JsonValue zoom_file_value(float f) {
    // NaN needs a test of its own: every comparison with it is false, so the sign test alone would
    // turn it into -FLT_MAX.
    if (!std::isfinite(f)) {
        // Written as null the file would no longer load; the nearest finite
        // value keeps it readable.
        if (std::isnan(f)) f = 1.15f;
        else f = f > 0 ? FLT_MAX : -FLT_MAX;
    }
    // For 1.15f the text is "1.15" and the stored double is 1.15. Widening the float directly
    // would give about 1.1499999762, and those digits would land in the file.
    std::string text = fmt::format("{}", f);
    return JsonValue::make_float(std::strtod(text.c_str(), nullptr));
}

// Sorts by the bytes of the names at every depth; arrays keep their order, as it carries meaning.
// The sort is stable, so members with equal names stay in their given order.
void sort_members_recursive(JsonValue& v) {
    if (v.is_object()) {
        std::stable_sort(v.members.begin(), v.members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& m : v.members) sort_members_recursive(m.second);
    } else if (v.is_array()) {
        for (auto& i : v.items) sort_members_recursive(i);
    }
}

// Keeps the last member of each repeated key, as a generic value does.
void dedup_members_recursive(JsonValue& v) {
    if (v.is_object()) {
        std::vector<std::pair<std::string, JsonValue>> kept;
        auto& m = v.members;
        // The kept member stays where its last occurrence stood: a, b, a becomes b, a. Moving m[i]
        // out at once is fine, because later rounds only compare names at higher indexes.
        for (size_t i = 0; i < m.size(); ++i) {
            bool later = false;
            for (size_t j = i + 1; j < m.size() && !later; ++j) later = m[j].first == m[i].first;
            if (!later) kept.push_back(std::move(m[i]));
        }
        // The list is replaced before the descent, so the values of dropped members are not
        // walked.
        m = std::move(kept);
        for (auto& x : m) dedup_members_recursive(x.second);
    } else if (v.is_array()) {
        for (auto& i : v.items) dedup_members_recursive(i);
    }
}

// The two forms differ in zoom alone. The file form turns a non-finite zoom into a finite number
// so that the file loads again; the other form widens the float directly and gives null when it is
// not finite.
Result<JsonValue> settings_value(const Settings& s, bool file_form) {
    JsonObjectBuilder b;
    b.add("check_on_start", s.check_on_start);
    if (s.game_dir_override) {
        // A game folder that is not valid UTF-8 fails the settings as a whole, and so the save.
        VORDA_TRY_ASSIGN(JsonValue p, path_value(*s.game_dir_override));
        b.add("game_dir_override", std::move(p));
    } else {
        b.add("game_dir_override", JsonValue::make_null());
    }
    if (file_form) b.add("zoom", zoom_file_value(s.zoom));
    else b.add("zoom", std::isfinite(s.zoom) ? JsonValue::make_float(static_cast<double>(s.zoom)) : JsonValue::make_null());
    if (s.update_repo) b.add("update_repo", *s.update_repo);
    if (s.language) b.add("language", *s.language);
    b.add("mcp_autostart", s.mcp_autostart);
    // Zero is left out, so a file read back without the field keeps the value that Settings starts
    // with.
    if (s.download_limit_kib != 0) b.add_u64("download_limit_kib", s.download_limit_kib);
    return std::move(b).build();
}

// Fails when any profile path or the game folder cannot be written as UTF-8; no partial value is
// returned. The fields load_problem and set_aside_notice are left out on purpose of the layout:
// they describe one run's loading and read_app_config does not know them.
Result<JsonValue> app_config_value(const AppConfig& c, bool file_form) {
    JsonObjectBuilder b;
    b.add_u64("version", c.version);
    JsonValue profiles = JsonValue::make_array();
    profiles.items.reserve(c.profiles.size());
    for (const auto& p : c.profiles) {
        VORDA_TRY_ASSIGN(JsonValue pv, profile_json(p));
        profiles.items.push_back(std::move(pv));
    }
    b.add("profiles", std::move(profiles));
    b.add_opt("active_profile", c.active_profile);
    JsonValue servers = JsonValue::make_object();
    // The entries come from a map, so their names are distinct and can be appended without a
    // search for duplicates.
    for (const auto& [addr, sc] : c.servers) servers.members.emplace_back(addr, server_config_json(sc));
    b.add("servers", std::move(servers));
    VORDA_TRY_ASSIGN(JsonValue settings, settings_value(c.settings, file_form));
    b.add("settings", std::move(settings));
    // The old token and its server are written only while they hold something, so a configuration
    // without them shows no trace of the fields.
    if (!c.legacy_write_token.empty()) b.add("legacy_write_token", c.legacy_write_token);
    if (c.legacy_write_server) b.add("legacy_write_server", *c.legacy_write_server);
    return std::move(b).build();
}

}  // namespace

// An unknown kind is written as null and not left out, which read_optional_server_kind_value turns
// back into an empty optional.
JsonValue server_kind_entry_value(std::optional<ServerKind> k) {
    return k ? JsonValue::make_string(server_kind_name(*k)) : JsonValue::make_null();
}

JsonValue auth_kind_entry_value(AuthKind k) { return JsonValue::make_string(auth_kind_name(k)); }

void write_server_kind_entry(JsonObjectBuilder& obj, std::string key, std::optional<ServerKind> k) {
    obj.add(std::move(key), server_kind_entry_value(k));
}

void write_auth_kind_entry(JsonObjectBuilder& obj, std::string key, AuthKind k) {
    obj.add(std::move(key), auth_kind_entry_value(k));
}

// The first five fields are written even when empty. The token, client id and kind are left out
// when unset, and the reader then falls back to the defaults of RemoteConfig.
JsonValue remote_config_json(const RemoteConfig& r) {
    JsonObjectBuilder b;
    b.add("server", r.server).add("owner", r.owner).add("repo", r.repo).add("package", r.package).add("branch", r.branch);
    if (!r.read_token.empty()) b.add("read_token", r.read_token);
    if (r.client_id) b.add("client_id", *r.client_id);
    if (r.kind) b.add("kind", server_kind_name(*r.kind));
    return std::move(b).build();
}

// An unset installed_version goes through add_opt, while pack and description are added only when
// set. The reader takes all three as optional.
JsonValue link_json(const Link& l) {
    JsonObjectBuilder b;
    b.add("remote", remote_config_json(l.remote));
    b.add("role", role_name(l.role));
    b.add_opt("installed_version", l.installed_version);
    b.add("owner_ignore", string_list(l.owner_ignore));
    if (l.pack) b.add("pack", *l.pack);
    if (l.description) b.add("description", *l.description);
    return std::move(b).build();
}

// The Gale fields stand beside "type" in the same object, which is the flat layout
// read_profile_kind expects. A new kind needs a case here and a branch there.
JsonValue profile_kind_json(const ProfileKind& k) {
    JsonObjectBuilder b;
    switch (k.type) {
    case ProfileKind::Type::Managed: b.add("type", "managed"); break;
    case ProfileKind::Type::Folder: b.add("type", "folder"); break;
    case ProfileKind::Type::Gale:
        b.add("type", "gale").add_i64("gale_id", k.gale_id).add("gale_name", k.gale_name);
        break;
    }
    return std::move(b).build();
}

// Only the path can make this fail. The name and the other strings are passed on without a check
// of their own.
Result<JsonValue> profile_json(const Profile& p) {
    JsonObjectBuilder b;
    b.add("id", p.id).add("name", p.name).add("kind", profile_kind_json(p.kind));
    VORDA_TRY_ASSIGN(JsonValue path, path_value(p.path));
    b.add("path", std::move(path));
    b.add("allow_write", p.allow_write);
    b.add("keep_local", string_list(p.keep_local));
    b.add_opt("bepinex_pack", p.bepinex_pack);
    b.add("custom_args", p.custom_args);
    b.add("created", p.created);
    b.add("link", p.link ? link_json(*p.link) : JsonValue::make_null());
    return std::move(b).build();
}

// A server without a client id gives an object without members, so the server's entry itself
// survives a save and a load.
JsonValue server_config_json(const ServerConfig& s) {
    JsonObjectBuilder b;
    if (s.client_id) b.add("client_id", *s.client_id);
    return std::move(b).build();
}

Result<JsonValue> settings_json(const Settings& s) { return settings_value(s, true); }

Result<JsonValue> app_config_json(const AppConfig& c) { return app_config_value(c, true); }

// Makes the complete text in memory. An error here comes before any write, so the existing file
// stays as it was.
Result<std::string> config_file_text(const AppConfig& c) {
    VORDA_TRY_ASSIGN(JsonValue v, app_config_value(c, true));
    return write_json_text(v, true, false);
}

Status write_config_file(const AppConfig& c, const fs::path& file) {
    VORDA_TRY_ASSIGN(std::string text, config_file_text(c));
    // A config.json kept elsewhere behind a link goes on being kept there.
    VORDA_TRY(write_atomic_through_link(file, text, true));
    // A new profile's folder is whole once config.json names it.
    for (const Profile& p : c.profiles) finish_unfinished_folder(p.path);
    return {};
}

// Returns a value and writes no file, despite its name. It uses the form that is not meant for
// loading, where a non-finite zoom is null, and sorts the members at every depth.
Result<JsonValue> write_app_config(const AppConfig& c) {
    VORDA_TRY_ASSIGN(JsonValue v, app_config_value(c, false));
    sort_members_recursive(v);
    return v;
}

// ---- Loading and saving --------------------------------------------------------------

AppConfig default_config() { return AppConfig{}; }

fs::path config_file_path() { return config_dir() / "config.json"; }

// The suffix goes after the whole file name, extension included: config.json with ".v1.bak"
// becomes config.json.v1.bak in the same folder.
fs::path backup_path(const fs::path& file, std::string_view suffix) {
    fs::path name = file.filename();
    // A path that ends in a slash, "." or ".." names a folder and has no file name to extend. The
    // backup then goes into that folder, as config.json plus the suffix.
    if (name.empty() || name == "." || name == "..") return file / (std::string("config.json") + std::string(suffix));
    return file.parent_path() / (name.native() + std::string(suffix));
}

namespace {

// Lets addresses that differ only in their final slashes compare equal: "host//" becomes "host". A
// text of slashes alone becomes empty, which migrate_v1 checks for.
std::string trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// Brings settings into the state the rest of the program can rely on: the current version number,
// and an active profile that exists. An id that names no profile falls back to the first one, or
// to none when the list is empty. Running it twice changes nothing more.
void normalise(AppConfig& c) {
    c.version = kConfigVersion;
    if (!c.active_profile || !c.find_profile(*c.active_profile)) {
        if (c.profiles.empty()) c.active_profile.reset();
        else c.active_profile = c.profiles.front().id;
    }
}

// gale kind when `dir` is exactly one folder name below the Gale profiles folder
// (whole components, links not resolved).
std::optional<std::string> gale_folder_name(const fs::path& dir, const fs::path& gale_profiles) {
    // Empty components are dropped because a trailing slash produces one. With the Gale folder
    // "/g/profiles/" and the directory "/g/profiles/Main" this leaves 3 and 4 components, so the
    // result is "Main".
    std::vector<fs::path> d, g;
    for (const auto& c : dir)
        if (!c.empty()) d.push_back(c);
    for (const auto& c : gale_profiles)
        if (!c.empty()) g.push_back(c);
    // Besides demanding exactly one more level, this check keeps the code below in range: past it,
    // d has at least two components, so d[i] and d.back() exist. An empty Gale folder matches
    // nothing.
    if (g.empty() || d.size() != g.size() + 1) return std::nullopt;
    for (size_t i = 0; i < g.size(); ++i)
        if (d[i] != g[i]) return std::nullopt;
    const fs::path& last = d.back();
    // The comparison is on text only, so a final "." or ".." would pass as a folder name although
    // it points at the Gale folder itself or above it.
    if (last == "." || last == ".." || last == "/") return std::nullopt;
    return lossy_utf8_text(last.native());
}

// Builds at most one profile, from the single folder the old layout knew. It chooses no active
// profile; callers run normalise on the result for that. The profile id is made anew on each call,
// so migrating the same text twice gives two different ids.
AppConfig migrate_v1(const V1Config& old, const fs::path& gale_profiles) {
    AppConfig c = default_config();
    std::string token(trim_unicode(old.write_token));
    c.legacy_write_token = token;
    // The token is kept even without a remote, but its server is recorded only when both are
    // there. A server made only of blanks and slashes trims to nothing and is not recorded.
    if (!token.empty() && old.remote) {
        std::string server = trim_trailing_slashes(trim_unicode(old.remote->server));
        if (!server.empty()) c.legacy_write_server = server;
    }
    // Without a target folder there is nothing to make a profile of, and the old remote, ignore
    // list and installed version are not carried over.
    if (old.target_dir) {
        Profile p;
        p.id = random_hex_id();
        std::string name(trim_unicode(old.pack_name));
        p.name = name.empty() ? "Modpack" : name;
        // The old record holds no Gale id, so -1 stands in for it, and only the folder name tells
        // which Gale profile it is.
        if (auto g = gale_folder_name(*old.target_dir, gale_profiles)) p.kind = ProfileKind::gale(-1, *g);
        else p.kind = ProfileKind::folder();
        p.path = *old.target_dir;
        // Without this a migrated Gale profile would be read-only under is_read_only.
        p.allow_write = true;
        p.keep_local = old.keep_local;
        p.created = format_rfc3339(local_now());
        if (old.remote) {
            Link l;
            l.remote = *old.remote;
            // The old layout stored no role, so having a write token decides it. The token is
            // already trimmed: one made of blanks gives a subscriber.
            l.role = token.empty() ? Role::Subscriber : Role::Owner;
            l.installed_version = old.installed_version;
            l.owner_ignore = old.owner_ignore;
            p.link = std::move(l);
        }
        c.profiles.push_back(std::move(p));
    }
    return c;
}

// The version-1 text again with its two tokens blanked.
std::string v1_backup_text(JsonValue doc) {
    // Repeated keys go first, since find hands back a single member: with write_token given twice,
    // one copy would otherwise reach the backup unblanked. The document is taken by value, so the
    // caller's copy keeps its tokens.
    dedup_members_recursive(doc);
    if (doc.is_object()) {
        // Only a key that is there is blanked; none is added, so the backup shows the same fields
        // as the old file.
        if (JsonValue* t = doc.find("write_token")) *t = JsonValue::make_string("");
        if (JsonValue* r = doc.find("remote"); r && r->is_object()) {
            if (JsonValue* rt = r->find("read_token")) *rt = JsonValue::make_string("");
        }
    }
    sort_members_recursive(doc);
    return write_json(doc, true, false);
}

// The order matters: the backup must be on disk before the old file is replaced. If the backup
// fails, the function returns and config.json is still the version-1 file.
Status write_v1_backup_and_migrated(const JsonValue& doc, const AppConfig& migrated, const fs::path& file) {
    fs::path bak = backup_path(file, ".v1.bak");
    std::error_code ec;
    // exists follows links and says no for one whose target is gone, so is_symlink is asked too. A
    // taken name leads to one with the time in it, and the earlier backup stays.
    if (fs::exists(bak, ec) || fs::is_symlink(bak, ec))
        bak = backup_path(file, ".v1.bak-" + format_local(local_now(), "%Y%m%d-%H%M%S%.3f"));
    VORDA_TRY(write_atomic(bak, v1_backup_text(doc), true));
    return write_config_file(migrated, file);
}

// The flag becomes keep_file: true when the file must stay where it is, false when its content is
// damaged and load_or_recover_config_at may set it aside.
ConfigLoadError load_error(Error e, bool keep) { return ConfigLoadError{std::move(e), keep}; }

}  // namespace

namespace {

// Reads the file, checks it in steps and picks the layout by whether "version" is there. When
// given, missing is set to true only if the file does not exist; it is not set to false, so the
// caller has to start it that way.
ConfigLoadResult load_config_with(const fs::path& file, const fs::path& gale_profiles_folder, bool lock_held,
                                  bool* missing = nullptr) {
    auto bytes = read_file(file);
    if (!bytes.ok()) {
        // No file is the normal state of a first start and gives defaults. Any other read error,
        // such as denied access, may hide good settings, so it is reported with the file to be
        // kept.
        if (bytes.error().io_kind() == IoKind::NotFound) {
            if (missing) *missing = true;
            return default_config();
        }
        return load_error(std::move(bytes).error(), true);
    }
    const std::string& text = bytes.value();
    if (!is_valid_utf8(text))
        return load_error(Error("stream did not contain valid UTF-8").context(fmt::format("Cannot read: {}", path_display(file))),
                          true);

    // From here on a failure is about content, not access, so most errors allow the file to be set
    // aside; one from a newer version is the exception.
    auto parsed = parse_json_value(text);
    if (!parsed.ok()) return load_error(std::move(parsed).error().context("config.json is corrupt"), false);
    JsonValue& doc = parsed.value();
    if (!doc.is_object()) return load_error(format_error("config.json is corrupt"), false);

    if (const JsonValue* ver = doc.find("version")) {
        // A version of another kind, such as "2" in quotes or 2.5, is treated like a newer one.
        // The file is then kept, since this program cannot tell what its layout means. Equal or
        // lower numbers go on to the version-2 reader.
        if (ver->kind != JsonValue::Kind::UInt || ver->uint_value > kConfigVersion)
            return load_error(format_error("The settings were written by a newer VORDA version (version {}). Update the "
                                           "app! While this version runs, settings cannot be saved.",
                                           write_json(*ver, false, false)),
                              true);
        auto c = read_app_config(doc);
        if (!c.ok()) return load_error(std::move(c).error().context("config.json is corrupt"), false);
        AppConfig cfg = std::move(c).value();
        normalise(cfg);
        return cfg;
    }

    // A document without "version" is taken for version 1. It is read before the lock is sought,
    // so a damaged old file is reported without waiting.
    auto old = read_v1_config(doc);
    if (!old.ok()) return load_error(std::move(old).error().context("The old config.json is corrupt"), false);
    if (!lock_held) {
        // The rewrite is a change of the file like any other: under config.lock,
        // from the file as it is then (another program may have migrated it
        // meanwhile). The wait is short, as the desktop program loads on its
        // drawing thread; past it the rewrite counts as failed and the next
        // save, under the lock, writes version 2.
        auto lock = lock_state_file_within(state_lock_path(file), kConfigLoadLockWait);
        // The file is read again from the start, as it may have changed before the lock was
        // gained. The local lock lives until this call returns and so covers the rewrite, and
        // passing true keeps the call from asking for the lock a second time.
        if (lock.ok()) return load_config_with(file, gale_profiles_folder, true);
        log_line(fmt::format("Failed to save config.json v1 → v2: {}", lock.error().full()));
        // Without the lock the migration happens in memory only and nothing is written. The
        // program can still work with the settings, while the file stays at version 1.
        AppConfig cfg = migrate_v1(old.value(), gale_profiles_folder);
        normalise(cfg);
        return cfg;
    }
    AppConfig cfg = migrate_v1(old.value(), gale_profiles_folder);
    // A failed rewrite is logged but does not fail the load: the migrated settings are good, and a
    // file still at version 1 is migrated again by the next load.
    Status saved = write_v1_backup_and_migrated(doc, cfg, file);
    if (!saved.ok()) log_line(fmt::format("Failed to save config.json v1 → v2: {}", saved.error().full()));
    else log_line(fmt::format("config.json v1 → v2 ({} profil)", cfg.profiles.size()));
    normalise(cfg);
    return cfg;
}

}  // namespace

// For callers that do not hold the lock. An old file makes this function seek the lock itself, for
// as long as kConfigLoadLockWait allows.
ConfigLoadResult load_config(const fs::path& file, const fs::path& gale_profiles_folder) {
    return load_config_with(file, gale_profiles_folder, false);
}

// The caller must hold the lock of this file already. Nothing here checks that, and a version-1
// file is rewritten on the strength of it.
ConfigLoadResult load_config_under_lock(const fs::path& file, const fs::path& gale_profiles_folder) {
    return load_config_with(file, gale_profiles_folder, true);
}

// Tells an absent file from one that holds default settings, which load_config_under_lock returns
// alike. An unreadable or damaged file is not absent and comes back as an error inside the result.
std::optional<ConfigLoadResult> load_present_config_under_lock(const fs::path& file, const fs::path& gale_profiles_folder) {
    bool missing = false;
    ConfigLoadResult loaded = load_config_with(file, gale_profiles_folder, true, &missing);
    if (missing) return std::nullopt;
    return loaded;
}

AppConfig load_or_recover_config() { return load_or_recover_config_at(config_file_path()); }

// Renames the damaged file and returns the notice for the user. Afterwards no file is left at its
// old place, so a load before the next save gives defaults. This function takes no lock;
// load_or_recover_config_at holds it around the call.
Result<std::string> set_config_aside(const fs::path& file, std::string_view problem) {
    // A config.json that is a link: its file is what is damaged. That file is
    // set aside in its own folder and the link stays, so that the next save
    // goes on into the file the link names.
    VORDA_TRY_ASSIGN(fs::path damaged, link_chain_end(file));
    // An earlier set-aside keeps its name: a second one within the same
    // second takes the next free "-2", "-3", … name.
    VORDA_TRY_ASSIGN(fs::path aside, rename_to_free_name(damaged, backup_path(damaged, ".broken-" +
                                                                                   format_local(local_now(), "%Y%m%d-%H%M%S"))));
    log_line(fmt::format("config.json cannot be read ({}), set aside: {}", problem, path_display(aside)));
    // The path first: it is this program's own, the problem may quote the file.
    std::string notice = fill_placeholder(tr("config.json cannot be read ({problem}), set aside: {path}"), "{path}",
                                          path_display(aside));
    return fill_placeholder(notice, "{problem}", problem);
}

// Always gives usable settings, and two fields tell what happened. With load_problem set, the file
// is still in place and save_config will refuse; with set_aside_notice set, the damaged file was
// moved away and saving works.
AppConfig load_or_recover_config_at(const fs::path& file) {
    auto r = load_config(file, gale_profiles_dir());
    if (r.ok()) return std::move(r).value();
    // Setting the file aside is a change of it: under config.lock, decided on
    // the file as it is then, since another program may have set it aside and
    // written a good one meanwhile. The wait is short (the desktop program
    // loads on its drawing thread); past it the file stays where it is.
    std::optional<StateFileLock> lock;
    if (!r.error().keep_file) {
        auto locked = lock_state_file_within(state_lock_path(file), kConfigLoadLockWait);
        if (locked.ok()) {
            // The lock moves to the outer variable because it has to outlast this block: it must
            // still be held when set_config_aside renames the file.
            lock.emplace(std::move(locked).value());
            // This second result replaces the first, so the decisions below rest on what the file
            // holds under the lock. It may be good by now, or fail in another way that requires
            // keeping it.
            r = load_config_under_lock(file, gale_profiles_dir());
            if (r.ok()) return std::move(r).value();
        } else {
            log_line(fmt::format("config.json cannot be set aside now: {}", locked.error().full()));
        }
    }
    ConfigLoadError err = std::move(r).error();
    std::string text = err.error.full();
    AppConfig c = default_config();
    // Two cases end here: an error that forbids touching the file, and a damaged file whose lock
    // could not be had in time.
    if (err.keep_file || !lock) {
        log_line(fmt::format("config.json is unusable, leaving it unchanged: {}", text));
        // This text is what save_config tests, so the defaults returned here cannot overwrite the
        // file that is still there.
        c.load_problem = text;
        return c;
    }
    // Reached only with the lock held and content known to be damaged.
    auto notice = set_config_aside(file, text);
    if (!notice.ok()) {
        // The corrupt file is still in place: protect it from being
        // overwritten, as for an unreadable file.
        log_line(fmt::format("config.json cannot be read ({}), and it could not be set aside: {}", text,
                             notice.error().full()));
        c.load_problem = text;
        return c;
    }
    // load_problem stays unset here: the old place is free, so the next save may write a new
    // config.json.
    c.set_aside_notice = std::move(notice).value();
    return c;
}

namespace {

constexpr const char* kConfigUnusable = "Settings cannot be saved because config.json cannot be loaded";

}  // namespace

// Puts the problem inside as the cause and the fixed sentence outside as the message.
// config_unusable_problem depends on exactly this nesting.
Error config_unusable_error(std::string_view problem) {
    return Error(std::string(problem)).context(kConfigUnusable);
}

std::optional<std::string> config_unusable_problem(const Error& e) {
    // The error is recognised by its outer text. One that has been wrapped in a further context no
    // longer matches, so ask before adding any.
    if (e.message() != kConfigUnusable || !e.cause()) return std::nullopt;
    return e.cause()->full();
}

// Writes to the standard path, even when the settings were loaded from another one. Neither this
// function nor write_config_file takes the state file lock, so a caller that shares the file with
// other programs has to hold it.
Status save_config(const AppConfig& c) {
    if (c.load_problem) return config_unusable_error(*c.load_problem);
    return write_config_file(c, config_file_path());
}

// Compares addresses without their final slashes, so "host/" finds an entry stored as "host".
// Letter case counts, and blanks are trimmed from the address asked for but not from the stored
// one.
std::optional<std::string> server_client_id(const AppConfig& c, std::string_view server) {
    std::string wanted = trim_trailing_slashes(trim_unicode(server));
    for (const auto& [key, sc] : c.servers) {
        if (trim_trailing_slashes(key) != wanted) continue;
        // The first matching entry decides. When its client id is unset or blank the answer is
        // none, and later entries that differ only in slashes are not tried.
        if (!sc.client_id || trim_unicode(*sc.client_id).empty()) return std::nullopt;
        return sc.client_id;
    }
    return std::nullopt;
}

}  // namespace vorda
