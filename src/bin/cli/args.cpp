/*
 * Turns the words of a vorda-cli command line into options and positionals and checks them against
 * the rules of the chosen command. parse_cli_words comes first and sorts each word with the help
 * of option_kind; check_command_rules then takes the first positional as the command and applies
 * its limits on options, word counts and values. The small readers further down turn single words
 * into typed values and serve those rules. Errors come back as values, and the first one found
 * ends the check. Secrets are kept out of the parsed result: an option for a token only records
 * that standard input is to be read.
 */
#include "bin/cli/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "lib/i18n.hpp"
#include "config/modref.hpp"
#include "lib/text.hpp"

namespace vorda {

// Written by hand, apart from the code that enforces it: a new command also needs its rule in
// check_command_rules, and a new option its entry in option_kind.
const char* const kUsageText =
    "Usage: vorda-cli <command> [--profile <name|id>] [-y]\n"
    "\n"
    "Profiles:\n"
    "  profiles list | create <name> [--no-bepinex] | import <name> <folder|gale-name> | add-gale <gale-name>\n"
    "  profiles rename <p> <new name> | remove <p> [--files] | select <p>\n"
    "  profiles import-code <code> [--name <name>] | import-file <file.r2z> [--name <name>]\n"
    "  profiles export-file <p> <out.r2z> | export-code [<p>] [-y]   (export-code uploads to Thunderstore)\n"
    "  gale list\n"
    "Subscribe and update:\n"
    "  join <code> [--new <name> | --profile <p> | --from-gale <gale-name> [--name <name>]]\n"
    "  status | pull [-y] | reinstall [-y] | verify\n"
    "Modpack owner:\n"
    "  login <server> [--token [-]] [--client-id <id>]     (without --token: browser login)\n"
    "  logout <server> | whoami [<server>]\n"
    "  publish --owner <o> --repo <r> [--create] [--name <modpack name>] [--server <s>] [--description <text>]\n"
    "  push \"<message>\" [-y]\n"
    "  invite [--read-token [-]]\n"
    "  webhook set | clear | test        (Discord announcement of each publish; set reads the URL from stdin)\n"
    "  schedule show | set \"<YYYY-MM-DD HH:MM>\" [\"<message>\"] | clear | run   (run: publish what is due; for cron)\n"
    "  history [--page N] | rollback <commit> [-y]\n"
    "Mods:\n"
    "  mods [--updates] [--plugins] | ts search <query> [--page N] | ts install <Ns-Name[-version]> [-y]\n"
    "  ts remove <Ns-Name> [-y] | ts toggle <Ns-Name> on|off\n"
    "  ts install-file <mod.zip> [-y] | ts changelog <Ns-Name>\n"
    "Game and troubleshooting:\n"
    "  launch [--vanilla] [--dry-run] [--steam-options] | diag <output.zip> | logs [--tail N]\n"
    "  snapshot list | take [<label>] | restore <id> [-y] | delete <id> [-y]\n"
    "  settings [set <check-on-start|game-dir|zoom|update-repo|download-limit> <value>] | version | help\n"
    "\n"
    "Never give the token on the command line: --token - (or --read-token -) reads standard input.";

namespace {

// Secret marks an option whose value may come only from standard input.
enum class OptionKind { Flag, Value, Secret, Unknown };

// Decides how an option is read, not where it may be used; check_allowed_options does that for
// each command. Names come without the leading dashes, and one that is not entered here is refused
// by parse_cli_words.
OptionKind option_kind(std::string_view name) {
    static const std::set<std::string_view> flags = {"yes", "help", "version", "files", "create", "updates", "vanilla",
                                                     "dry-run", "steam-options", "no-bepinex", "plugins"};
    static const std::set<std::string_view> values = {"profile", "server", "new", "client-id", "owner", "repo",
                                                      "name", "page", "tail", "from-gale", "description"};
    if (flags.count(name)) return OptionKind::Flag;
    if (values.count(name)) return OptionKind::Value;
    if (name == "token" || name == "read-token") return OptionKind::Secret;
    return OptionKind::Unknown;
}

// substr shortens the range when s is shorter than the prefix, so the comparison is then simply
// false.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The key is translated before the value goes in, because the lookup needs the constant text. A
// translation must therefore keep the placeholder.
std::string tr_filled(std::string_view key, std::string_view placeholder, std::string_view value) {
    return fill_placeholder(tr(key), placeholder, value);
}

}  // namespace

std::string tr_colon(std::string_view text, std::string_view word) { return fmt::format("{}: {}", tr(text), word); }

CliError missing_argument_error(std::string_view name) { return usage_error(tr_colon("Missing", name)); }

CliError missing_option_value_error(std::string_view name) {
    return usage_error(fmt::format("{}: --{}", tr("Missing value"), name));
}

// Names only the option, so that a token typed by mistake is not repeated in the output.
CliError token_on_command_line_error(std::string_view name) {
    return usage_error(tr_filled(
        "Never put the token on the command line: put `-` after --{name} (--{name} -) and give the token on standard input.",
        "{name}", name));
}

// Walks the words from left to right and takes the next word along where an option needs one. A
// repeated option replaces the earlier one: --page 2 --page 3 leaves 3. The command is not
// considered here, so options may stand before or after it.
CliResult<CliArgs> parse_cli_words(const std::vector<std::string>& words) {
    CliArgs args;
    bool only_positionals = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (only_positionals) {
            args.positionals.push_back(w);
            continue;
        }
        // Each word after a bare -- is positional, which lets a name begin with dashes. The first
        // -- is dropped; a second one is an ordinary word.
        if (w == "--") {
            only_positionals = true;
            continue;
        }
        if (w == "-y") {
            args.options["yes"] = OptionValue{};
            continue;
        }
        if (w == "-h") {
            args.options["help"] = OptionValue{};
            continue;
        }
        // A lone -, an empty word and single-dash words other than -y and -h land among the
        // positionals.
        if (w.size() < 3 || !starts_with(w, "--")) {
            args.positionals.push_back(w);
            continue;
        }
        std::string_view body = std::string_view(w).substr(2);
        std::string name;
        std::optional<std::string> inline_value;
        // Only the first = separates, so --name=a=b gives the value a=b. --name= sets an empty
        // value, which is not the same as having no inline value.
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            name = std::string(body.substr(0, eq));
            inline_value = std::string(body.substr(eq + 1));
        } else {
            name = std::string(body);
        }
        switch (option_kind(name)) {
        case OptionKind::Flag:
            if (inline_value) return usage_error(tr_filled("The --{name} flag takes no value.", "{name}", name));
            args.options[name] = OptionValue{};
            break;
        case OptionKind::Value:
            if (inline_value) {
                args.options[name] = OptionValue{OptionValue::Kind::Value, *inline_value};
            } else if (i + 1 < words.size()) {
                // The next word is taken whatever it looks like: --name --files sets the name to
                // "--files". Without the step of i it would be parsed a second time.
                args.options[name] = OptionValue{OptionValue::Kind::Value, words[i + 1]};
                ++i;
            } else {
                return missing_option_value_error(name);
            }
            break;
        case OptionKind::Secret:
            if (inline_value) {
                // --token=- is the only inline form allowed; even an empty --token= is refused.
                if (*inline_value != "-") return token_on_command_line_error(name);
                args.options[name] = OptionValue{OptionValue::Kind::ReadStdin, {}};
            } else if (i + 1 >= words.size()) {
                args.options[name] = OptionValue{OptionValue::Kind::ReadStdin, {}};
            } else {
                // A - is consumed, while an address or another option is left for the next round,
                // so login --token followed by an https address still finds its server. Other
                // words, even a bare host name, might be a token and are refused.
                const std::string& next = words[i + 1];
                if (next == "-") {
                    args.options[name] = OptionValue{OptionValue::Kind::ReadStdin, {}};
                    ++i;
                } else if (starts_with(next, "http://") || starts_with(next, "https://") ||
                           (!next.empty() && next[0] == '-')) {
                    // The next word is parsed on its own: a server address stays a positional.
                    args.options[name] = OptionValue{OptionValue::Kind::ReadStdin, {}};
                } else {
                    return token_on_command_line_error(name);
                }
            }
            break;
        case OptionKind::Unknown:
            return usage_error(fmt::format("{}: --{}", tr("Unknown option"), name));
        }
    }
    // Arguments end up in state files that every program must read back, so
    // text that is not UTF-8 is refused here, once, before any command runs.
    for (const std::string& w : args.positionals)
        if (!is_valid_utf8(w)) return plain_error(tr_colon("Not valid UTF-8", lossy_utf8_text(w)));
    // Only options that carry text need the check. The message shows the lossy form, so the error
    // itself is valid UTF-8.
    for (const auto& [name, value] : args.options)
        if (value.kind == OptionValue::Kind::Value && !is_valid_utf8(value.text))
            return plain_error(tr_colon("Not valid UTF-8", fmt::format("--{} {}", name, lossy_utf8_text(value.text))));
    return args;
}

