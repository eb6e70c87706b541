// The dispatcher, the argument readers and lookups the tools share, and the
// read tools.
#include "bin/mcp/tools.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include <fmt/ranges.h>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "bin/mcp/github.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/redact.hpp"
#include "launch/discovery.hpp"
#include "gale/gale.hpp"
#include "lib/paths.hpp"
#include "remote/remote.hpp"
#include "lib/text.hpp"
#include "mods/local_mod.hpp"
#include "ts/client.hpp"
#include "ts/fetch.hpp"
#include "pull/verify.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// Path equality by components, ignoring repeated separators and "." parts.
bool same_components(const fs::path& a, const fs::path& b) {
    // A trailing separator gives an empty last part, so it is dropped and "/a/b/" equals "/a/./b".
    // Parts of ".." are kept and links are not resolved: the comparison never touches the disk.
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p) {
            const std::string& s = part.native();
            if (s.empty() || s == ".") continue;
            out.push_back(s);
        }
        return out;
    };
    return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

std::string repository_address(const RemoteConfig& r) {
    // Works on a copy, because trailing slashes of the server would otherwise double the separator
    // before the owner.
    std::string server = r.server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    return fmt::format("{}/{}/{}", server, r.owner, r.repo);
}

const char* role_word(Role r) { return r == Role::Owner ? "owner" : "subscriber"; }

std::string kind_text(const ProfileKind& k) {
    if (k.is_gale()) return fmt::format("Gale profile ({})", k.gale_name);
    if (k.is_folder()) return "folder profile";
    return "VORDA profile";
}

// The first 10 bytes of a time text, unless that would cut a character.
std::string date_of(const std::string& text) {
    // "2024-05-01T12:00:00Z" becomes "2024-05-01"; a text of 10 bytes or fewer is returned whole.
    if (text.size() <= 10) return text;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting before it would leave
    // invalid text in the JSON answer. The whole text is returned instead.
    if ((static_cast<unsigned char>(text[10]) & 0xC0) == 0x80) return text;
    return text.substr(0, 10);
}

TsClient ts_client() { return new_http_agent(ts_base_url(), std::nullopt); }

// Log lines leave the machine in an answer as they do in a diagnostics
// archive, so they lose the same secrets: the stored ones and what looks like one.
std::vector<std::string> secrets_to_redact(const AppConfig& config) {
    return collect_redaction_values(config, config_dir() / "credentials.json");
}

Result<std::string> list_profiles_tool() {
    VORDA_TRY_ASSIGN(AppConfig config, load_mcp_config());
    std::string out = fmt::format("{} profile(s):\n", config.profiles.size());
    for (const Profile& p : config.profiles) {
        // The active profile is stored as an id, so it is compared with the id and not with the
        // name, which is what the list prints.
        bool active = config.active_profile && *config.active_profile == p.id;
        out += fmt::format("\n{}{} \u2014 {}\n  path: {}\n", active ? "[active] " : "", p.name, kind_text(p.kind),
                           path_display(p.path));
        if (p.link) {
            out += fmt::format("  modpack: {} on {} (role: {}, installed version: {})\n",
                               repository_address(p.link->remote), p.link->remote.server, role_word(p.link->role),
                               p.link->installed_version.value_or("none"));
        } else {
            out += "  not linked to a modpack\n";
        }
    }
    return out;
}

Result<std::string> list_mods_tool(std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(AppConfig config, load_mcp_config());
    VORDA_TRY_ASSIGN(Profile profile, resolve_mcp_profile(config, profile_arg));
    VORDA_TRY_ASSIGN(std::vector<ModRef> mods, profile_installed_mods(profile));
    std::string out = fmt::format("{} mod(s) in \"{}\":\n", mods.size(), profile.name);
    // Holds are stored per profile id and fetched once for the whole list, not once per mod.
    std::set<std::string> held = held_mods(profile.id);
    for (const ModRef& m : mods)
        out += fmt::format("  {} v{}{}{}{}\n", m.full_name(), m.version, m.enabled ? "" : " [disabled]",
                           is_mod_held(held, m) ? " [held]" : "", is_local_mod(profile.path, m.key()) ? " [local]" : "");
    return out;
}

