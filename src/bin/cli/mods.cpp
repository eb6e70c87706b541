// mods and ts: the installed mods, the update check, and Thunderstore search,
// install, remove and enable/disable.
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "gale/gale.hpp"
#include "lib/i18n.hpp"
#include "mods/local_mod.hpp"
#include "mods/mods.hpp"
#include "mods/plugin_index.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "ts/changelog.hpp"
#include "ts/client.hpp"
#include "ts/fetch.hpp"
#include "ts/resolve.hpp"
#include "ts/version_order.hpp"

namespace vorda {

namespace {

// The refusal of install, remove and toggle for Gale and subscribed profiles.
CliStatus refuse_unwritable_mods(const Profile& profile) {
    // Gale is tested first, and the link is checked for presence before its role is read, because
    // a profile may have no link. An unlinked profile and an owner's profile both pass.
    if (profile.kind.is_gale() || (profile.link && profile.link->role == Role::Subscriber)) {
        return plain_error(kInstallRefusedMessage);
    }
    return {};
}

// The two members are tied together by ModRef::key(): a mod counts as local when its key is in the
// set. For a list taken from Gale the set stays empty, so no mod of it is marked local.
struct ListedMods {
    std::vector<ModRef> mods;
    std::set<std::string> local;  // keys of the mods installed from a zip file
};

// Turns each mod found in the folder into a ModRef, with fill_bepinex_version given the chance to
// set its version. The local key is taken from the mod as scanned, while cmd_mods looks it up with
// the key of the filled ModRef, so the filling must leave the key unchanged.
Result<ListedMods> scanned_mods(const Profile& profile) {
    VORDA_TRY_ASSIGN(std::vector<InstalledMod> found, scan_installed_mods(profile.path));
    ListedMods out;
    for (const auto& m : found) {
        out.mods.push_back(fill_bepinex_version(m.mod, profile));
        if (m.local) out.local.insert(m.mod.key());
    }
    return out;
}

// Gale's own list for a Gale profile, else the mods found in the folder.
Result<ListedMods> listed_mods(const Profile& profile) {
    // A failed read of Gale's profiles is not an error here: like a profile without a match, it
    // falls through to the folder scan below.
    if (profile.kind.is_gale()) {
        auto gale = read_gale_profiles(gale_dir());
        if (gale.ok()) {
            int64_t id = profile.kind.gale_id;
            for (const auto& g : gale.value()) {
                // The path is enough for a match; the id is the second chance, for when the paths
                // differ. An id counts only if it is not negative and the Gale entry came from the
                // database, so a profile with gale_id -1 can match by path alone.
                bool match = is_same_path(g.path, profile.path) || (id >= 0 && g.from_database && g.id == id);
                if (match) return ListedMods{g.mods, {}};
            }
        }
    }
    return scanned_mods(profile);
}

TsClient thunderstore_client() { return new_http_agent(ts_base_url(), std::nullopt); }

// Joins the names with a comma and a space, passing each through shown() first: a, b and c give
// "a, b, c", and an empty list gives an empty string.
std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += shown(n);
    }
    return out;
}

// Index 1 holds the subcommand, so the search words start at index 2 and are joined by single
// spaces: "ts search big map" looks for "big map". With no words the query stays empty and the
// request is still made.
CliStatus ts_search(const CliArgs& args) {
    std::string query;
    for (size_t i = 2; i < args.positionals.size(); ++i) {
        if (!query.empty()) query += " ";
        query += args.positionals[i];
    }
    // Read before the client is made, so a bad --page ends the command without a request.
    VORDA_TRY_ASSIGN(uint32_t page, option_positive_int(args.options, "page"));
    TsClient client = thunderstore_client();
    ListQuery q;
    q.search = query;
    q.page = page;
    q.ordering = ListOrdering::LastUpdated;
    VORDA_TRY_ASSIGN(ListPage result, list_packages(client, q));
    std::string out;
    for (const auto& item : result.items) {
        // The description is cut to 70 characters to keep an entry short, and a version that
        // cannot be read from the icon name is printed as empty text.
        out += fmt::format("{}-{}  {}  ⬇{}  {}\n", shown(item.namespace_), shown(item.name),
                           shown(version_from_icon_name(item).value_or("")), item.download_count,
                           shown(truncate_chars(item.description, 70)));
    }
    if (result.items.empty()) out += fmt::format("{}\n", tr("No results."));
    // The sum is done in 64 bits because page is a uint32_t: after page 4294967295 a 32-bit sum
    // would wrap round and offer page 0.
    if (result.has_more) out += fmt::format("{}: --page {}\n", tr("Next page"), static_cast<uint64_t>(page) + 1);
    cli_out(out);
    return {};
}

