// The start-up every program shares, run before its first command: the
// migration of former folders (which starts the log), the MCP server
// autostart and the choice of the UI language. None of it fails: what goes
// wrong is logged and the program goes on with the defaults.
#pragma once

#include <optional>
#include <string>

#include "config/config.hpp"

namespace vorda {

// Who starts the MCP server at start-up: the start-up itself, on the
// calling thread; or the caller, later and off that thread (the desktop,
// whose window must not wait for the spawn and its half second of polling).
enum class McpAutostartBy { Startup, Caller };

// Migration, log start, then (unless the caller does it) the MCP autostart
// as config.json's settings ask (on when they cannot be read).
void run_program_startup(McpAutostartBy autostart = McpAutostartBy::Startup);

// Sets the UI language: `word` (a program's "--lang" word) when given, else
// VORDA_LANG, else config.json's "settings" -> "language"; English unless the
// chosen word names Hungarian.
void choose_ui_language(const std::optional<std::string>& word);

// The "settings" record of config.json, or nothing when any step fails; reads
// only, repairs nothing.
std::optional<Settings> load_settings_lenient();

}  // namespace vorda