Result<std::string> tail_logs_tool(std::string source, uint64_t lines) {
    VORDA_TRY_ASSIGN(AppConfig config, load_mcp_config());
    // The tool names no profile: it always reads the active one.
    const Profile* active = config.active_profile ? config.find_profile(*config.active_profile) : nullptr;
    // Covers both no active profile being set and an active id that matches no profile in the
    // configuration.
    if (!active) return Error(kNoSuchProfile);
    if (source.empty()) source = "bepinex";
    // Any source other than "vorda" and "player" is labelled as the BepInEx log, matching the
    // fallback in log_source_path; the two have to change together.
    const char* label = source == "vorda" ? "VORDA log" : source == "player" ? "Player.log" : "BepInEx LogOutput.log";
    std::vector<fs::path> files = log_source_path(config, active->path, source);
    // An empty list means that the game folder was not found. A log that merely does not exist
    // still has a path here and is reported by the read below.
    if (files.empty()) return std::string("No log found for this source.");
    const std::vector<std::string> known = secrets_to_redact(config);
    std::string out;
    for (const fs::path& f : files) {
        out += fmt::format("=== {} ({}): last {} lines ===\n", label, path_display(f), lines);
        auto text = read_log_text(f);
        // An unreadable file becomes a line of the answer and the loop goes on, so a missing
        // Player-prev.log does not hide Player.log.
        if (!text.ok()) {
            out += cannot_read_file_error(f, std::move(text).error()).full();
            out += '\n';
            continue;
        }
        // The line limit applies to each file separately, so the player source can return up to
        // twice that number. The cut comes first, so only the lines that are sent go through
        // redaction.
        out += redact_log_text(last_lines(text.value(), lines), known);
        out += '\n';
    }
    return out;
}

