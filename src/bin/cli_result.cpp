/*
 * Builds the CliError values of the command line: usage mistakes and cancellations name their
 * kind, plain errors name none.
 */
#include "bin/cli_result.hpp"

namespace vorda {

CliError usage_error(std::string message) { return CliError(CliErrorKind::Usage, Error(std::move(message))); }

CliError cancelled_by_user(std::string message) {
    return CliError(CliErrorKind::Cancelled, Error(std::move(message)));
}

CliError plain_error(std::string message) { return CliError(Error(std::move(message))); }

}  // namespace vorda
