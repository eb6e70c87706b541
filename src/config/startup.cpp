/*
 * Runs the steps programs share at start-up and reads single values from config.json without the
 * full configuration loader. The readers turn any failure into an empty result, and their callers
 * then choose a default, so a broken file does not stop the start.
 */
#include "config/startup.hpp"

#include <cstdlib>

#include "lib/applog.hpp"
#include "lib/autostart.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/json.hpp"
#include "lib/migrate.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

// An unreadable file and invalid JSON look the same to the caller. No lock is taken here.
std::optional<JsonValue> read_config_json_raw() {
    auto text = read_file(config_file_path());
    if (!text.ok()) return std::nullopt;
    auto doc = parse_json_value(text.value());
    if (!doc.ok()) return std::nullopt;
    return std::move(doc).value();
}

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

void log_autostart_message(std::string message) { log_line(message); }

}  // namespace

std::optional<Settings> load_settings_lenient() {
    auto doc = read_config_json_raw();
    if (!doc || !doc->is_object()) return std::nullopt;
    const JsonValue* settings = doc->find("settings");
    if (!settings) return std::nullopt;
    auto s = read_settings(*settings);
    if (!s.ok()) return std::nullopt;
    return std::move(s).value();
}

// The migration runs first, for either kind of caller, so the settings are read only after it.
void run_program_startup(McpAutostartBy autostart) {
    run_startup_migration();
    if (autostart == McpAutostartBy::Caller) return;
    auto settings = load_settings_lenient();
    // Settings that cannot be read count as autostart on.
    autostart_mcp_server(settings ? settings->mcp_autostart : true, log_autostart_message);
}

// The first source present decides, even if its word names no known language: a given word of "xx"
// means English, and VORDA_LANG is not consulted. An empty or non-UTF-8 VORDA_LANG counts as
// unset.
void choose_ui_language(const std::optional<std::string>& word) {
    std::optional<std::string> chosen = word;
    if (!chosen) {
        const char* env = std::getenv("VORDA_LANG");
        if (env && *env && is_valid_utf8(env)) chosen = std::string(env);
    }
    if (!chosen) chosen = language_from_config_file();
    set_ui_language(is_hungarian_language_name(*chosen) ? UiLanguage::Hungarian : UiLanguage::English);
}

}  // namespace vorda