Result<std::string> recent_errors_tool(uint64_t lines, std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(AppConfig config, load_mcp_config());
    VORDA_TRY_ASSIGN(Profile profile, resolve_mcp_profile(config, profile_arg));
    std::vector<LogProblem> problems;
    for (const char* source : {"bepinex", "vorda"}) {
        for (const fs::path& f : log_source_path(config, profile.path, source)) {
            auto text = read_log_text(f);
            // A log that cannot be read is left out without a message, so a count of zero can also
            // mean that neither log was readable.
            if (!text.ok()) continue;
            // The parser gives the log's order; the agent reads the newest first.
            std::vector<LogProblem> found = parse_log_problems(last_lines(text.value(), lines));
            std::reverse(found.begin(), found.end());
            problems.insert(problems.end(), std::make_move_iterator(found.begin()),
                            std::make_move_iterator(found.end()));
        }
    }
    VORDA_TRY_ASSIGN(std::vector<ModRef> mods, profile_installed_mods(profile));
    const PluginIndex index = index_profile_plugins(profile.path, mods);
    // Each entry pairs a mod with its number of matching lines. The plugin index built from the
    // profile folder is handed over as well, and missing_dependencies_in_log_errors below uses the
    // same one.
    std::vector<std::pair<ModRef, uint64_t>> blamed = match_mods_in_log_errors(mods, problems, &index);
    // Highest count first, equal counts by name, so that the cut to eight entries below does not
    // depend on the order of the mod list.
    std::stable_sort(blamed.begin(), blamed.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first.full_name() < b.first.full_name();
    });

    std::string out = fmt::format("{} error/warning line(s) in the recent logs.\n", problems.size());
    if (!blamed.empty()) {
        out += "\nMost blamed mods (error lines mentioning the mod):\n";
        for (size_t i = 0; i < blamed.size() && i < 8; ++i)
            out += fmt::format("  {}: {}\n", blamed[i].first.full_name(), blamed[i].second);
    } else {
        out += "No errors mention an installed mod by name.\n";
    }
    // The secrets are needed only for text taken from the logs, so nothing is collected when there
    // are no problem lines. Each log-derived piece printed below has to pass through
    // redact_log_text with this list.
    const std::vector<std::string> known = problems.empty() ? std::vector<std::string>() : secrets_to_redact(config);
    std::vector<MissingDependency> missing = missing_dependencies_in_log_errors(mods, problems, &index);
    // Has to run before the report below, which reads the package fields of these entries to word
    // how sure the match is.
    name_packages_by_search(ts_client(), missing);
    if (!missing.empty()) {
        out += "\nMissing dependencies (BepInEx did not load a plugin without them; installing them may fix it):\n";
        for (const MissingDependency& d : missing) {
            out += "  " + redact_log_text(d.dependency, known);
            if (!d.plugin.empty()) out += " (needed by " + redact_log_text(d.plugin, known) + ")";
            // The cases go from most to least certain: an installed provider, disabled or enabled,
            // comes before a package that is only named. If the package text does not parse as a
            // mod name, the line gives the dependency alone.
            if (d.provider && !d.provider->enabled)
                out += fmt::format(": provided by {}, which is disabled (toggle_mod enables it)", d.provider->key());
            else if (d.provider)
                out += fmt::format(": provided by {}, installed at version {}", d.provider->key(), d.provider->version);
            else if (auto ref = parse_full_name(d.package))
                // No tool here installs a mod the profile lacks: the user does.
                out += fmt::format(
                    ": {} by the Thunderstore package {} ({}), which is not installed; the user installs it with "
                    "'vorda-cli ts install {}' or from the desktop's Mod browser",
                    d.package_confirmed ? "provided" : "probably provided", d.package,
                    d.package_confirmed     ? "its downloaded archive declares it"
                    : d.package_from_search ? "a Thunderstore search finds it by that name"
                                            : "its name matches and a mod of the profile depends on it",
                    ref->key());
            out += '\n';
        }
    }
    out += "\nSample lines (newest first):\n";
    // Twenty lines at most are shown, though the headline counts all problems. The level is
    // printed as it is, while source and message are free log text and are redacted.
    for (size_t i = 0; i < problems.size() && i < 20; ++i)
        out += fmt::format("  {}[{} : {}] {}\n", problems[i].time.empty() ? "" : "[" + problems[i].time + "] ",
                           problems[i].level, redact_log_text(problems[i].source, known),
                           redact_log_text(problems[i].message, known));
    if (!problems.empty()) {
        out += "\nNext: mod_issues <Ns-Name> with a distinctive part of the error as 'query' shows whether the bug is "
               "reported on GitHub (and any fix or workaround); mod_versions lists older versions to roll back to.\n";
    } else {
        out += "  (none)\n";
    }
    return out;
}