// Tells presence only, so it is also true for an option with a value or one read from standard
// input.
bool has_flag(const CliOptions& options, std::string_view name) {
    auto it = options.find(std::string(name));
    return it != options.end();
}

// A flag or a secret gives nullopt just like a missing option, since neither holds text; has_flag
// tells them apart. An empty value comes back as an empty string.
std::optional<std::string> option_value(const CliOptions& options, std::string_view name) {
    auto it = options.find(std::string(name));
    if (it == options.end() || it->second.kind != OptionValue::Kind::Value) return std::nullopt;
    return it->second.text;
}

// A missing option gives 1, so the result does not show whether the user gave it; a caller that
// must know has to look with option_value.
CliResult<uint32_t> option_positive_int(const CliOptions& options, std::string_view name) {
    auto v = option_value(options, name);
    if (!v) return uint32_t{1};
    auto fail = [&] {
        return usage_error(fill_placeholder(
            fill_placeholder(tr("--{name}: expected a positive integer, not {v}"), "{name}", name), "{v}", *v));
    };
    std::string_view digits = *v;
    // One leading + is dropped, so +5 reads as 5. A + alone leaves no digits and is refused.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail();
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail();
        n = n * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so n cannot overflow: it is at most 4294967295 before the next
        // step, and ten times that plus 9 fits in 64 bits. 4294967295 passes, 4294967296 fails.
        if (n > 4294967295ull) return fail();
    }
    if (n == 0) return fail();
    return static_cast<uint32_t>(n);
}

