// Parsing, the checks made before anything is loaded, the context, and the
// dispatch to the command handlers.
#include <fmt/format.h>

#include "lib/applog.hpp"
#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "config/config.hpp"
#include "auth/credentials.hpp"
#include "lib/i18n.hpp"
#include "lib/paths.hpp"
#include "remote/throttle.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

// Moves a legacy write token into the token store; never fails the command.
void run_legacy_token_migration(CliContext& ctx) {
    if (trim_unicode(ctx.config.legacy_write_token).empty() || ctx.config.load_problem) return;
    AppConfig copy = ctx.config;
    auto moved = migrate_legacy_write_token(copy, ctx.store());
    if (!moved.ok()) {
        log_line(fmt::format("{}: {}", "Legacy token migration", moved.error().full()));
        return;
    }
    if (!trim_unicode(copy.legacy_write_token).empty()) return;
    auto saved = edit_config(ctx, [](AppConfig& c) -> CliStatus {
        c.legacy_write_token.clear();
        c.legacy_write_server.reset();
        return {};
    });
    if (!saved.ok()) {
        log_line(fmt::format("{}: {}", "Legacy token migration, saving", saved.error().error.full()));
        return;
    }
    // The user learns here that their login moved: the log alone is not read.
    std::string message = legacy_token_migration_message(moved.value());
    log_line(message);
    cli_err(message + "\n");
}

}  // namespace

CliStatus run_cli_command(const std::vector<std::string>& words) {
    VORDA_TRY_ASSIGN(CliArgs args, parse_cli_words(words));
    const auto& p = args.positionals;
    if ((!p.empty() && p[0] == "help") || has_flag(args.options, "help")) {
        cli_out(fmt::format("{}\n", tr(kUsageText)));
        return {};
    }
    if (has_flag(args.options, "version")) {
        cli_out(fmt::format("{}\n", kLibraryNameVersion));
        return {};
    }
    if (p.empty()) return usage_error(std::string(tr("Missing command.")));
    VORDA_TRY(check_command_rules(args));

    CliContext ctx;
    ctx.config = load_or_recover_config();
    // The user's profiles seem gone when config.json was corrupt: say where it went.
    if (ctx.config.set_aside_notice) cli_err(fmt::format("{}: {}\n", tr("Warning"), *ctx.config.set_aside_notice));
    // Left in place (not UTF-8, a newer version's): without a word the user
    // would read "no profiles" as the truth.
    if (ctx.config.load_problem)
        cli_err(fmt::format("{}: {}\n", tr("Warning"),
                            tr_colon("config.json cannot be used and is left unchanged", *ctx.config.load_problem)));
    ctx.credentials_path = config_dir() / "credentials.json";
    set_download_limit(kib_to_bytes_per_second(ctx.config.settings.download_limit_kib));
    run_legacy_token_migration(ctx);

    const std::string& cmd = p[0];
    if (cmd == "profiles") return cmd_profiles(ctx, args);
    if (cmd == "gale") return cmd_gale(ctx, args.positionals);
    if (cmd == "snapshot") return cmd_snapshot(ctx, args);
    if (cmd == "settings") return cmd_settings(ctx, args);
    if (cmd == "join") return cmd_join(ctx, args);
    if (cmd == "status") return cmd_status_pull(ctx, args.options, false);
    if (cmd == "pull") return cmd_status_pull(ctx, args.options, true);
    if (cmd == "reinstall") return cmd_reinstall(ctx, args.options);
    if (cmd == "verify") return cmd_verify(ctx, args.options);
    if (cmd == "login") return cmd_login(ctx, args);
    if (cmd == "logout") return cmd_logout(ctx, args);
    if (cmd == "whoami") return cmd_whoami(ctx, args);
    if (cmd == "publish") return cmd_publish(ctx, args.options);
    if (cmd == "invite") return cmd_invite(ctx, args.options);
    if (cmd == "webhook") return cmd_webhook(ctx, args);
    if (cmd == "push") return cmd_push(ctx, args);
    if (cmd == "schedule") return cmd_schedule(ctx, args);
    if (cmd == "history") return cmd_history(ctx, args.options);
    if (cmd == "rollback") return cmd_rollback(ctx, args);
    if (cmd == "launch") return cmd_launch(ctx, args.options);
    if (cmd == "diag") return cmd_diag(ctx, args);
    if (cmd == "logs") return cmd_logs(ctx, args.options);
    if (cmd == "mods") return cmd_mods(ctx, args.options);
    if (cmd == "ts") return cmd_ts(ctx, args);
    if (cmd == "version") {
        cli_out(fmt::format("{}\n", kLibraryNameVersion));
        return {};
    }
    return usage_error(tr_colon("Unknown command", cmd));
}

}  // namespace vorda
