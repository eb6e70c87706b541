// launch, diag and logs.
#include <fmt/format.h>

#include "lib/applog.hpp"
#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/diagnostics.hpp"
#include "launch/discovery.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "launch/launch.hpp"
#include "mods/mods.hpp"
#include "mods/plugin_index.hpp"
#include "pull/pull.hpp"
#include "ts/client.hpp"

namespace vorda {

// The handlers here work on the profile selected_profile returns and leave the real work to the
// launch, diagnostics and mod code. cmd_launch gathers issues from the preflight and from a
// modpack update check into one list, prints them all, then either prints the command line or
// starts the game. cmd_diag writes a zip for the modpack owner. cmd_logs lists the log files, with
// their last lines on request, and closes with the crash report that last_session_text builds from
// the profile's BepInEx log.
CliStatus cmd_launch(CliContext& ctx, const CliOptions& options) {
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    VORDA_TRY_ASSIGN(std::filesystem::path game_dir, find_game_dir(ctx.config.settings.game_dir_override));
    // Leaves before the preflight and the update check, so --vanilla and --dry-run have no effect
    // beside --steam-options.
    if (has_flag(options, "steam-options")) {
        VORDA_TRY_ASSIGN(std::string text, steam_launch_options(profile, game_dir));
        // Only the text on standard output, so that it can be piped to the clipboard.
        cli_err(fmt::format("{}\n", tr(kSteamLaunchOptionsNote)));
        cli_out(text + "\n");
        return {};
    }
    bool vanilla = has_flag(options, "vanilla");
    std::vector<PreflightIssue> issues = launch_preflight(profile, game_dir, vanilla);

    const auto& link = profile.link;
    // A failed check adds no issue, so an unreachable server does not hold up the launch.
    if (!vanilla && link && link->role == Role::Subscriber && link->installed_version) {
        auto state = check_pack_update(profile, no_progress(), ctx.cancel);
        if (state.ok() && state.value() && state.value()->plan.has_work()) {
            const RemoteState& s = *state.value();
            std::string text = modpack_difference_text(s.mod_changes, s.plan.download.size(), s.plan.delete_.size(),
                                                       s.manifest.version);
            if (!text.empty()) {
                log_line(fmt::format("Launch check of \"{}\": {}", profile.name, text));
                // The false marks the issue as not severe: an outdated modpack is a warning and
                // the game still starts.
                issues.push_back(PreflightIssue{fmt::format("{} {}", text, tr("Run: vorda-cli pull")), false});
            }
        }
    }
    for (const auto& issue : issues) {
        cli_err(fmt::format("{} {}\n", issue.severe ? tr("Error:") : tr("Warning:"), shown(issue.text)));
    }

    // Comes before the severe issues are refused, so a dry run prints the command line even where
    // a real launch would stop.
    if (has_flag(options, "dry-run")) {
        VORDA_TRY_ASSIGN(LaunchCommand cmd, build_launch_command(profile, game_dir, vanilla));
        std::string line;
        auto add = [&](const std::string& word) {
            if (!line.empty()) line += ' ';
            line += word;
        };
        // Variables lead the line as NAME=value, which a shell applies to the program that
        // follows. Only the value is quoted, since a quoted name would no longer be read as an
        // assignment.
        for (const auto& [name, value] : cmd.env) add(fmt::format("{}={}", name, quote_shell_word(lossy_utf8_text(value))));
        add(quote_shell_word(lossy_utf8_text(cmd.program)));
        for (const auto& arg : cmd.args) add(quote_shell_word(lossy_utf8_text(arg)));
        cli_out(line + "\n");
        return {};
    }
    for (const auto& issue : issues) {
        if (issue.severe) return plain_error(issue.text);
    }
    VORDA_TRY(launch_game(profile, game_dir, vanilla, print_cli_progress()));
    end_pending_progress_line();
    cli_out(fmt::format("{}\n", tr("Steam is starting the game…")));
    return {};
}

CliStatus cmd_diag(CliContext& ctx, const CliArgs& args) {
    // The first positional is the command word itself, so "diag out.zip" counts two and the file
    // is at index 1.
    if (args.positionals.size() < 2) return missing_argument_error(tr("the output .zip file"));
    std::filesystem::path target = args.positionals[1];
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
    // A flag of its own that nothing here raises, so setting ctx.cancel does not stop the zip from
    // being written.
    CancelFlag never = make_cancel_flag();
    VORDA_TRY_ASSIGN(std::filesystem::path written,
                     write_diagnostics_zip(ctx.config, profile, target, print_cli_progress(), never));
    end_pending_progress_line();
    cli_out(fmt::format("{}: {}\n{}\n", tr("Done"), shown(path_display(written)), tr("Send this file to the modpack owner.")));
    return {};
}

namespace {

// The last game session's report, as the desktop's crash banner tells it,
// with the command that installs or enables what a missing dependency needs.
std::string last_session_text(const Profile& profile) {
    const std::filesystem::path log = profile.path / "BepInEx" / "LogOutput.log";
    auto found = scan_installed_mods(profile.path);
    // An empty text means there is nothing to tell; cmd_logs prints it as it is.
    if (!found.ok()) return {};
    std::vector<ModRef> mods;
    for (const InstalledMod& m : found.value()) mods.push_back(m.mod);
    const PluginIndex index = index_profile_plugins(profile.path, mods);
    auto report = analyse_crash_log(log, mods, &index);
    if (!report) return {};
    const auto& [mod, n] = report->suspects.front();
    // With 12 errors, 5 of them naming the first suspect, this reads "12 error(s); 5 of them name"
    // and the mod. The mod's key goes in last, so braces in it are not taken for a placeholder.
    std::string text = tr_owned("Last game session: {errors} error(s); {n} of them name {mod}.");
    text = fill_placeholder(text, "{errors}", std::to_string(report->error_count));
    text = fill_placeholder(text, "{n}", std::to_string(n));
    std::string out = "\n" + fill_placeholder(text, "{mod}", shown(mod.key())) + "\n";
    // Has to run before the loop, which reads each dependency's package and whether it is
    // confirmed.
    name_packages_by_search(new_http_agent(ts_base_url(), std::nullopt), report->missing_dependencies);
    for (const MissingDependency& d : report->missing_dependencies) {
        out += fmt::format("  {}: {}", tr("Missing dependency"), shown(d.dependency));
        if (!d.plugin.empty()) out += " " + fill_placeholder(tr("(needed by {plugin})"), "{plugin}", shown(d.plugin));
        out += "\n";
        std::string how;
        // An installed but disabled provider needs only the toggle command. With no provider, a
        // package name that parses gets an install command. Otherwise, as with an enabled
        // provider, no hint follows.
        if (d.provider && !d.provider->enabled) {
            how = fill_placeholder(tr("{mod} provides it but is disabled: vorda-cli ts toggle {mod} on"), "{mod}",
                                   shown(d.provider->key()));
        } else if (auto ref = parse_full_name(d.package); ref && !d.provider) {
            how = fill_placeholder(
                d.package_confirmed
                    ? tr("the Thunderstore package {package} provides it: vorda-cli ts install {mod}")
                    : tr("the Thunderstore package {package} probably provides it: vorda-cli ts install {mod}"),
                "{package}", shown(d.package));
            how = fill_placeholder(how, "{mod}", shown(ref->key()));
        }
        if (!how.empty()) out += "    " + how + "\n";
    }
    return out;
}

}  // namespace

CliStatus cmd_logs(CliContext& ctx, const CliOptions& options) {
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    // Unlike in cmd_launch, a game folder that is not found is no error: the list is then made
    // without one.
    auto game = find_game_dir(ctx.config.settings.game_dir_override);
    std::optional<std::filesystem::path> game_dir;
    if (game.ok()) game_dir = game.value();
    std::optional<uint32_t> tail;
    // A bad number ends the command before any log is listed.
    if (options.count("tail")) {
        VORDA_TRY_ASSIGN(uint32_t n, option_positive_int(options, "tail"));
        tail = n;
    }
    for (const auto& log : list_log_files(profile, game_dir)) {
        std::string size = log.exists ? format_size(log.size) : std::string(tr("not found"));
        cli_out(fmt::format("{}: {} ({})\n", log.label, shown(path_display(log.path)), size));
        if (!tail || !log.exists) continue;
        auto lines = read_log_tail(log.path, *tail);
        if (!lines.ok()) {
            // One unreadable log does not end the listing or fail the command.
            cli_err(fmt::format("    {}: {}\n", tr("Error: not readable"), shown(lines.error().message())));
            continue;
        }
        std::string out;
        for (const auto& l : lines.value()) out += fmt::format("    {}\n", shown(l));
        cli_out(out);
    }
    cli_out(last_session_text(profile));
    return {};
}

}  // namespace vorda