// yes, help and profile pass for each command; any other option must be named in extra, without
// its dashes.
CliStatus check_allowed_options(const CliArgs& args, const std::vector<std::string_view>& extra) {
    for (const auto& [name, value] : args.options) {
        if (name == "yes" || name == "help" || name == "profile") continue;
        if (std::find(extra.begin(), extra.end(), name) != extra.end()) continue;
        return usage_error(tr_filled("The --{k} flag cannot be used here.", "{k}", name));
    }
    return {};
}

// first_required is an index into the positionals and max_positionals a count, and both include
// the command word. Options are checked first, so a wrong option is reported before a missing
// argument.
CliStatus check_cli_arguments(const CliArgs& args, const std::vector<std::string_view>& extra, size_t first_required,
                              const std::vector<std::string>& required_names, size_t max_positionals) {
    VORDA_TRY(check_allowed_options(args, extra));
    const auto& p = args.positionals;
    if (!required_names.empty()) {
        // Example: "profiles rename a" has three positionals and first_required 2. The first test
        // passes, the second sees 3 == 2 + 1 and reports the new name as missing. The second test
        // needs exactly two names; a longer list would have only its first entry checked.
        if (p.size() <= first_required) return missing_argument_error(required_names[0]);
        if (required_names.size() == 2 && p.size() == first_required + 1) return missing_argument_error(required_names[1]);
    }
    if (p.size() > max_positionals) return usage_error(tr_colon("Unexpected argument", p[max_positionals]));
    return {};
}