Result<std::string> mod_versions_tool(std::string_view mod, std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(AppConfig config, load_mcp_config());
    VORDA_TRY_ASSIGN(Profile profile, resolve_mcp_profile(config, profile_arg));
    VORDA_TRY_ASSIGN(ModRef wanted, parse_mod_argument(mod, false));
    const std::string key = wanted.key();
    std::optional<ModRef> installed;
    // A failed lookup is taken as "not installed", because the versions on Thunderstore can be
    // listed without a local copy. This covers a failed folder scan as well as a missing mod.
    if (auto found = find_installed_mod(profile, key); found.ok()) installed = std::move(found).value();
    // Thunderstore's package of that name, if there is one, is another mod.
    if (installed && is_local_mod(profile.path, installed->key()))
        return Error(installed->key()).context(kLocalModHasNoVersions);

    // Thunderstore's names are case-sensitive: an installed mod is asked for
    // with its own spelling, as its download was.
    const ModRef& asked = installed ? *installed : wanted;
    TsClient client = ts_client();
    VORDA_TRY_ASSIGN(std::vector<VersionInfo> versions, fetch_versions(client, asked.namespace_, asked.name));
    bool held = installed && is_mod_held(held_mods(profile.id), *installed);
    std::optional<std::string> installed_version;
    // The scanned version can be "?", so the helper may look further. If it finds nothing, the
    // header shows "?" and no row is tagged as installed.
    if (installed) installed_version = known_installed_version(profile, *installed);

    std::string installed_part =
        installed ? fmt::format("; installed in \"{}\": {}", profile.name, installed_version.value_or("?"))
                  : fmt::format("; not installed in \"{}\"", profile.name);
    std::string out = fmt::format("{} version(s) of {} on Thunderstore{}{}:\n", versions.size(), key, installed_part,
                                  held ? " [held]" : "");
    for (size_t i = 0; i < versions.size() && i < 40; ++i) {
        const VersionInfo& v = versions[i];
        std::vector<std::string> tags;
        // Relies on fetch_versions giving the newest version first; the "older" count after the
        // loop rests on the same order. A mod at its newest version gets the tag "[latest,
        // installed]".
        if (i == 0) tags.push_back("latest");
        if (installed_version && v.version_number == *installed_version) tags.push_back("installed");
        std::string tag_part;
        if (!tags.empty()) tag_part = fmt::format(" [{}]", fmt::join(tags, ", "));
        out += fmt::format("  {} ({}){}\n", v.version_number, date_of(v.datetime_created), tag_part);
    }
    // Accounts for the rows that the limit of 40 cut: with 43 versions the last line says 3 older.
    if (versions.size() > 40) out += fmt::format("  \u2026 {} older\n", versions.size() - 40);
    return out;
}

Result<std::string> mod_issues_tool(std::string_view mod, std::string_view query, std::string state, uint64_t limit,
                                    std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(AppConfig config, load_mcp_config());
    VORDA_TRY_ASSIGN(Profile profile, resolve_mcp_profile(config, profile_arg));
    VORDA_TRY_ASSIGN(ModRef wanted, parse_mod_argument(mod, false));
    const std::string key = wanted.key();

    std::string website;
    // The folder's own record only saves a lookup: a scan error is dropped.
    std::vector<InstalledMod> mods;
    if (auto scanned = scan_installed_mods(profile.path); scanned.ok()) mods = std::move(scanned).value();
    // Points into mods, so that vector must stay alive and unchanged for as long as found is used.
    // It is null when the scan failed or the mod is not there.
    const InstalledMod* found = find_mod_case_insensitive(mods, wanted);
    // A website recorded in the folder is used first and spares the network request. A blank one
    // counts as none and leads to the Thunderstore lookup.
    if (found && !trim_unicode(found->website_url).empty()) {
        website = found->website_url;
    } else if (!found || is_thunderstore_package(found->mod, found->local)) {
        // A local mod's page on Thunderstore, if one has its name, is another mod's.
        // As in mod_versions: an installed mod is asked for with its own spelling.
        const ModRef& asked = found ? found->mod : wanted;
        TsClient client = ts_client();
        // A failed lookup leaves website empty, so the tool ends with the "links no website"
        // answer and not with an error.
        if (auto detail = fetch_package_detail(client, asked.namespace_, asked.name); detail.ok())
            website = detail->website_url;
    }

    // The address is the mod author's text: only real GitHub names go on.
    auto repo = parse_github_repo_url(website);
    // Owner and repository become part of a request path, so a name outside GitHub's rules is
    // dropped here and the address is then treated like one that is not a GitHub repository.
    if (repo && (!is_valid_github_owner(repo->first) || !is_valid_github_repo(repo->second))) repo.reset();
    if (!repo) {
        if (!trim_unicode(website).empty())
            return fmt::format(
                "{} links {}, which is not a GitHub repo; bug reports are not readable here (look there, or on the "
                "mod's Thunderstore page).",
                key, website);
        return fmt::format("{} links no website, so there is no issue tracker to read.", key);
    }
    const auto& [owner, name] = *repo;
    if (state.empty()) state = "open";
    VORDA_TRY_ASSIGN(std::vector<GithubIssue> issues, search_github_issues(owner, name, query, state, limit));
    log_line(fmt::format("MCP: read GitHub issues of {}/{} ({} found)", owner, name, issues.size()));
    return format_issue_list(owner, name, issues, query);
}