// Works in two halves around the question: everything before it only reads, checks and plans, and
// the profile folder is changed after it by install_packages. The refusals come first, so that a
// profile or mod that cannot be installed costs no request.
CliStatus ts_install(CliContext& ctx, const CliArgs& args) {
    if (args.positionals.size() < 3) return missing_argument_error(tr("the mod (Ns-Name or Ns-Name-version)"));
    const std::string& word = args.positionals[2];
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
    VORDA_TRY(refuse_unwritable_mods(profile));
    TsClient client = thunderstore_client();
    VORDA_TRY_ASSIGN(PackageRef ref, parse_package_ref(word));
    // Said before the plan and its question: the installer would refuse it after them.
    if (const std::string key = ref.namespace_ + "-" + ref.name; is_local_mod(profile.path, key))
        return plain_error(tr_colon(kLocalModInTheWay, key));
    std::string version;
    // A version typed by the user is taken as it stands; Thunderstore is asked for the latest one
    // only when the word has none, as in Ns-Name against Ns-Name-1.2.0.
    if (ref.version) {
        version = *ref.version;
    } else {
        VORDA_TRY_ASSIGN(std::optional<std::string> latest, fetch_latest_version(client, ref.namespace_, ref.name));
        // A failed request has already returned its own error above. Reaching this with no value
        // means the request worked but gave no version, so the message repeats the word as the
        // user typed it.
        if (!latest) return plain_error(tr_colon("Not found on Thunderstore", word));
        version = *latest;
    }
    ModRef requested = new_mod_ref(ref.namespace_, ref.name, version);
    // The folder scan is used directly instead of listed_mods, since Gale profiles were refused
    // above and listed_mods would end in the same scan.
    VORDA_TRY_ASSIGN(ListedMods scanned, scanned_mods(profile));
    const std::vector<ModRef>& installed = scanned.mods;
    ResolveContext rc;
    rc.progress = no_progress();
    // The package steps stay unshown; a long wait the server asks for does not.
    rc.rate_limit_progress = print_cli_progress();
    rc.cancel = ctx.cancel;
    // The context holds a plain pointer, so client must outlive each call that is given rc.
    rc.client = &client;
    VORDA_TRY_ASSIGN(Resolution plan, resolve_dependencies(requested, installed, rc));
    std::string out = fmt::format("{}\n", tr("Will install:"));
    for (const auto& m : plan.packages) out += fmt::format("  {}\n", shown(m.full_name()));
    if (!plan.installed.empty()) out += fmt::format("{}: {}\n", tr("Already present (skipped)"), join_names(plan.installed));
    cli_out(out);
    // A missing dependency is a warning on the error stream and does not stop the install; the
    // user sees it before answering the question.
    if (!plan.missing.empty()) cli_err(fmt::format("{}: {}\n", tr("Missing dependency"), join_names(plan.missing)));
    // Nothing left to install is a success, and it returns before the question so that the user is
    // not asked to confirm an empty list.
    if (plan.packages.empty()) {
        cli_out(fmt::format("{}\n", tr("Nothing to install.")));
        return {};
    }
    VORDA_TRY(confirm_or_cancel(yes_flag(args.options), tr("Install?")));
    VORDA_TRY_ASSIGN(std::vector<InstallOutcome> results,
                     install_packages(client, profile, plan.packages, print_cli_progress(), ctx.cancel));
    end_pending_progress_line();
    std::string kept;
    std::optional<std::string> pack_version;
    for (const auto& r : results) {
        for (const auto& k : r.kept) kept += fmt::format("  {}: {}\n", tr("Existing config kept"), shown(k));
        // The first outcome that reports a pack version wins; later ones do not replace it.
        if (r.pack_version && !pack_version) pack_version = r.pack_version;
    }
    cli_out(kept);
    if (pack_version) {
        VORDA_TRY(edit_config(ctx, [&](AppConfig& c) -> CliStatus {
            // profile is a copy, so the change has to be made on the entry found by id in the
            // config being edited. If that entry is gone, nothing is written and the command still
            // succeeds.
            if (Profile* p = c.find_profile(profile.id)) p->bepinex_pack = pack_version;
            return {};
        }));
    }
    cli_out(fill_placeholder(tr("Installed: {n} packages."), "{n}", std::to_string(results.size())) + "\n");
    return {};
}

