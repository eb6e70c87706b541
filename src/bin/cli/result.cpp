/*
 * Builds the CliError kinds and flattens an error chain: tr_chain follows cause() from the
 * outermost message inwards, so "save failed" caused by "disk full" reads "save failed: disk full"
 * when untranslated.
 */
#include "bin/cli/result.hpp"

#include "lib/i18n.hpp"

namespace vorda {

CliError usage_error(std::string message) { return CliError(CliErrorKind::Usage, Error(std::move(message))); }

CliError cancelled_by_user(std::string message) {
    return CliError(CliErrorKind::Cancelled, Error(std::move(message)));
}

CliError plain_error(std::string message) { return CliError(Error(std::move(message))); }

std::string tr_chain(const Error& error) {
    std::string out;
    for (const Error* e = &error; e; e = e->cause()) {
        if (!out.empty()) out += ": ";
        out += tr(e->message());
    }
    return out;
}

}  // namespace vorda