Result<std::string> verify_tool(std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(AppConfig config, load_mcp_config());
    VORDA_TRY_ASSIGN(Profile profile, resolve_mcp_profile(config, profile_arg));
    // verify_against_pack needs a progress callback and a cancel flag. A tool call has no use for
    // either, so it passes an empty callback and a fresh flag that nothing here sets.
    VORDA_TRY_ASSIGN(VerifyReport report, verify_against_pack(profile, ignore_progress, make_cancel_flag()));
    std::string out = fmt::format("Integrity check of \"{}\" (compared with {}):\n", profile.name, report.reference);
    out += verify_summary_text(report);
    out += '\n';
    // An empty list prints no heading, so the answer names only the kinds of difference that were
    // found. The lambda appends to out by reference, which makes the call order the order of the
    // text.
    auto section = [&](const char* heading, const std::vector<std::string>& paths) {
        if (paths.empty()) return;
        out += heading;
        for (const std::string& p : paths) out += fmt::format("  {}\n", p);
    };
    section("\nMissing files:\n", report.missing);
    section("\nModified files:\n", report.modified);
    section("\nExtra files (deleted on update):\n", report.extra);
    if (report.missing.empty() && report.modified.empty() && report.extra.empty())
        out += "\nEverything matches the modpack: a broken install is not the cause.\n";
    return out;
}

// Maps a tool name to its function and turns the JSON members into typed arguments. The known flag
// tells an unknown name apart from a tool that ran, whatever that tool returned. A new tool needs
// its branch before the final reset of the flag.
Result<std::string> run_tool(std::string_view name, const JsonValue& args, bool& known) {
    known = true;
    auto text = [&](std::string_view member) { return string_argument(args, member); };
    // Read before the dispatch because most tools take it. When it is missing it is empty, which
    // resolve_mcp_profile takes as the active profile.
    const std::string profile = text("profile");
    if (name == "list_profiles") return list_profiles_tool();
    if (name == "list_mods") return list_mods_tool(profile);
    if (name == "tail_logs") return tail_logs_tool(text("source"), count_argument(args, "lines", 100));
    if (name == "recent_errors") return recent_errors_tool(count_argument(args, "lines", 3000), profile);
    if (name == "pack_info") return pack_info_text(profile);
    if (name == "mod_versions") return mod_versions_tool(text("mod"), profile);
    if (name == "mod_issues")
        return mod_issues_tool(text("mod"), text("query"), text("state"), count_argument(args, "limit", 10), profile);
    if (name == "verify") return verify_tool(profile);
    if (name == "update_mod") return update_mod_tool(text("mod"), profile);
    // The optional flag is passed on as it is, so hold_mod_tool can tell a missing "held" from
    // false; toggle_mod gets "on" in the same way.
    if (name == "hold_mod") return hold_mod_tool(text("mod"), flag_argument(args, "held"), profile);
    if (name == "remove_mod") return remove_mod_tool(text("mod"), profile);
    if (name == "toggle_mod") return toggle_mod_tool(text("mod"), flag_argument(args, "on"), profile);
    if (name == "pull") return pull_tool(profile);
    if (name == "verify_and_repair") return verify_and_repair_tool(profile);
    known = false;
    return std::string();
}

}  // namespace

// Turns each outcome into text: a tool's result, its error with the prefix "Error: ", or a notice
// about an unknown name. The flag is checked before the result, because an unknown name also
// yields a successful empty string.
std::string call_mcp_tool(std::string_view name, const JsonValue& arguments) {
    try {
        bool known = false;
        Result<std::string> out = run_tool(name, arguments, known);
        if (!known) return fmt::format("Unknown tool: {}", name);
        if (out.ok()) return std::move(out).value();
        return "Error: " + out.error().full();
    } catch (const std::exception& e) {
        // A library throw must not end the server.
        return fmt::format("Error: {}", e.what());
    }
}

// ---- Argument readers ------------------------------------------------------