// Follows the same course as ts_install, but plan_local_mod_install supplies the plan from the zip
// and its dependencies. There is no "nothing to install" exit, because the mod in the zip is on
// the list even when its dependencies are all present.
CliStatus ts_install_file(CliContext& ctx, const CliArgs& args) {
    if (args.positionals.size() < 3) return missing_argument_error(tr("the mod's zip file"));
    const std::filesystem::path zip = args.positionals[2];
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
    VORDA_TRY(refuse_unwritable_mods(profile));
    TsClient client = thunderstore_client();
    ResolveContext rc;
    rc.progress = no_progress();
    rc.rate_limit_progress = print_cli_progress();
    rc.cancel = ctx.cancel;
    rc.client = &client;
    VORDA_TRY_ASSIGN(LocalModPlan plan, plan_local_mod_install(profile, zip, rc));
    std::string out = fmt::format("{}\n", tr("Will install:"));
    for (const auto& m : plan.dependencies.packages) out += fmt::format("  {}\n", shown(m.full_name()));
    out += fmt::format("  {}  ({})\n", shown(plan.zip.mod.full_name()), tr("local mod"));
    if (!plan.dependencies.installed.empty())
        out += fmt::format("{}: {}\n", tr("Already present (skipped)"), join_names(plan.dependencies.installed));
    cli_out(out);
    if (!plan.dependencies.missing.empty())
        cli_err(fmt::format("{}: {}\n", tr("Missing dependency"), join_names(plan.dependencies.missing)));
    VORDA_TRY(confirm_or_cancel(yes_flag(args.options), tr("Install?")));
    // The outcomes and the error come back side by side rather than as a Result, so the progress
    // line can be ended before the error is looked at and returned.
    BatchInstallResult installed = install_local_mod(client, profile, plan, print_cli_progress(), ctx.cancel);
    end_pending_progress_line();
    if (installed.error) return std::move(*installed.error);
    const std::vector<InstallOutcome>& results = installed.outcomes;
    std::string kept;
    for (const auto& r : results)
        for (const auto& k : r.kept) kept += fmt::format("  {}: {}\n", tr("Existing config kept"), shown(k));
    cli_out(kept);
    cli_out(fill_placeholder(tr("Installed: {n} packages."), "{n}", std::to_string(results.size())) + "\n");
    return {};
}

// The installed version of the mod in the profile the command works on; none
// when it is not installed there, or when no profile is chosen at all.
CliResult<std::optional<InstalledMod>> installed_in_selected(const CliContext& ctx, const CliOptions& options,
                                                             const PackageRef& ref) {
    auto profile = selected_profile(ctx, options);
    if (!profile.ok()) {
        // An error counts only when the user named a profile with --profile. Without the option a
        // missing profile just means there is no installed version to compare with, and the
        // changelog can still be shown.
        if (option_value(options, "profile")) return std::move(profile).error();
        return std::optional<InstalledMod>{};
    }
    if (profile->kind.is_gale()) return std::optional<InstalledMod>{};
    VORDA_TRY_ASSIGN(std::vector<InstalledMod> mods, scan_installed_mods(profile->path));
    // The user types the name by hand, so the comparison ignores ASCII case: "ns-name" finds
    // "Ns-Name". Moving the mod out of the vector is fine because the function returns at once.
    for (auto& m : mods)
        if (ascii_iequals(m.mod.key(), ref.namespace_ + "-" + ref.name)) return std::optional<InstalledMod>(std::move(m));
    return std::optional<InstalledMod>{};
}

