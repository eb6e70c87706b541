// vorda-mcp's tools: the dispatcher, the helpers the tool bodies share, and
// the bodies that take their arguments themselves. Every tool reads
// config.json afresh and answers one English text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "lib/json.hpp"
#include "mods/mods.hpp"
#include "config/modref.hpp"
#include "lib/progress.hpp"

namespace vorda {

// Runs one tool by name. Failures come back as "Error: " and the full error
// text; an unknown name as "Unknown tool: {}".
std::string call_mcp_tool(std::string_view name, const JsonValue& arguments);

// ---- Argument readers ------------------------------------------------------

inline constexpr uint64_t kMcpMaxCount = 20000;

// The member's text when it is a JSON string, else the empty text.
std::string string_argument(const JsonValue& args, std::string_view name);
// A non-negative JSON integer clamped to 1..20000, else the default.
uint64_t count_argument(const JsonValue& args, std::string_view name, uint64_t fallback);
// A JSON boolean, else not given.
std::optional<bool> flag_argument(const JsonValue& args, std::string_view name);

// ---- Shared helpers ----------------------------------------------------------

inline constexpr const char* kNoSuchProfile =
    "No such profile (and no active profile set). The agent can call list_profiles.";

// config.json of the configuration folder, as every tool call reads it.
Result<AppConfig> load_mcp_config();
// By name or id (the first match in stored order); the active profile for an empty text.
Result<Profile> resolve_mcp_profile(const AppConfig& config, std::string_view profile);
// "Ns-Name" (unless the version is required) or "Ns-Name-version".
Result<ModRef> parse_mod_argument(std::string_view text, bool version_required);
// Namespace and name joined by "-" equal to the key, ASCII case folded.
const InstalledMod* find_mod_case_insensitive(const std::vector<InstalledMod>& mods, std::string_view key);
const InstalledMod* find_mod_case_insensitive(const std::vector<InstalledMod>& mods, const ModRef& key);
Result<ModRef> find_installed_mod(const Profile& profile, std::string_view key);
// The installed mod's version, or the one the profile (or Gale) records for
// the loader, whose folder carries none; none when nothing knows it.
std::optional<std::string> known_installed_version(const Profile& profile, const ModRef& installed);
// By key, else by the mod's folder name (also "key-version" folder names).
Result<std::pair<ModRef, std::string>> find_mod_in_profile_folder(const Profile& profile, std::string_view text);
// Gale's own list for a Gale profile when it can be found there, else the folder scan.
Result<std::vector<ModRef>> profile_installed_mods(const Profile& profile);
// The log files of a source ("vorda", "player", anything else: the BepInEx log).
std::vector<std::filesystem::path> log_source_path(const AppConfig& config, const std::filesystem::path& profile_dir,
                                                   std::string_view source);

Error cannot_read_file_error(const std::filesystem::path& path, Error cause);
Error mod_not_installed_error(const Profile& profile, std::string_view key);
Error invalid_mod_id_error(std::string_view text);

// The progress receiver of every tool: the server reports no progress.
void ignore_progress(ProgressEvent);

// Bytes read from the end of a log at most; enough for the 20000 lines a tool keeps.
inline constexpr uint64_t kMcpLogReadBytes = 16777216;

// The text of a log's end (a line cut by the read limit dropped, bad UTF-8
// bytes replaced as by every log reader); fails for an unreadable file.
Result<std::string> read_log_text(const std::filesystem::path& path);
// The last n lines of a text, joined by line feeds.
std::string last_lines(std::string_view text, uint64_t n);

// ---- Tool bodies taking their own arguments -----------------------------------

Result<std::string> pack_info_text(std::string_view profile);
Result<std::string> remove_mod_tool(std::string_view mod, std::string_view profile);
Result<std::string> toggle_mod_tool(std::string_view mod, std::optional<bool> on, std::string_view profile);

// ---- The write gate --------------------------------------------------------

// Refuses while writes are off, while the game runs and for a read-only Gale
// profile; otherwise logs the write and lets it go on.
Status check_mcp_write_allowed(const Profile& profile, std::string_view title);
bool is_bepinex_pack(std::string_view text);

// Write tool bodies written apart from the dispatcher.
Result<std::string> update_mod_tool(std::string_view mod, std::string_view profile);
Result<std::string> hold_mod_tool(std::string_view mod, std::optional<bool> held, std::string_view profile);
Result<std::string> pull_tool(std::string_view profile);
Result<std::string> verify_and_repair_tool(std::string_view profile);

}  // namespace vorda
