// Stored logins to forge servers (credentials.json, guarded by auth.lock),
// token refresh and renewal, server addresses, the token login and the
// migration of the legacy write token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "lib/clock.hpp"
#include "lib/error.hpp"
#include "lib/state_file.hpp"
#include "lib/unique_fd.hpp"
#include "remote/remote.hpp"

namespace vorda {

inline constexpr const char* kLoginExpired = "The login has expired, please log in again.";
// A refresh whose answer did not say what the server did with it.
inline constexpr const char* kRefreshUnconfirmed =
    "The server may have renewed the login without confirming it; logging in again fixes that";
// A removal of a login over a credentials.json that could not be read: the
// file was set aside at "{path}" and may still hold the tokens of "{server}".
inline constexpr const char* kLoginKeptAsideMessage =
    "credentials.json could not be read and was set aside at {path}; it may still hold the login to {server}: delete "
    "that file yourself";

struct Credentials {
    std::string server;
    AuthKind kind = AuthKind::Token;
    std::string access;
    std::optional<std::string> refresh;
    std::optional<int64_t> expires_at;  // Unix seconds (UTC)
    std::optional<std::string> client_id;
    std::optional<ServerKind> server_kind;
    std::string login;

    bool operator==(const Credentials&) const = default;
};

// The store is the path of credentials.json; every operation reads it afresh.
struct TokenStore {
    std::filesystem::path path;

    // credentials.json in the configuration folder.
    static TokenStore in_config_dir();
    std::filesystem::path lock_path() const;
};

// The exclusive flock on auth.lock; released when dropped.
using AuthLock = StateFileLock;

using CredentialsMap = std::map<std::string, Credentials>;

// Waits for the lock as long as another holder keeps it.
Result<AuthLock> lock_credentials_store(const TokenStore& store);
Result<CredentialsMap> parse_credentials_file(const std::filesystem::path& file);
// A corrupt file is set aside as "{name}.broken-{time}" and gives an empty map
// (behind a link, the file it leads to, in its own folder; the link stays).
Result<CredentialsMap> load_credentials(const TokenStore& store);
// The file text: pretty-printed, keys sorted, no final line break.
std::string credentials_file_text(const CredentialsMap& map);
Status write_credentials_file(const std::filesystem::path& file, const CredentialsMap& map);
// The caller holds the AuthLock for these two.
Status save_credentials(const TokenStore& store, Credentials creds);
// A damaged file is set aside and the removal fails with
// kLoginKeptAsideMessage: the copy may still hold the login.
Status remove_credentials(const TokenStore& store, std::string_view server);
std::optional<Credentials> find_credentials(const TokenStore& store, std::string_view server);

Result<std::string> access_token_for(const TokenStore& store, std::string_view server);
Result<bool> renew_rejected_login(const TokenStore& store, std::string_view server);
Result<ForgeClient> logged_in_client(const TokenStore& store, const RemoteConfig& remote);
std::optional<std::string> stored_login(const TokenStore& store, std::string_view server);
// The same, from a map read before: the login name while its tokens are usable.
std::optional<std::string> stored_login_in(const CredentialsMap& map, std::string_view server);
Status log_out_of_server(const TokenStore& store, std::string_view server);

std::string normalize_server_address(std::string_view server);
// now_unix_seconds() + seconds, saturating at the ends of the 64-bit range.
int64_t expiry_from_now(uint64_t seconds);

// ---- Server addresses and the token login ----------------------------------

Result<std::string> validate_server_address(std::string_view text);
// Checks a personal access token against the server; stores nothing.
Result<Credentials> login_with_token(std::string_view server, std::string_view token);

// Moves the legacy write token of config.json into the store; returns the
// servers it was saved for. The caller saves config.json.
Result<std::vector<std::string>> migrate_legacy_write_token(AppConfig& config, const TokenStore& store);
std::string legacy_token_migration_message(const std::vector<std::string>& servers);

}  // namespace vorda