std::string string_argument(const JsonValue& args, std::string_view name) {
    // Absent, wrongly typed and empty members all come back as an empty string, so callers use
    // empty to mean "not given" and choose their own default.
    if (!args.is_object()) return {};
    const JsonValue* v = args.find(name);
    return v && v->is_string() ? v->string : std::string();
}

// Only an unsigned integer counts; the string "50" gives the fallback. A number is clamped to the
// range from 1 to kMcpMaxCount, so 0 becomes 1, but the fallback itself is returned without
// clamping.
uint64_t count_argument(const JsonValue& args, std::string_view name, uint64_t fallback) {
    if (!args.is_object()) return fallback;
    const JsonValue* v = args.find(name);
    if (!v || v->kind != JsonValue::Kind::UInt) return fallback;
    return std::clamp<uint64_t>(v->uint_value, 1, kMcpMaxCount);
}

// Returns nothing for a missing or non-boolean member, so a caller can refuse to guess; the number
// 1 or the text "true" does not count as a flag.
std::optional<bool> flag_argument(const JsonValue& args, std::string_view name) {
    if (!args.is_object()) return std::nullopt;
    const JsonValue* v = args.find(name);
    if (!v || v->kind != JsonValue::Kind::Bool) return std::nullopt;
    return v->boolean;
}

// ---- Shared helpers ----------------------------------------------------------

Result<AppConfig> load_mcp_config() {
    // The tools here call this at the start of each run and keep no configuration between
    // requests. The load error wraps the plain Error inside it, which is moved out to fit the
    // Result type.
    ConfigLoadResult loaded = load_config(config_file_path(), gale_profiles_dir());
    if (!loaded.ok()) return std::move(loaded.error().error);
    return std::move(loaded).value();
}

// A name that matches nothing is an error and never falls back to the active profile, so a typing
// mistake cannot direct a tool at another profile. Name and id are compared exactly, and the first
// match in configuration order wins. The profile is returned by value, independent of config.
Result<Profile> resolve_mcp_profile(const AppConfig& config, std::string_view profile) {
    if (!profile.empty()) {
        for (const Profile& p : config.profiles)
            if (p.name == profile || p.id == profile) return p;
    } else if (config.active_profile) {
        if (const Profile* p = config.find_profile(*config.active_profile)) return *p;
    }
    return Error(kNoSuchProfile);
}

// Splits at each dash: the first piece is the namespace and, from three pieces on, the last is the
// version and the middle is the name. "Ns-My-Mod-1.2.0" gives "Ns", "My-Mod" and "1.2.0"; "Ns-Mod"
// gives an empty version and is refused when version_required is set.
Result<ModRef> parse_mod_argument(std::string_view text, bool version_required) {
    std::vector<std::string_view> pieces = split_to_slices(text, '-');
    if (pieces.size() < 2 || (version_required && pieces.size() < 3)) return invalid_mod_id_error(text);
    if (pieces.size() == 2) return new_mod_ref(pieces[0], pieces[1], "");
    std::string name;
    // Puts back the dashes that the split removed from the name. The bound i + 1 < size leaves the
    // last piece out, as that is the version.
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        if (i > 1) name += '-';
        name.append(pieces[i]);
    }
    return new_mod_ref(pieces.front(), name, pieces.back());
}

// Compares the version-free key while ignoring ASCII case, since people and agents type names
// loosely. The pointer leads into mods and becomes invalid when that vector changes.
const InstalledMod* find_mod_case_insensitive(const std::vector<InstalledMod>& mods, std::string_view key) {
    for (const InstalledMod& m : mods)
        if (ascii_iequals(m.mod.key(), key)) return &m;
    return nullptr;
}

const InstalledMod* find_mod_case_insensitive(const std::vector<InstalledMod>& mods, const ModRef& key) {
    return find_mod_case_insensitive(mods, key.key());
}

