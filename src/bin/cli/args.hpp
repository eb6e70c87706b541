// The parsed command line of vorda-cli, its checks, the value readers and
// the usage text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin/cli/result.hpp"

namespace vorda {

struct OptionValue {
    enum class Kind { Flag, Value, ReadStdin };
    Kind kind = Kind::Flag;
    std::string text;  // Kind::Value only
};

// Ordered by name, so every check meets the options in byte order.
using CliOptions = std::map<std::string, OptionValue>;

struct CliArgs {
    std::vector<std::string> positionals;
    CliOptions options;
};

// The usage text (English key; shown through tr).
extern const char* const kUsageText;
inline constexpr const char* kScheduleSyntax =
    "schedule show | set \"<YYYY-MM-DD HH:MM>\" [\"<message>\"] | clear | run";
inline constexpr const char* kSnapshotSyntax = "snapshot list | take [<label>] | restore <id> | delete <id>";

CliResult<CliArgs> parse_cli_words(const std::vector<std::string>& words);

bool has_flag(const CliOptions& options, std::string_view name);
std::optional<std::string> option_value(const CliOptions& options, std::string_view name);
CliResult<uint32_t> option_positive_int(const CliOptions& options, std::string_view name);

CliStatus check_allowed_options(const CliArgs& args, const std::vector<std::string_view>& extra);
CliStatus check_cli_arguments(const CliArgs& args, const std::vector<std::string_view>& extra, size_t first_required,
                              const std::vector<std::string>& required_names, size_t max_positionals);
// The per-command rules that run before anything is loaded.
CliStatus check_command_rules(const CliArgs& args);

CliError missing_argument_error(std::string_view name);
CliError missing_option_value_error(std::string_view name);
CliError token_on_command_line_error(std::string_view name);
// "{text}: {word}" with the text translated.
std::string tr_colon(std::string_view text, std::string_view word);

// ---- Value readers ----
struct PackageRef {
    std::string namespace_;
    std::string name;
    std::optional<std::string> version;
};

CliResult<bool> parse_on_off(std::string_view word);
CliResult<PackageRef> parse_package_ref(std::string_view word);
CliError package_ref_error(std::string_view word);
CliResult<float> parse_zoom_value(std::string_view text);
CliResult<uint64_t> parse_download_limit(std::string_view text);
CliResult<std::string> check_server_address(std::string_view text);
CliResult<std::pair<std::string, std::string>> require_owner_and_repo(const CliOptions& options);

}  // namespace vorda
