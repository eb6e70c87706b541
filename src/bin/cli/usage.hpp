// The usage text of vorda-cli read as a structure, and the manual page and
// the shell completions made from it: they are generated from the text that
// `help` prints, so they always list the same commands and options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorda {

// One form of a command as the usage text gives it, split at " | ".
struct UsageForm {
    std::string command;     // "profiles"
    std::string subcommand;  // "create", or empty
    std::string syntax;      // the whole form: "profiles create <name> [--no-bepinex]"
    std::vector<std::string> options;  // "--no-bepinex", "-y", in order of appearance
};

// One line of a section: its forms and the remark in parentheses after them.
struct UsageLine {
    std::vector<UsageForm> forms;
    std::string remark;  // "without --token: browser login", or empty
};

struct UsageSection {
    std::string title;  // "Profiles"
    std::vector<UsageLine> lines;
};

struct CliUsage {
    std::string synopsis;  // what follows "Usage: vorda-cli "
    std::vector<std::string> global_options;  // the synopsis's options
    std::vector<UsageSection> sections;
    std::vector<std::string> notes;  // the paragraphs after the sections
    // Options followed by a value in the text ("--page N", "--owner <o>").
    std::vector<std::string> value_options;
};

// The conventions every program answers besides the usage text's own.
inline constexpr const char* kConventionOptions[] = {"-h", "--help", "--version"};

CliUsage parse_usage_text(std::string_view text);

// Every command word, in order of first appearance, and the subcommands of one.
std::vector<std::string> usage_commands(const CliUsage& usage);
std::vector<std::string> usage_subcommands(const CliUsage& usage, std::string_view command);
// The options of a command (and subcommand; empty: the forms without one).
std::vector<std::string> usage_options(const CliUsage& usage, std::string_view command,
                                       std::string_view subcommand);

// Section 1 manual page in roff; `date` as YYYY-MM-DD.
std::string render_cli_man_page(const CliUsage& usage, std::string_view version, std::string_view date);
std::string render_bash_completion(const CliUsage& usage);
std::string render_zsh_completion(const CliUsage& usage);
std::string render_fish_completion(const CliUsage& usage);

}  // namespace vorda