// Returns the mod as the folder scan spells it, not as the caller typed it. A failed scan is
// passed on as its own error, distinct from "not installed".
Result<ModRef> find_installed_mod(const Profile& profile, std::string_view key) {
    VORDA_TRY_ASSIGN(std::vector<InstalledMod> mods, scan_installed_mods(profile.path));
    if (const InstalledMod* m = find_mod_case_insensitive(mods, key)) return m->mod;
    return mod_not_installed_error(profile, key);
}

// A version of "?" means that the folder scan could not tell. The profile's own mod list, which
// for a Gale profile can come from Gale's records, is then asked, and only a usable version is
// accepted. No value means that the version remains unknown.
std::optional<std::string> known_installed_version(const Profile& profile, const ModRef& installed) {
    if (installed.version != "?") return installed.version;
    auto mods = profile_installed_mods(profile);
    if (!mods.ok()) return std::nullopt;
    for (const ModRef& m : mods.value())
        if (ascii_iequals(m.key(), installed.key()) && is_usable_pack_version(m.version)) return m.version;
    return std::nullopt;
}

// Finds a mod by its key or, failing that, by its folder name, and returns it with its folder. The
// key pass covers all mods first, so an exact key wins over a folder that merely resembles the
// text.
Result<std::pair<ModRef, std::string>> find_mod_in_profile_folder(const Profile& profile, std::string_view text) {
    VORDA_TRY_ASSIGN(std::vector<InstalledMod> mods, scan_installed_mods(profile.path));
    if (const InstalledMod* m = find_mod_case_insensitive(mods, text)) return std::make_pair(m->mod, m->folder);
    // The added dash keeps the match on a whole name: "ns-mod-" matches the folder "Ns-Mod-1.2.0"
    // but not "Ns-Modpack-1.0.0".
    const std::string prefix = to_lower_unicode(text) + "-";
    for (const InstalledMod& m : mods) {
        std::string_view folder = m.folder;
        size_t slash = folder.rfind('/');
        // Only the last part of the folder path is compared, so "plugins/Ns-Mod" is matched
        // through "Ns-Mod".
        std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
        if (ascii_iequals(last, text) || to_lower_unicode(last).starts_with(prefix))
            return std::make_pair(m.mod, m.folder);
    }
    return mod_not_installed_error(profile, text);
}

// For a Gale profile, Gale's own list is preferred. If Gale's data cannot be read or holds no
// matching profile, the folder is scanned as for the other kinds, so a Gale failure alone is not
// an error here.
Result<std::vector<ModRef>> profile_installed_mods(const Profile& profile) {
    if (profile.kind.is_gale()) {
        auto gale = read_gale_profiles(gale_dir());
        if (gale.ok()) {
            for (const GaleProfile& g : gale.value()) {
                // An id is compared only when this profile has one, meaning it is not negative,
                // and when the Gale entry came from the database. Otherwise the path decides.
                bool by_id = profile.kind.gale_id >= 0 && g.from_database && g.id == profile.kind.gale_id;
                bool by_path = g.path.native() == profile.path.native() || same_components(g.path, profile.path);
                if (by_id || by_path) return g.mods;
            }
        }
    }
    VORDA_TRY_ASSIGN(std::vector<InstalledMod> found, scan_installed_mods(profile.path));
    std::vector<ModRef> out;
    // The scan result goes through fill_bepinex_version before it is returned, which sets this
    // list apart from a plain scan_installed_mods.
    for (const InstalledMod& m : found) out.push_back(fill_bepinex_version(m.mod, profile));
    return out;
}

// Gives the paths where a log should be, without checking that they exist. The list is empty only
// when the player log is asked for and no game folder is found. An unknown source falls through to
// the BepInEx log.
std::vector<fs::path> log_source_path(const AppConfig& config, const fs::path& profile_dir, std::string_view source) {
    if (source == "vorda") return {cache_dir() / "vorda.log"};
    if (source == "player") {
        auto game = find_game_dir(config.settings.game_dir_override);
        if (!game.ok()) return {};
        // Unity writes the player log into the game's data folder (inside the
        // Proton prefix when the game runs under Proton); the game folder is
        // the place left when no such folder is found.
        fs::path dir = find_game_log_dir(game.value()).value_or(game.value());
        return {dir / "Player.log", dir / "Player-prev.log"};
    }
    return {profile_dir / "BepInEx" / "LogOutput.log"};
}

