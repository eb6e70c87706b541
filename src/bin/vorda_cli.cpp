// vorda-cli: one command per process, for terminals, scripts and cron.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/autostart.hpp"
#include "bin/cli/args.hpp"
#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "config/config.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/json.hpp"
#include "lib/migrate.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

std::optional<JsonValue> read_config_json_raw() {
    auto text = read_file(config_file_path());
    if (!text.ok()) return std::nullopt;
    auto doc = parse_json_value(text.value());
    if (!doc.ok()) return std::nullopt;
    return std::move(doc).value();
}

// The "settings" record of config.json, or nothing when any step fails.
std::optional<Settings> load_settings_lenient() {
    auto doc = read_config_json_raw();
    if (!doc || !doc->is_object()) return std::nullopt;
    const JsonValue* settings = doc->find("settings");
    if (!settings) return std::nullopt;
    auto s = read_settings(*settings);
    if (!s.ok()) return std::nullopt;
    return std::move(s).value();
}

void log_autostart_message(std::string message) { log_line(message); }

// "settings" -> "language" of config.json, read without any record reading.
std::string language_from_config_file() {
    auto doc = read_config_json_raw();
    if (!doc || !doc->is_object()) return {};
    const JsonValue* settings = doc->find("settings");
    if (!settings || !settings->is_object()) return {};
    const JsonValue* lang = settings->find("language");
    if (!lang || !lang->is_string()) return {};
    return lang->string;
}

// Chooses the UI language and takes the first "--lang <word>" out of `words`.
void apply_language(std::vector<std::string>& words) {
    std::optional<std::string> chosen;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "--lang") continue;
        if (i + 1 < words.size()) {
            chosen = words[i + 1];
            words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
        } else {
            words.erase(words.begin() + static_cast<long>(i));
        }
        break;
    }
    if (!chosen) {
        const char* env = std::getenv("VORDA_LANG");
        if (env && *env && is_valid_utf8(env)) chosen = std::string(env);
    }
    if (!chosen) chosen = language_from_config_file();
    set_ui_language(is_hungarian_language_name(*chosen) ? UiLanguage::Hungarian : UiLanguage::English);
}

int cli_main(int argc, char** argv) {
    run_startup_migration();
    auto settings = load_settings_lenient();
    autostart_mcp_server(settings ? settings->mcp_autostart : true, log_autostart_message);

    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    apply_language(words);

    CliStatus outcome = run_cli_command(words);
    end_pending_progress_line();
    if (outcome.ok()) return 0;

    CliError& err = outcome.error();
    switch (err.kind) {
    case CliErrorKind::Usage:
        cli_err(fmt::format("{}\n\n{}\n", err.error.message(), tr(kUsageText)));
        return 2;
    case CliErrorKind::Cancelled:
        cli_err(fmt::format("{}\n", err.error.message()));
        return 1;
    case CliErrorKind::Failure:
        break;
    }
    std::string full = err.error.full();
    log_line(fmt::format("Error (vorda-cli {}): {}", words.empty() ? std::string() : words.front(), full));
    cli_err(fmt::format("Error: {}\n", tr_chain(err.error)));
    return 1;
}

}  // namespace

}  // namespace vorda

int main(int argc, char** argv) { return vorda::cli_main(argc, argv); }