CliStatus ts_changelog(CliContext& ctx, const CliArgs& args) {
    if (args.positionals.size() < 3) return missing_argument_error(tr("the mod (Ns-Name)"));
    VORDA_TRY_ASSIGN(PackageRef ref, parse_package_ref(args.positionals[2]));
    VORDA_TRY_ASSIGN(std::optional<InstalledMod> installed, installed_in_selected(ctx, args.options, ref));
    // Checked before the client is made: a local mod may share its name with a Thunderstore
    // package, whose changelog would describe something else.
    if (installed && installed->local)
        return plain_error(tr_colon("This is a local mod: Thunderstore has no changelog of it", installed->mod.key()));
    TsClient client = thunderstore_client();
    std::string latest;
    // A version in the argument takes the place of the latest one throughout, both in the request
    // and as the upper end of the range shown.
    if (ref.version) {
        latest = *ref.version;
    } else {
        VORDA_TRY_ASSIGN(std::optional<std::string> found, fetch_latest_version(client, ref.namespace_, ref.name));
        if (!found) return plain_error(tr_colon("Not found on Thunderstore", args.positionals[2]));
        latest = *found;
    }
    VORDA_TRY_ASSIGN(std::optional<std::string> text, fetch_changelog(client, ref.namespace_, ref.name, latest));
    if (!text) {
        cli_out(fmt::format("{}\n", tr("No changelog.")));
        return {};
    }
    const std::string key = ref.namespace_ + "-" + ref.name;
    // With 1.0.0 installed and 1.2.0 as the target, just the part between the two is printed. When
    // nothing is installed, the target is not newer, or changelog_between finds no such part,
    // control falls through to the whole text.
    if (installed && is_newer_version(installed->mod.version, latest)) {
        if (auto part = changelog_between(*text, installed->mod.version, latest)) {
            cli_out(fmt::format("{} {} → {}\n\n{}\n", shown(key), shown(installed->mod.version), shown(latest),
                                shown_lines(*part)));
            return {};
        }
    }
    cli_out(fmt::format("{} {}\n\n{}\n", shown(key), shown(latest), shown_lines(*text)));
    return {};
}

// The word goes to uninstall_mod as typed, without parse_package_ref, so the question and the
// final message show exactly what the user wrote. The refusal for unwritable profiles comes before
// the question, to avoid asking about something that cannot be done.
CliStatus ts_remove(CliContext& ctx, const CliArgs& args) {
    if (args.positionals.size() < 3) return missing_argument_error(tr("the mod (Ns-Name)"));
    const std::string& word = args.positionals[2];
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
    VORDA_TRY(refuse_unwritable_mods(profile));
    VORDA_TRY(confirm_or_cancel(yes_flag(args.options),
                                fill_placeholder(tr("Remove {pkg}? (Its config will be kept.)"), "{pkg}", shown(word))));
    VORDA_TRY(uninstall_mod(profile.path, word));
    cli_out(fmt::format("{}: {}\n", tr("Removed"), shown(word)));
    return {};
}

CliStatus ts_toggle(CliContext& ctx, const CliArgs& args) {
    if (args.positionals.size() < 3) return missing_argument_error(tr("the mod (Ns-Name)"));
    if (args.positionals.size() < 4) return missing_argument_error(tr("on or off"));
    const std::string& word = args.positionals[2];
    // Parsed before the profile is looked up, so a word that is not a valid on or off value
    // changes nothing.
    VORDA_TRY_ASSIGN(bool on, parse_on_off(args.positionals[3]));
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
    VORDA_TRY(refuse_unwritable_mods(profile));
    VORDA_TRY(set_mod_enabled(profile.path, word, on));
    cli_out(fmt::format("{}: {}\n", shown(word), on ? tr("Enabled") : tr("Disabled")));
    return {};
}

}  // namespace