// Values are parsed here only to find errors and are then dropped, so the command itself has to
// read them again. There must be at least one positional, as p.at(0) throws otherwise. sub is
// empty when the second word is missing.
CliStatus check_command_rules(const CliArgs& args) {
    constexpr size_t kNoLimit = static_cast<size_t>(-1);
    const auto& p = args.positionals;
    const std::string& cmd = p.at(0);
    const std::string sub = p.size() > 1 ? p[1] : std::string();
    auto names = [](std::initializer_list<const char*> keys) {
        std::vector<std::string> out;
        for (const char* k : keys) out.emplace_back(tr(k));
        return out;
    };
    auto check = [&](std::vector<std::string_view> extra, size_t first, std::vector<std::string> req, size_t max) {
        return check_cli_arguments(args, extra, first, req, max);
    };

    if (cmd == "profiles") {
        // Without a second word the command counts as list.
        if (p.size() < 2 || sub == "list") return check({}, 0, {}, 2);
        if (sub == "create") return check({"no-bepinex"}, 2, names({"the profile name"}), 3);
        if (sub == "import") return check({}, 2, names({"the profile name", "the source folder"}), 4);
        if (sub == "add-gale") return check({}, 2, names({"the Gale profile name"}), 3);
        if (sub == "rename") return check({}, 2, names({"the profile", "the new name"}), 4);
        if (sub == "remove") return check({"files"}, 2, names({"the profile"}), 3);
        if (sub == "select") return check({}, 2, names({"the profile"}), 3);
        if (sub == "import-code") return check({"name"}, 2, names({"the profile code"}), 3);
        if (sub == "import-file") return check({"name"}, 2, names({"the profile file"}), 3);
        if (sub == "export-file") return check({}, 2, names({"the profile", "the output .r2z file"}), 4);
        // The profile is optional: nothing is required, and the limit of 3 leaves room for one
        // name.
        if (sub == "export-code") return check({}, 0, {}, 3);
        return usage_error(tr_colon("Unknown profiles command", sub));
    }
    if (cmd == "gale") {
        if (p.size() < 2 || sub == "list") return check({}, 0, {}, 2);
        return usage_error(tr_colon("Unknown gale command", sub));
    }
    if (cmd == "join") {
        VORDA_TRY(check({"new", "from-gale", "name"}, 1, names({"the invite code"}), 3));
        // The four targets exclude each other, so they are counted: a code with --new A and
        // --profile B gives 2 and is refused. The third positional is the folder. Giving no target
        // at all is accepted.
        int targets = 0;
        if (option_value(args.options, "new")) ++targets;
        if (p.size() >= 3) ++targets;
        if (option_value(args.options, "profile")) ++targets;
        if (option_value(args.options, "from-gale")) ++targets;
        if (targets > 1) return usage_error(std::string(tr("Give only one of: --new, --profile, --from-gale or a folder.")));
        // check lets --name through for the sake of --from-gale, so its use without that option
        // has to be refused separately.
        if (option_value(args.options, "name") && !option_value(args.options, "from-gale")) {
            return usage_error(std::string(tr("--name can only be used with --from-gale (for a new profile: --new <name>).")));
        }
        return {};
    }
    // The limit of 1 leaves room for the command word only. A profile is chosen with --profile, so
    // "pull x" is refused as an unexpected argument.
    if (cmd == "status" || cmd == "pull" || cmd == "reinstall" || cmd == "verify" || cmd == "version") {
        return check({}, 0, {}, 1);
    }
    if (cmd == "login") {
        VORDA_TRY(check({"token", "client-id"}, 1, names({"the server address"}), 2));
        // p[1] exists here because check has already reported a missing address.
        auto server = check_server_address(p[1]);
        if (!server.ok()) return std::move(server).error();
        return {};
    }
    if (cmd == "logout" || cmd == "whoami") {
        VORDA_TRY(check({"server"}, 0, {}, 2));
        // The positional comes before --server when both are given, and only the chosen address is
        // checked. With neither, there is nothing to check.
        std::optional<std::string> given = p.size() > 1 ? std::optional<std::string>(p[1]) : option_value(args.options, "server");
        if (given) {
            auto server = check_server_address(*given);
            if (!server.ok()) return std::move(server).error();
        }
        return {};
    }
    if (cmd == "publish") {
        VORDA_TRY(check({"owner", "repo", "create", "name", "server", "description"}, 0, {}, 1));
        auto owner_repo = require_owner_and_repo(args.options);
        if (!owner_repo.ok()) return std::move(owner_repo).error();
        if (auto s = option_value(args.options, "server")) {
            auto server = check_server_address(*s);
            if (!server.ok()) return std::move(server).error();
        }
        return {};
    }
    if (cmd == "push") return check({}, 0, {}, 2);
    if (cmd == "invite") {
        // The general check would quote the surplus word in its error. Here that word may be the
        // read token, so the options are checked alone and the message below leaves the word out.
        VORDA_TRY(check_allowed_options(args, {"read-token"}));
        if (p.size() > 1) {
            return usage_error(std::string(
                tr("Do not give the read token on the command line: invite --read-token - (reads standard input).")));
        }
        return {};
    }
    if (cmd == "webhook") {
        // Past this line a second word exists, so the test below only has to compare it.
        VORDA_TRY(check({}, 1, names({"set, clear or test"}), 2));
        if (sub != "set" && sub != "clear" && sub != "test") {
            return usage_error(tr_filled("Unknown webhook command: {c} (set, clear, test)", "{c}", sub));
        }
        return {};
    }
    if (cmd == "schedule") {
        if (sub == "show" || sub == "run" || sub == "clear") return check({}, 0, {}, 2);
        // Only the presence of the time is checked here, not its form. The limit of 4 leaves room
        // for the optional message after it.
        if (sub == "set") return check({}, 2, names({"the time (YYYY-MM-DD HH:MM)"}), 4);
        return usage_error(std::string(tr(kScheduleSyntax)));
    }
    if (cmd == "history") {
        VORDA_TRY(check({"page"}, 0, {}, 1));
        // Without --page this yields 1 and passes; only a bad number is an error.
        auto page = option_positive_int(args.options, "page");
        if (!page.ok()) return std::move(page).error();
        return {};
    }
    if (cmd == "rollback") return check({}, 1, names({"the commit id (vorda-cli history)"}), 2);
    if (cmd == "mods") return check({"updates", "plugins"}, 0, {}, 1);
    if (cmd == "ts") {
        if (p.size() < 2)
            return missing_argument_error(tr("ts command (search, install, install-file, changelog, remove, toggle)"));
        if (sub == "search") {
            // A query may span several words, so the number of positionals has no upper limit.
            VORDA_TRY(check({"page"}, 0, {}, kNoLimit));
            auto page = option_positive_int(args.options, "page");
            if (!page.ok()) return std::move(page).error();
            return {};
        }
        if (sub == "install") {
            VORDA_TRY(check({}, 2, names({"the mod (Ns-Name or Ns-Name-version)"}), 3));
            // check must come first, since it makes sure that p[2] exists.
            auto ref = parse_package_ref(p[2]);
            if (!ref.ok()) return std::move(ref).error();
            return {};
        }
        if (sub == "remove") return check({}, 2, names({"the mod (Ns-Name)"}), 3);
        if (sub == "install-file") return check({}, 2, names({"the mod's zip file"}), 3);
        if (sub == "changelog") {
            VORDA_TRY(check({}, 2, names({"the mod (Ns-Name)"}), 3));
            auto ref = parse_package_ref(p[2]);
            if (!ref.ok()) return std::move(ref).error();
            return {};
        }
        if (sub == "toggle") {
            VORDA_TRY(check({}, 2, names({"the mod (Ns-Name)", "on or off"}), 4));
            // p[3] is the state word; check requires both it and the mod name before it.
            auto on = parse_on_off(p[3]);
            if (!on.ok()) return std::move(on).error();
            return {};
        }
        return usage_error(tr_colon("Unknown ts command", sub));
    }
    if (cmd == "launch") {
        VORDA_TRY(check({"vanilla", "dry-run", "steam-options"}, 0, {}, 1));
        // The text is for a modded start and is printed, never run.
        if (has_flag(args.options, "steam-options")) {
            for (const char* other : {"vanilla", "dry-run"})
                if (has_flag(args.options, other)) return usage_error(tr_filled("The --{k} flag cannot be used here.", "{k}", other));
        }
        return {};
    }
    if (cmd == "diag") return check({}, 1, names({"the output .zip file"}), 2);
    if (cmd == "logs") {
        VORDA_TRY(check({"tail"}, 0, {}, 1));
        auto tail = option_positive_int(args.options, "tail");
        if (!tail.ok()) return std::move(tail).error();
        return {};
    }
    if (cmd == "snapshot") {
        if (sub == "list") return check({}, 0, {}, 2);
        if (sub == "take") return check({}, 0, {}, 3);
        // Both need an id, while take above accepts a missing label.
        if (sub == "restore" || sub == "delete") return check({}, 2, names({"the snapshot id (snapshot list)"}), 3);
        return usage_error(std::string(tr(kSnapshotSyntax)));
    }
    if (cmd == "settings") {
        if (p.size() < 2) return check({}, 0, {}, 1);
        if (sub != "set") return usage_error(tr_colon("Unknown settings command", sub));
        VORDA_TRY(check({}, 2, names({"the setting name", "the value"}), 4));
        const std::string& name = p[2];
        const std::string& value = p[3];
        // Settings with a reader of their own are tried here, so that a bad value is refused
        // early; game-dir and update-repo pass unchecked. A new setting needs a branch, or the
        // last test refuses it.
        if (name == "zoom") {
            auto z = parse_zoom_value(value);
            if (!z.ok()) return std::move(z).error();
        } else if (name == "check-on-start") {
            auto b = parse_on_off(value);
            if (!b.ok()) return std::move(b).error();
        } else if (name == "download-limit") {
            auto l = parse_download_limit(value);
            if (!l.ok()) return std::move(l).error();
        } else if (name != "game-dir" && name != "update-repo") {
            return usage_error(fmt::format("{}: {} (check-on-start, game-dir, zoom, update-repo, download-limit)",
                                           tr("Unknown setting"), name));
        }
        return {};
    }
    // Each branch above returns, so only a command word that matched none of them gets here.
    return usage_error(tr_colon("Unknown command", cmd));
}

