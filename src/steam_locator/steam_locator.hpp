// Finds Steam's root folder, its libraries and installed apps from Steam's
// own files (libraryfolders.vdf and appmanifest_<id>.acf, Valve KeyValues
// text). Reads only; every call looks at the disk afresh. Failures are errors
// of the usual kind (lib/error.hpp); an unreadable file keeps its system error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error.hpp"

namespace vorda {

// ---- Valve KeyValues text -------------------------------------------------

struct KvNode;
// An object keeps its entries in file order, repeated keys included.
using KvObject = std::vector<KvNode>;
struct KvNode {
    std::string key;
    std::variant<std::string, KvObject> value;
    bool is_text() const { return value.index() == 0; }
    const std::string& text() const { return std::get<0>(value); }
    const KvObject& object() const { return std::get<1>(value); }
};

// Parses a KeyValues document: one or more top-level "key" value pairs, where
// a value is a text or a { } block. Quoted and bare tokens, the escapes \n \t
// \\ \", // comments, [$CONDITION] markers (ignored) and #include/#base
// directives (skipped, never followed) are understood. A syntax error names
// its line and column.
Result<KvObject> parse_keyvalues(std::string_view text);

// ---- Records ----------------------------------------------------------------

// Seconds since the Unix epoch as Steam writes them.
struct SteamTime {
    uint64_t seconds = 0;
    bool operator==(const SteamTime&) const = default;
};

// ScheduledAutoUpdate: "0" means nothing is scheduled, which differs from an
// absent key.
struct SteamScheduledUpdate {
    std::optional<SteamTime> at;  // none = not scheduled
    bool operator==(const SteamScheduledUpdate&) const = default;
};

enum class SteamUniverse { Invalid = 0, Public = 1, Beta = 2, Internal = 3, Dev = 4, Other };
enum class SteamAutoUpdate { KeepUpToDate = 0, OnlyOnLaunch = 1, HighPriority = 2, Other };
enum class SteamBackgroundDownloads { UseGlobalSetting = 0, Allow = 1, Never = 2, Other };

// An enumeration value with the number it was read from (kept for Other).
template <typename E>
struct SteamEnum {
    E value{};
    uint64_t number = 0;
    bool operator==(const SteamEnum&) const = default;
};

struct SteamDepot {
    uint64_t manifest = 0;
    std::optional<uint64_t> size;
    std::optional<uint64_t> dlcappid;
    bool operator==(const SteamDepot&) const = default;
};

struct SteamApp {
    uint32_t appid = 0;
    std::string installdir;
    std::optional<std::string> name;
    std::optional<uint64_t> last_owner;
    std::optional<SteamEnum<SteamUniverse>> universe;
    std::optional<std::string> launcher_path;
    std::optional<uint64_t> state_flags;
    std::optional<SteamTime> last_updated;
    std::optional<uint64_t> update_result;
    std::optional<uint64_t> size_on_disk;
    std::optional<uint64_t> buildid;
    std::optional<uint64_t> bytes_to_download;
    std::optional<uint64_t> bytes_downloaded;
    std::optional<uint64_t> bytes_to_stage;
    std::optional<uint64_t> bytes_staged;
    std::optional<uint64_t> staging_size;
    std::optional<uint64_t> target_build_id;
    std::optional<SteamEnum<SteamAutoUpdate>> auto_update_behavior;
    std::optional<SteamEnum<SteamBackgroundDownloads>> allow_other_downloads_while_running;
    std::optional<SteamScheduledUpdate> scheduled_auto_update;
    std::optional<bool> full_validate_before_next_update;
    std::optional<bool> full_validate_after_next_update;
    std::map<uint64_t, SteamDepot> installed_depots;
    std::map<uint64_t, SteamDepot> staged_depots;
    std::map<std::string, std::string> user_config;
    std::map<std::string, std::string> mounted_config;
    std::map<uint64_t, std::string> install_scripts;
    std::map<uint64_t, uint64_t> shared_depots;
};

struct SteamLibrary {
    // As written in libraryfolders.vdf (not normalised; may be relative).
    std::filesystem::path path;
    // From the manifest file names, in directory listing order.
    std::vector<uint32_t> app_ids;
};

// ---- Locator ----------------------------------------------------------------

// Qualifying Steam root candidates in order (may be empty); "No home folder"
// without a home.
Result<std::vector<std::filesystem::path>> steam_root_candidates();
// The first qualifying candidate when it is a folder; "Steam not found" otherwise.
Result<std::filesystem::path> locate_steam_root();
// Library paths listed in <root>/steamapps/libraryfolders.vdf, in key order.
Result<std::vector<std::filesystem::path>> read_steam_library_paths(const std::filesystem::path& root);
Result<SteamLibrary> open_steam_library(const std::filesystem::path& library);
Result<SteamApp> read_steam_app_manifest(const std::filesystem::path& manifest);
// Nothing when the id is not among the library's app ids.
Result<std::optional<SteamApp>> steam_library_app(const SteamLibrary& library, uint32_t app_id);
// Nothing when no library holds the app; an unreadable manifest is an error.
Result<std::optional<std::pair<SteamApp, SteamLibrary>>> find_steam_app(const std::filesystem::path& root,
                                                                              uint32_t app_id);
std::filesystem::path steam_app_install_dir(const SteamLibrary& library, const SteamApp& app);

// Reads the top-level object of a parsed manifest as a SteamApp; the error
// says what is wrong ("missing field `installdir`", ...).
Result<SteamApp> read_steam_app_record(const KvObject& document);

// Unsigned decimal with one optional leading "+"; none for anything else or
// a value above max.
std::optional<uint64_t> parse_steam_unsigned(std::string_view text, uint64_t max);

}  // namespace vorda
