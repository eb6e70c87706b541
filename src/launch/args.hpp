// The process a launch starts, the user's extra launch arguments and the
// one-line display of a command.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace vorda {

// A program with its argument vector and extra environment. It is started
// directly (never through a shell), so no argument is ever re-split.
struct LaunchCommand {
    std::string program;  // a path, or a bare name looked up on PATH
    std::vector<std::string> args;
    // Added to (or replacing in) the launching program's environment; kept
    // sorted by name.
    std::map<std::string, std::string> env;

    bool operator==(const LaunchCommand&) const = default;
};

inline constexpr const char* kUnterminatedQuote = "Invalid launch arguments: unterminated quote.";

// Splits a shell-like argument line into words (quotes and backslash escapes
// as a POSIX shell reads them, but no expansion of any kind).
Result<std::vector<std::string>> split_launch_args(std::string_view text);

// The word as it would be typed into a shell.
std::string shell_quote(std::string_view word);
// "NAME=value" with the value quoted.
std::string format_env_assignment(std::string_view name, std::string_view value);
// Assignments, program and arguments, each quoted, joined by blanks. For
// showing only: the command itself is always started from its vector.
std::string display_command(const LaunchCommand& cmd);

}  // namespace vorda