// ---- Value readers ----

CliResult<bool> parse_on_off(std::string_view word) {
    // The Hungarian words be, ki, igen and nem are accepted beside the English ones. The match is
    // exact, so "On" is refused.
    if (word == "on" || word == "be" || word == "true" || word == "igen") return true;
    if (word == "off" || word == "ki" || word == "false" || word == "nem") return false;
    return usage_error(tr_colon("Expected on or off, got", word));
}

CliError package_ref_error(std::string_view word) {
    return usage_error(tr_colon("Expected Ns-Name or Ns-Name-version, got", word));
}

// The full form is tried first, because a split at the first dash cannot tell a version from the
// name: Ns-Name-1.2.3 would become the name Name-1.2.3 without a version.
CliResult<PackageRef> parse_package_ref(std::string_view word) {
    if (auto full = parse_full_name(word)) {
        return PackageRef{full->namespace_, full->name, full->version};
    }
    size_t dash = word.find('-');
    // Both sides of the first dash must hold text, so -Name and Ns- are refused. Later dashes stay
    // in the name.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == word.size()) return package_ref_error(word);
    return PackageRef{std::string(word.substr(0, dash)), std::string(word.substr(dash + 1)), std::nullopt};
}

CliResult<float> parse_zoom_value(std::string_view text) {
    std::string s(text);
    // A decimal comma is accepted: 1,5 becomes 1.5. from_chars ignores the locale and knows only
    // the point.
    std::replace(s.begin(), s.end(), ',', '.');
    auto fail = [] { return usage_error(std::string(tr("Zoom must be a number between 0.5 and 3.0."))); };
    float v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up, so 1.5x is refused.
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return fail();
    // Written as a negation so that NaN, which from_chars can read, fails too; testing for below
    // 0.5 or above 3.0 would let it through.
    if (!(v >= 0.5f && v <= 3.0f)) return fail();
    return v;
}

