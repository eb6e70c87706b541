// config.json: its records, loading (with the version-1 migration and the
// setting aside of an unusable file), saving, and invite codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"

namespace vorda {

// ---- Records ---------------------------------------------------------------

// Kind of forge: Forgejo (also Gitea) or GitLab. JSON: "Forgejo" / "GitLab".
enum class ServerKind { Forgejo, GitLab };
// Kind of a stored login. JSON: "oauth" / "token".
enum class AuthKind { OAuth, Token };
// A profile's part in its modpack. JSON: "subscriber" / "owner".
enum class Role { Subscriber, Owner };

inline constexpr const char* kDefaultPackage = "brevik-files";
inline constexpr const char* kDefaultBranch = "main";

// Where a modpack lives; also the payload of an invite code.
struct RemoteConfig {
    std::string server;
    std::string owner;
    std::string repo;
    std::string package = kDefaultPackage;
    std::string branch = kDefaultBranch;
    std::string read_token;  // empty when none
    std::optional<std::string> client_id;
    std::optional<ServerKind> kind;

    bool operator==(const RemoteConfig&) const = default;
};

// A profile's modpack link.
struct Link {
    RemoteConfig remote;
    Role role = Role::Subscriber;
    std::optional<std::string> installed_version;
    std::vector<std::string> owner_ignore;
    std::optional<std::string> pack;
    std::optional<std::string> description;

    bool operator==(const Link&) const = default;
};

// Where a profile lives and who owns its folder. JSON: an object tagged by
// "type" ("managed", "gale" with "gale_id" and "gale_name", "folder").
struct ProfileKind {
    enum class Type { Managed, Gale, Folder };
    Type type = Type::Managed;
    int64_t gale_id = -1;   // Gale only; -1 = no Gale database id
    std::string gale_name;  // Gale only

    static ProfileKind managed() { return {}; }
    static ProfileKind folder() { return ProfileKind{Type::Folder, -1, {}}; }
    static ProfileKind gale(int64_t id, std::string name) { return ProfileKind{Type::Gale, id, std::move(name)}; }
    bool is_managed() const { return type == Type::Managed; }
    bool is_gale() const { return type == Type::Gale; }
    bool is_folder() const { return type == Type::Folder; }

    bool operator==(const ProfileKind& o) const {
        if (type != o.type) return false;
        return type != Type::Gale || (gale_id == o.gale_id && gale_name == o.gale_name);
    }
};

struct Profile {
    std::string id;    // 8 lowercase hex digits
    std::string name;  // 1 to 80 characters
    ProfileKind kind;
    std::filesystem::path path;
    bool allow_write = false;
    std::vector<std::string> keep_local;
    std::optional<std::string> bepinex_pack;
    std::string custom_args;
    std::string created;  // RFC 3339, empty for records of older versions
    std::optional<Link> link;

    bool operator==(const Profile&) const = default;
};

inline constexpr const char* kReadOnlyProfileMessage =
    "This profile is read-only (Gale). Allow writing on the Profiles page, or import it as a copy.";

// Gale kind without allow_write.
bool is_read_only(const Profile& p);
// Fails with kReadOnlyProfileMessage for a read-only profile.
Status check_profile_writable(const Profile& p);

struct Settings {
    bool check_on_start = true;
    std::optional<std::filesystem::path> game_dir_override;
    float zoom = 1.15f;
    std::optional<std::string> update_repo;
    std::optional<std::string> language;
    bool mcp_autostart = true;
    uint64_t download_limit_kib = 0;  // 0 = no limit

    bool operator==(const Settings&) const = default;
};

// Where the desktop program looks for its own releases when `update_repo` is
// absent or blank: the project's release page.
inline constexpr const char* kDefaultUpdateRepo = "https://codeberg.org/pelmark/vorda";

struct ServerConfig {
    std::optional<std::string> client_id;

    bool operator==(const ServerConfig&) const = default;
};

inline constexpr uint32_t kConfigVersion = 2;

// The whole of config.json.
struct AppConfig {
    uint32_t version = kConfigVersion;
    std::vector<Profile> profiles;
    std::optional<std::string> active_profile;
    // Keyed by the address text exactly as stored; std::map keeps ascending byte order.
    std::map<std::string, ServerConfig> servers;
    Settings settings;
    std::string legacy_write_token;  // empty when none
    std::optional<std::string> legacy_write_server;
    // In memory only: set when config.json had to be left untouched; every
    // save_config fails while it is present.
    std::optional<std::string> load_problem;
    // In memory only: the log's line ("config.json cannot be read (…), set
    // aside: …") when the load that made this configuration moved a corrupt
    // config.json aside. The programs show it to the user once: vorda-cli on
    // standard error, the desktop program in its status bar.
    std::optional<std::string> set_aside_notice;

