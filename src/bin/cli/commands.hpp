// The command handlers of vorda-cli and the shared pieces some of them use.
#pragma once

#include <string>
#include <vector>

#include "bin/cli/args.hpp"
#include "bin/cli/context.hpp"
#include "bin/cli/result.hpp"
#include "gale/gale.hpp"

namespace vorda {

inline constexpr const char* kNotLinkedCli = "This profile is not linked to a modpack (vorda-cli join … or publish …)";
// Shown in English in every UI language.
inline constexpr const char* kInsecureHttpWarning =
    "This server uses an unencrypted (http://) connection: the login, the tokens and the downloaded mods can be "
    "intercepted or replaced in transit. Use it only on a trusted network, or ask the server's host to set up https!";

// Runs the command-line words left after --lang was taken out.
CliStatus run_cli_command(const std::vector<std::string>& words);

// Profiles, Gale, snapshots, settings.
CliStatus cmd_profiles(CliContext& ctx, const CliArgs& args);
// profiles import-code, import-file, export-file and export-code.
CliStatus cmd_profiles_share(CliContext& ctx, const CliArgs& args);
CliStatus cmd_gale(CliContext& ctx, const std::vector<std::string>& positionals);
CliStatus cmd_snapshot(CliContext& ctx, const CliArgs& args);
CliStatus cmd_settings(CliContext& ctx, const CliArgs& args);

CliResult<GaleProfile> find_gale_profile_by_name(const std::vector<GaleProfile>& profiles, std::string_view name);
std::vector<GaleProfile> read_gale_profiles_logged();

// Subscriber commands.
CliStatus cmd_join(CliContext& ctx, const CliArgs& args);
CliStatus cmd_status_pull(CliContext& ctx, const CliOptions& options, bool pull);
CliStatus cmd_reinstall(CliContext& ctx, const CliOptions& options);
CliStatus cmd_verify(CliContext& ctx, const CliOptions& options);

// Logins.
CliStatus cmd_login(CliContext& ctx, const CliArgs& args);
CliStatus cmd_logout(CliContext& ctx, const CliArgs& args);
CliStatus cmd_whoami(CliContext& ctx, const CliArgs& args);
CliResult<std::string> require_server_option(const AppConfig& config, const std::optional<std::string>& given,
                                             const Profile* profile);
CliStatus store_pack_client_id(CliContext& ctx, const RemoteConfig& remote);

// Owner commands.
CliStatus cmd_publish(CliContext& ctx, const CliOptions& options);
CliStatus cmd_invite(CliContext& ctx, const CliOptions& options);
CliStatus cmd_webhook(CliContext& ctx, const CliArgs& args);
CliStatus cmd_push(CliContext& ctx, const CliArgs& args);
CliStatus cmd_schedule(CliContext& ctx, const CliArgs& args);
CliStatus cmd_history(CliContext& ctx, const CliOptions& options);
CliStatus cmd_rollback(CliContext& ctx, const CliArgs& args);

// Game and mods.
CliStatus cmd_launch(CliContext& ctx, const CliOptions& options);
CliStatus cmd_diag(CliContext& ctx, const CliArgs& args);
CliStatus cmd_logs(CliContext& ctx, const CliOptions& options);
CliStatus cmd_mods(CliContext& ctx, const CliOptions& options);
CliStatus cmd_ts(CliContext& ctx, const CliArgs& args);

// A word for a POSIX shell command line.
std::string quote_shell_word(std::string_view word);

// Two remotes name the same modpack (server, owner and repository, ASCII case ignored).
bool is_same_remote(const RemoteConfig& a, const RemoteConfig& b);

}  // namespace vorda
