// vorda-cli: one command per process, for terminals, scripts and cron.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bin/cli/args.hpp"
#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "config/startup.hpp"
#include "lib/applog.hpp"
#include "lib/i18n.hpp"
#include "lib/state_file.hpp"
#include "lib/translations.hpp"

namespace vorda {

namespace {

// Takes the first "--lang <word>" out of `words`; the word, if one followed.
std::optional<std::string> take_language_word(std::vector<std::string>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "--lang") continue;
        if (i + 1 < words.size()) {
            std::string chosen = words[i + 1];
            words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
            return chosen;
        }
        words.erase(words.begin() + static_cast<long>(i));
        return std::nullopt;
    }
    return std::nullopt;
}

int cli_main(int argc, char** argv) {
    register_translation_table(builtin_translation_table());

    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    const std::optional<std::string> language = take_language_word(words);
    choose_ui_language(language);
    // Behind another program's lock the command would seem to hang: after a
    // moment the person at the terminal is told what it waits for. Set before
    // the start-up, whose migration may wait for config.lock too.
    set_state_lock_wait_listener([](const std::string& name) {
        end_pending_progress_line();
        cli_err(fill_placeholder(tr("Waiting for {file}: another vorda program is changing it…"), "{file}", shown(name)) +
                "\n");
    });
    run_program_startup();
    // Once more: the migration may just have moved the former settings into place.
    choose_ui_language(language);

    CliStatus outcome = run_cli_command(words);
    end_pending_progress_line();
    // A state file set aside on the way is news the user must not miss.
    for (const std::string& notice : take_set_aside_notices())
        cli_err(fmt::format("{}: {}\n", tr("Warning"), shown(notice)));
    if (outcome.ok()) return 0;

    CliError& err = outcome.error();
    switch (err.kind) {
    case CliErrorKind::Usage:
        cli_err(fmt::format("{}\n\n{}\n", shown(err.error.message()), tr(kUsageText)));
        return 2;
    case CliErrorKind::Cancelled:
        cli_err(fmt::format("{}\n", shown(err.error.message())));
        return 1;
    case CliErrorKind::Failure:
        break;
    }
    std::string full = err.error.full();
    log_line(fmt::format("Error (vorda-cli {}): {}", words.empty() ? std::string() : words.front(), full));
    // Error texts carry names, paths and server answers from outside.
    cli_err(fmt::format("Error: {}\n", shown_error_chain(err.error)));
    return 1;
}

}  // namespace

}  // namespace vorda

int main(int argc, char** argv) { return vorda::cli_main(argc, argv); }