    // First profile with exactly this id, or nullptr.
    Profile* find_profile(std::string_view id);
    const Profile* find_profile(std::string_view id) const;
};

// The version-1 file (read only, turned into one profile on load).
struct V1Config {
    std::optional<RemoteConfig> remote;
    std::optional<std::filesystem::path> target_dir;
    std::vector<std::string> keep_local;
    std::optional<std::string> installed_version;
    std::string write_token;
    std::string pack_name;
    std::vector<std::string> owner_ignore;
};

// ---- Enumeration names ----------------------------------------------------------

const char* server_kind_name(ServerKind k);  // "Forgejo" / "GitLab"
const char* auth_kind_name(AuthKind k);      // "oauth" / "token"
const char* role_name(Role r);               // "subscriber" / "owner"

// ---- Reading from a generic JSON value ------------------------------------
// Keys are matched exactly, unknown keys skipped, a repeated key counts once
// with its last value. Errors are the reader's record-level messages.

Result<AppConfig> read_app_config(const JsonValue& v);
Result<Settings> read_settings(const JsonValue& v);
Result<ServerConfig> read_server_config(const JsonValue& v);
Result<Profile> read_profile(const JsonValue& v);
Result<ProfileKind> read_profile_kind(const JsonValue& v);
Result<Link> read_link(const JsonValue& v);
Result<RemoteConfig> read_remote_config(const JsonValue& v);
Result<V1Config> read_v1_config(const JsonValue& v);
Result<Role> read_role(const JsonValue& v);
Result<ServerKind> read_server_kind(const JsonValue& v);
// null gives none.
Result<std::optional<ServerKind>> read_optional_server_kind_value(const JsonValue& v);
// AuthKind from a JSON string ("oauth" / "token").
Result<AuthKind> read_kind_variant_name_owned(const JsonValue& v);
// AuthKind from a one-key object whose key is the name.
Result<AuthKind> read_kind_variant_name(const JsonValue& v);

// ---- Reading straight from JSON text --------------------------------------
// As above, but a key repeated in one object fails with "duplicate field `{}`".

Result<RemoteConfig> read_remote_config_json(std::string_view text);
// White space, then null (none) or a ServerKind name.
Result<std::optional<ServerKind>> read_optional_server_kind(std::string_view json_text);
Result<std::optional<ServerKind>> read_optional_server_kind_bytes(std::string_view json_bytes);

// ---- Writing ----------------------------------------------------------------
// Members in record order, with the omissions of the file form. Paths that are
// not valid UTF-8 fail with "path contains invalid UTF-8 characters".

Result<JsonValue> app_config_json(const AppConfig& c);
Result<JsonValue> settings_json(const Settings& s);
JsonValue server_config_json(const ServerConfig& s);
Result<JsonValue> profile_json(const Profile& p);
JsonValue profile_kind_json(const ProfileKind& k);
JsonValue link_json(const Link& l);
JsonValue remote_config_json(const RemoteConfig& r);
// "Forgejo"/"GitLab", or null when absent.
JsonValue server_kind_entry_value(std::optional<ServerKind> k);
JsonValue auth_kind_entry_value(AuthKind k);
// Adds `key: "Forgejo" | "GitLab" | null` to an object being built.
void write_server_kind_entry(JsonObjectBuilder& obj, std::string key, std::optional<ServerKind> k);
void write_auth_kind_entry(JsonObjectBuilder& obj, std::string key, AuthKind k);

// The text of config.json: two-space indent, no final line break.
Result<std::string> config_file_text(const AppConfig& c);
// Writes that text with write_atomic, owner-only (0600).
Status write_config_file(const AppConfig& c, const std::filesystem::path& file);
// The same content as a JSON value with every object's keys in ascending
// order (the diagnostics copy); zoom as the float widened to a double.
Result<JsonValue> write_app_config(const AppConfig& c);

// ---- Loading and saving -------------------------------------------------------

struct ConfigLoadError {
    Error error;
    // True: the file must stay untouched (unreadable, or of a newer version).
    // False: the file is corrupt and may be set aside.
    bool keep_file = false;
};

class [[nodiscard]] ConfigLoadResult {
public:
    ConfigLoadResult(AppConfig c) : v_(std::in_place_index<0>, std::move(c)) {}
    ConfigLoadResult(ConfigLoadError e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    AppConfig& value() & { return std::get<0>(v_); }
    AppConfig&& value() && { return std::get<0>(std::move(v_)); }
    ConfigLoadError& error() & { return std::get<1>(v_); }
    ConfigLoadError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<AppConfig, ConfigLoadError> v_;
};

// The default configuration (version 2, no profiles, default settings).
AppConfig default_config();

// Path of config.json in config_dir().
std::filesystem::path config_file_path();

// Reads (and migrates a version-1) config file. A missing file gives the
// default configuration. gale_profiles_folder is used by the migration only.
// The migration's rewrite takes config.lock, waiting at most
// kConfigLoadLockWait for it (past that the rewrite is logged as failed).
ConfigLoadResult load_config(const std::filesystem::path& file, const std::filesystem::path& gale_profiles_folder);
// The same for a caller that holds config.lock already.
ConfigLoadResult load_config_under_lock(const std::filesystem::path& file,
                                        const std::filesystem::path& gale_profiles_folder);
inline constexpr std::chrono::milliseconds kConfigLoadLockWait{1000};
// The same, but none when the file is missing (a link that leads to no file
// counts as missing too) instead of the defaults.
std::optional<ConfigLoadResult> load_present_config_under_lock(const std::filesystem::path& file,
                                                               const std::filesystem::path& gale_profiles_folder);

// Moves a corrupt config file aside, by a rename within its folder, to
// ".broken-{%Y%m%d-%H%M%S}" (or the next free "-2", "-3", … name) and logs
// it; returns that notice for the user, in the UI language ("config.json
// cannot be read ({}), set aside: {}" with `problem` and the new path). A
// file that is a symbolic link has the file it leads to moved aside, in that
// file's folder; the link stays. Fails when it cannot be moved: then it is
// still in place.
Result<std::string> set_config_aside(const std::filesystem::path& file, std::string_view problem);

// config.json in config_dir(); never fails. An unusable file is left in place
// (load_problem set) or set aside as ".broken-{time}" when corrupt
// (set_aside_notice set).
AppConfig load_or_recover_config();
// The same for another file.
AppConfig load_or_recover_config_at(const std::filesystem::path& file);

// Why a save is refused while config.json is left in place ("Settings cannot
// be saved because config.json cannot be loaded: {problem}").
Error config_unusable_error(std::string_view problem);
// The problem text of such a refusal, when `e` is one.
std::optional<std::string> config_unusable_problem(const Error& e);

// Writes config.json in config_dir(); refused while load_problem is present.
// Replaces the whole file with `c`: only for a configuration just read under
// the lock. Every other change goes through edit_config_file
// (config/config_edit.hpp).
Status save_config(const AppConfig& c);

// OAuth client id stored for a server address (trailing "/" ignored).
std::optional<std::string> server_client_id(const AppConfig& c, std::string_view server);

// The path beside `file` whose name is file's name followed by `suffix`.
std::filesystem::path backup_path(const std::filesystem::path& file, std::string_view suffix);

template <typename... Args>
Error error_from_args_config(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// ---- Invite codes and remotes -------------------------------------------------

inline constexpr const char* kInvitePrefix = "brevik1:";

// "brevik1:" + URL-safe Base64 (no "=") of the compact RemoteConfig JSON, with
// read_token = the given token trimmed and the server without trailing "/".
std::string make_invite_code(const RemoteConfig& remote, std::string_view read_token);

// Reads a pasted code (white space anywhere is ignored) and checks that it
// names an http(s) server, an owner and a repository.
Result<RemoteConfig> parse_invite_code(std::string_view text);

// Whether an http(s) address names a host once a user part ("…@") and a port
// are taken off its authority: "http://", "http://:80", "http://@" do not.
bool names_a_host(std::string_view server);

// A RemoteConfig named by hand: server trimmed and without trailing "/",
// owner and repo trimmed, default package and branch.
RemoteConfig new_remote_config(std::string_view server, std::string_view owner, std::string_view repo);

// "{server without trailing /}/{owner}/{repo}".
std::string remote_label(const RemoteConfig& r);

// Compact JSON of a RemoteConfig (the invite payload form).
std::string remote_config_compact_json(const RemoteConfig& r);

}  // namespace vorda
