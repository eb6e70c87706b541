// The mods' configuration files under BepInEx/config: listing, matching to a
// mod, reading, BepInEx .cfg parsing and editing, JSON checks and saving with
// a timestamped backup.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "lib/text.hpp"
#include "config/modref.hpp"
#include "mods/plugin_index.hpp"

namespace vorda {

enum class ConfigFileKind { Cfg, Json, Other };

struct ConfigFileEntry {
    std::filesystem::path path;
    std::string display_path;  // "BepInEx/config/{}"
    // From the header BepInEx writes: "## Settings file was created by plugin
    // {plugin} v{version}" and "## Plugin GUID: {id}" (BepInEx 5), or "##
    // Settings file was created by the plugin {plugin} ({id} v{version})".
    std::optional<std::string> plugin;
    std::optional<std::string> plugin_id;
    std::optional<std::string> plugin_version;
    ConfigFileKind kind = ConfigFileKind::Other;
};

struct CfgEntry {
    std::string section;
    std::string key;
    std::string value;
    std::string description;
    std::optional<std::string> setting_type;
    std::optional<std::string> default_value;
    std::vector<std::string> acceptable_values;
    size_t line_index = 0;
};

std::vector<ConfigFileEntry> list_mod_config_files(const std::filesystem::path& profile);
bool config_file_matches_mod(const ConfigFileEntry& entry, const ModRef& mod);
// The mod a config file belongs to by the plugin index: the one whose plugin
// GUID is the file's name (without ".cfg") or its header's GUID, or whose
// plugin name is its header's plugin name; none when the index knows none.
const ModPlugins* config_file_plugin_mod(const ConfigFileEntry& entry, const PluginIndex& index);
// The index's placing where it has one, else config_file_matches_mod.
bool config_file_matches_mod(const ConfigFileEntry& entry, const ModRef& mod, const PluginIndex* index);
// The text of a mod's config file as UTF-8, whatever it came in (see
// decode_outside_text: a file that is not UTF-8 is read as Windows-1252).
Result<std::string> read_mod_config_file(const std::filesystem::path& path);
// The same with the form it came in.
Result<OutsideText> read_mod_config_text(const std::filesystem::path& path);
std::vector<CfgEntry> parse_bepinex_cfg(std::string_view text);
// Sets the values of the setting lines given by their index; every other
// byte stays as it was: each line keeps its own line end ("\r\n" or "\n"),
// and the file ends as it did, with or without a final line end.
std::string apply_cfg_edits(std::string_view text, const std::vector<std::pair<size_t, std::string>>& edits);
std::optional<std::string> json_syntax_error(std::string_view text);
Result<std::string> reformat_json(std::string_view text);
// The backup name for a save at the given local time text ("%Y%m%d-%H%M%S").
std::filesystem::path config_backup_path(const std::filesystem::path& path, std::string_view stamp);
// What a save of a mod's config file did.
enum class ConfigFileSave {
    Unchanged,  // the file held the text already: nothing written, no backup
    Created,    // there was no file: written, nothing to back up
    BackedUp,   // the file backed up beside itself, then replaced
};
// Backs the file up (when it exists) beside itself under config_backup_path
// (with "-N" added while that name is taken: no backup is ever replaced or
// removed), then replaces it, through a link to it, in the encoding, BOM and
// line ends the file has; content that encoding cannot hold is refused
// before anything is written.
Result<ConfigFileSave> write_mod_config_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vorda