// Prints the list first and checks for updates afterwards, and only with --updates. A network
// failure therefore ends the command with an error but does not cost the user the list.
CliStatus cmd_mods(CliContext& ctx, const CliOptions& options) {
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    VORDA_TRY_ASSIGN(ListedMods listed, listed_mods(profile));
    const std::vector<ModRef>& mods = listed.mods;
    size_t disabled = 0;
    // Five mods of which two are switched off give "5 mods (2 disabled)": the first number
    // includes the disabled ones.
    for (const auto& m : mods) disabled += m.enabled ? 0 : 1;
    std::string out = fmt::format("{} {} ({} {}) – {}\n", mods.size(), tr("mods"), disabled, tr("disabled"), shown(profile.name));
    std::optional<PluginIndex> index;
    if (has_flag(options, "plugins")) index = index_profile_plugins(profile.path, mods);
    for (const auto& m : mods) {
        out += fmt::format("  {}{}{}\n", shown(m.full_name()), m.enabled ? std::string_view() : tr("  [disabled]"),
                           listed.local.count(m.key()) ? tr("  [local]") : std::string_view());
        // Null when --plugins was not given or the index has nothing for this mod; the pointer is
        // used while index is still alive.
        const ModPlugins* plugins = index ? index->of_mod(m) : nullptr;
        if (!plugins || plugins->plugins.empty()) continue;
        std::vector<std::string> guids;
        for (const DeclaredPlugin& p : plugins->plugins) guids.push_back(shown(p.guid));
        out += fmt::format("      {} {}\n", tr("Plugin GUIDs:"), fmt::join(guids, ", "));
    }
    cli_out(out);
    if (!has_flag(options, "updates")) return {};

    std::vector<ModRef> valid;
    // A mod installed from a zip file is not Thunderstore's to update.
    for (const auto& m : mods) {
        if (is_thunderstore_package(m, listed.local.count(m.key()) > 0)) valid.push_back(m);
    }
    TsClient client = thunderstore_client();
    // One result carries both the updates found and the mods that could not be checked, so a
    // failure for some mods does not hide the updates of the others.
    VORDA_TRY_ASSIGN(UpdateCheckResult result, check_updates(client, valid, print_cli_progress(), ctx.cancel));
    end_pending_progress_line();
    if (!result.updates.empty()) {
        std::string list = fmt::format("\n{}\n", tr("Updates available:"));
        for (const auto& u : result.updates) list += fmt::format("  {} {} → {}\n", shown(u.mod.key()), shown(u.mod.version), shown(u.latest));
        cli_out(list);
    }
    if (!result.errors.empty()) {
        std::string warn = fmt::format(
            "{}\n", fill_placeholder(tr("\nWarning: could not check {n} mods:"), "{n}", std::to_string(result.errors.size())));
        for (const auto& e : result.errors) warn += fmt::format("  {}\n", shown(e));
        cli_err(warn);
    }
    // Needs both lists empty: if even one mod could not be checked, nothing proves that it is up
    // to date.
    if (result.updates.empty() && result.errors.empty()) cli_out(fmt::format("\n{}\n", tr("All mods are up to date.")));
    return {};
}

// Index 1 picks the subcommand and the whole argument list is passed on, so the handlers find
// their own arguments from index 2. Those that need one check for it themselves.
CliStatus cmd_ts(CliContext& ctx, const CliArgs& args) {
    if (args.positionals.size() < 2)
        return missing_argument_error(tr("ts command (search, install, install-file, changelog, remove, toggle)"));
    const std::string& sub = args.positionals[1];
    if (sub == "search") return ts_search(args);
    if (sub == "install") return ts_install(ctx, args);
    if (sub == "install-file") return ts_install_file(ctx, args);
    if (sub == "changelog") return ts_changelog(ctx, args);
    if (sub == "remove") return ts_remove(ctx, args);
    if (sub == "toggle") return ts_toggle(ctx, args);
    return usage_error(tr_colon("Unknown ts command", sub));
}

}  // namespace vorda