// Gives the limit in steps of 1/1024 MB/s, with 0 for off. "2,5 MB/s" loses its unit and the blank
// before it, becomes 2.5 and ends as 2560.
CliResult<uint64_t> parse_download_limit(std::string_view text) {
    std::string_view t = trim_unicode(text);
    while (t.size() >= 4 && t.substr(t.size() - 4) == "MB/s") t.remove_suffix(4);
    t = trim_unicode(t);
    if (t == "0" || ascii_lower(t) == "off") return uint64_t{0};
    std::string s(t);
    std::replace(s.begin(), s.end(), ',', '.');
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for a double is still read to its end, so 1e999 is not called unreadable
    // here but gets the range message below.
    if (s.empty() || ptr != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return usage_error(fill_placeholder(tr("Not a speed in MB/s: {v}"), "{v}", t));
    }
    if (ec == std::errc::result_out_of_range || !(v >= 0.1 && v <= 500.0)) {
        return usage_error(std::string(tr("The limit must be between 0.1 and 500 MB/s (or off).")));
    }
    // Rounds to the nearest whole step: 0.1 gives 102.4 and so 102, 500 gives 512000. The range
    // check before it rules out a result of 0, which would mean off.
    return static_cast<uint64_t>(std::llround(v * 1024.0));
}

// The scheme is tested on the normalized text, which is also what is returned and quoted in the
// error.
CliResult<std::string> check_server_address(std::string_view text) {
    std::string server = normalize_server_address(text);
    if (starts_with(server, "http://") || starts_with(server, "https://")) return server;
    return usage_error(tr_colon("The server address must start with http:// or https://", server));
}

// Blanks around the values are dropped, and a value of blanks alone counts as missing. The owner
// is tested first, so with both absent only the owner is reported.
CliResult<std::pair<std::string, std::string>> require_owner_and_repo(const CliOptions& options) {
    auto owner = option_value(options, "owner");
    std::string o = owner ? std::string(trim_unicode(*owner)) : std::string();
    if (o.empty()) return usage_error(std::string(tr("Missing: --owner <user or organization>")));
    auto repo = option_value(options, "repo");
    std::string r = repo ? std::string(trim_unicode(*repo)) : std::string();
    if (r.empty()) return usage_error(std::string(tr("Missing: --repo <repo name>")));
    return std::make_pair(o, r);
}

}  // namespace vorda