Error cannot_read_file_error(const fs::path& path, Error cause) {
    return std::move(cause).context(fmt::format("Cannot read {}", path_display(path)));
}

Error mod_not_installed_error(const Profile& profile, std::string_view key) {
    return format_error("This mod is not installed in \"{}\": {}", profile.name, key);
}

Error invalid_mod_id_error(std::string_view text) {
    return format_error("Invalid mod id: \"{}\" (expected: Ns-Name or Ns-Name-version)", text);
}

void ignore_progress(ProgressEvent) {}

// Reads the end of the file, bounded by kMcpLogReadBytes. The error carries no path because
// cannot_read_file_error adds it, and the path would otherwise appear twice.
Result<std::string> read_log_text(const fs::path& path) {
    auto text = read_log_text_tail(path, kMcpLogReadBytes);
    if (!text.ok()) {
        const Error& e = text.error();
        // read_log_text_tail names the path itself; keep only the system's reason.
        const Error* inner = e.cause() ? e.cause() : &e;
        return Error(inner->full());
    }
    return std::move(text).value();
}

// Walks back from the end, one line feed per line, without splitting the whole text. For
// "a\nb\nc\n" and n = 2 the final line feed is dropped, the feeds at 3 and 1 are counted, and the
// text from 2 on, "b\nc", is returned.
std::string last_lines(std::string_view text, uint64_t n) {
    // A final line feed ends the last line and does not start an empty one, so it must go before
    // counting. Only one is removed; further blank lines at the end count as lines.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    else if (text.empty()) return {};
    size_t start = text.size();
    uint64_t seen = 0;
    while (start > 0) {
        size_t nl = text.rfind('\n', start - 1);
        if (nl == std::string_view::npos) {
            start = 0;
            break;
        }
        // If the text has fewer than n lines, the count is never reached and all of it is
        // returned. An n of 0 would do the same, but count_argument gives at least 1.
        if (++seen == n) {
            start = nl + 1;
            break;
        }
        start = nl;
    }
    return std::string(text.substr(start));
}

// ---- pack_info ---------------------------------------------------------------

Result<std::string> pack_info_text(std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(AppConfig config, load_mcp_config());
    VORDA_TRY_ASSIGN(Profile profile, resolve_mcp_profile(config, profile_arg));
    // An unlinked profile is a normal state, so this is a plain answer and not an error.
    if (!profile.link) return std::string("This profile is not linked to a modpack (it is not a subscription).");
    const Link& link = *profile.link;
    const std::string installed = link.installed_version.value_or("none");
    std::string out = fmt::format("Modpack: {} on {}\nOwner: {}\nRole: {}\nInstalled version: {}\n",
                                  repository_address(link.remote), link.remote.server, link.remote.owner,
                                  role_word(link.role), installed);
    RemoteConfig remote = link.remote;
    ForgeClient client = forge_client_with_token(remote, std::string_view(remote.read_token));
    auto latest = download_latest_manifest(client);
    // There are three outcomes: the fetch failed, it worked but nothing is published, or there is
    // a manifest. A failure becomes a line of the answer, so the link details above still reach
    // the agent when the server cannot be reached.
    if (!latest.ok()) {
        out += fmt::format("Could not fetch the latest version: {}\n", latest.error().full());
    } else if (!latest->has_value()) {
        out += "The modpack has no published version yet.\n";
    } else {
        const Manifest& m = **latest;
        out += fmt::format("Latest published version: {} ({} mods)\n", m.version, m.mods.size());
        // The versions are compared as text for equality, not by order, and a profile without an
        // installed version counts as outdated.
        if (!link.installed_version || *link.installed_version != m.version)
            out += "This profile is OUTDATED: an update is available (the agent can suggest running the Update on "
                   "the Update screen).\n";
    }
    return out;
}

}  // namespace vorda
