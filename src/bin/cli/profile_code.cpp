// profiles import-code, import-file, export-file and export-code.
#include <optional>

#include <fmt/format.h>

#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "lib/i18n.hpp"
#include "lib/pathutil.hpp"
#include "profile_code/profile_code.hpp"
#include "profile_code/profile_import.hpp"
#include "profiles/profiles.hpp"
#include "ts/client.hpp"

namespace vorda {

namespace {

// Translates the key first and fills the placeholders afterwards, because the lookup needs the
// text with its placeholders still in it. For the key "{n} mods, {files} config files" with 3 and
// 12, the untranslated result is "3 mods, 12 config files".
std::string filled(std::string_view key, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string text(tr(key));
    for (const auto& [name, value] : values) text = fill_placeholder(text, name, value);
    return text;
}

// What is about to be made, on standard error: the name, the mods with their
// versions (the disabled ones marked) and the number of config files.
void print_preview(const SharedProfile& shared, const std::string& name) {
    std::string out = fmt::format("{}: {}\n", tr("Profile"), shown(name));
    for (const ModRef& m : shared.mods)
        out += fmt::format("  {} {}{}\n", shown(m.key()), shown(m.version),
                           m.enabled ? std::string() : fmt::format(" ({})", tr("disabled")));
    // The count takes in the disabled mods listed above, so two enabled mods and one disabled one
    // give "3 mods".
    out += filled("{n} mods, {files} config files", {{"{n}", std::to_string(shared.mods.size())},
                                                      {"{files}", std::to_string(shared.config_files.size())}}) +
           "\n";
    for (const std::string& path : shared.left_out)
        out += fmt::format("{}: {}\n", tr("Left out (only BepInEx/config is taken)"), shown(path));
    cli_err(out);
}

// The local mods an export left out, each with the reason, on standard error.
void print_local_mods_left_out(const SharedProfile& shared) {
    std::string out;
    for (const ModRef& m : shared.local_mods)
        out += fmt::format("{}: {}\n", tr("Warning"), filled(kLocalModLeftOut, {{"{mod}", shown(m.full_name())}}));
    cli_err(out);
}

// Shared tail of import_code and import_file: previews the profile, installs it and stores its
// record through store_new_profile, then reports replaced versions and mods that were not
// installed. Those two reports leave the status a success.
CliStatus import_shared(CliContext& ctx, const TsClient& client, const SharedProfile& shared,
                        const std::optional<std::string>& name) {
    // A name that is refused ends the command here, before the preview and before anything is
    // stored.
    VORDA_TRY_ASSIGN(std::string clean, imported_profile_name(shared, name));
    print_preview(shared, clean);
    // Carries the details out of the callback below, since store_new_profile hands back just the
    // stored Profile. It is filled on the callback's success path, so it may be read after
    // stored.ok() has been checked and not before.
    std::optional<ProfileImportOutcome> outcome;
    auto progress = print_cli_progress();
    InterruptCancels interrupt(ctx.cancel);
    auto stored = store_new_profile(ctx, [&](AppConfig& c) -> CliResult<std::string> {
        VORDA_TRY_ASSIGN(ProfileImportOutcome made, import_shared_profile(client, shared, name, c.profiles,
                                                                          profiles_folder(), progress, ctx.cancel));
        // The id is copied before made is moved into outcome; after the move its string would have
        // an unspecified value.
        std::string id = made.profile.id;
        add_profile(c, made.profile);
        outcome = std::move(made);
        return id;
    });
    // Runs for success and failure alike, so that the messages below don't continue a half-written
    // progress line.
    end_pending_progress_line();
    if (!stored.ok()) {
        // The test looks at the library error inside the CliError, and a hit is turned into the
        // Cancelled kind; other failures go up unchanged.
        if (stored.error().error.is_cancelled())
            return cancelled_by_user(tr_owned("The import was cancelled; no profile was made."));
        return std::move(stored).error();
    }
    const Profile profile = std::move(stored).value();
    for (const ReplacedVersion& r : outcome->replaced)
        cli_err(fmt::format("{}: {}\n", tr("Warning"),
                            filled("{mod}: version {listed} is no longer on Thunderstore; installed {new} instead",
                                   {{"{mod}", shown(r.key)}, {"{listed}", shown(r.listed)}, {"{new}", shown(r.installed)}})));
    for (const NotInstalledMod& n : outcome->not_installed)
        cli_err(fmt::format("{}: {} ({})\n", tr("Not installed"), shown(n.mod), tr(n.reason)));
    cli_out(fmt::format("{}: {} ({}) → {}\n", tr("Imported"), shown(profile.name), profile.id,
                        shown(path_display(profile.path))));
    cli_out(filled("{n} packages installed, {files} config files written",
                   {{"{n}", std::to_string(outcome->installed.size())},
                    {"{files}", std::to_string(outcome->config_files)}}) +
            "\n");
    return {};
}

CliStatus import_code(CliContext& ctx, const CliArgs& args) {
    const std::string& code = args.positionals.at(2);
    // The code is checked before a client is made, so a malformed one ends here without a request.
    auto key = parse_profile_code(code);
    if (!key) return plain_error(tr_colon(kNotAProfileCode, shown(code)));
    TsClient client = new_http_agent(ts_base_url(), std::nullopt);
    VORDA_TRY_ASSIGN(std::string text, fetch_profile_code_text(client, *key, ctx.cancel));
    VORDA_TRY_ASSIGN(SharedProfile shared, read_profile_code_text(text));
    return import_shared(ctx, client, shared, option_value(args.options, "name"));
}

CliStatus import_file(CliContext& ctx, const CliArgs& args) {
    VORDA_TRY_ASSIGN(SharedProfile shared, read_profile_archive_file(args.positionals.at(2)));
    TsClient client = new_http_agent(ts_base_url(), std::nullopt);
    return import_shared(ctx, client, shared, option_value(args.options, "name"));
}

CliStatus export_file(CliContext& ctx, const CliArgs& args) {
    VORDA_TRY_ASSIGN(Profile profile, select_profile(ctx.config.profiles, args.positionals.at(2)));
    const std::filesystem::path target = args.positionals.at(3);
    VORDA_TRY_ASSIGN(SharedProfile shared, shared_profile_of(profile));
    VORDA_TRY(write_profile_file(shared, target));
    cli_out(fmt::format("{}: {}\n", tr("Exported"), shown(path_display(target))));
    cli_err(filled("{n} mods, {files} config files", {{"{n}", std::to_string(shared.mods.size())},
                                                       {"{files}", std::to_string(shared.config_files.size())}}) +
            "\n");
    print_local_mods_left_out(shared);
    return {};
}

CliStatus export_code(CliContext& ctx, const CliArgs& args) {
    Profile profile;
    // With "profiles export-code NAME" there are three positionals and NAME picks the profile;
    // with two, the choice falls to selected_profile and the options.
    if (args.positionals.size() > 2) {
        VORDA_TRY_ASSIGN(profile, select_profile(ctx.config.profiles, args.positionals[2]));
    } else {
        VORDA_TRY_ASSIGN(profile, selected_profile(ctx, args.options));
    }
    // Has to stay ahead of export_profile_code: a refusal returns here, before anything is
    // uploaded.
    VORDA_TRY(confirm_or_cancel(
        yes_flag(args.options),
        filled("Upload the mod list and the config files of “{name}” to Thunderstore? Anyone who has the code can "
               "download them.",
               {{"{name}", shown(profile.name)}})));
    TsClient client = new_http_agent(ts_base_url(), std::nullopt);
    VORDA_TRY_ASSIGN(SharedCode code, export_profile_code(client, profile, ctx.cancel));
    print_local_mods_left_out(code.shared);
    cli_err(fmt::format("{}\n", tr("Profile code (paste it into the other mod manager, or: vorda-cli profiles import-code):")));
    // The code goes out alone through cli_out, while the heading and the warnings use cli_err, so
    // captured output holds nothing but the code and a line break.
    cli_out(code.key + "\n");
    return {};
}

}  // namespace

// Expects one of the four names that cmd_profiles passes on. Whatever the three tests don't match
// is handled as export-code, so a new name needs its own test here.
CliStatus cmd_profiles_share(CliContext& ctx, const CliArgs& args) {
    const std::string& sub = args.positionals.at(1);
    if (sub == "import-code") return import_code(ctx, args);
    if (sub == "import-file") return import_file(ctx, args);
    if (sub == "export-file") return export_file(ctx, args);
    return export_code(ctx, args);
}

}  // namespace vorda
