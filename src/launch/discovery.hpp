// Where the game and Steam are on this machine: the game folder, the command
// that starts Steam, Steam's library folders, Flatpak and Proton. Stateless:
// every call reads the environment and the disk afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "launch/args.hpp"

namespace vorda {

inline constexpr uint32_t kGameAppId = 1966720;
inline constexpr const char* kGameFolderName = "Lethal Company";
inline constexpr const char* kGameExe = "Lethal Company.exe";
inline constexpr const char* kSteamFlatpakId = "com.valvesoftware.Steam";

// The override when given (it must be a folder); else Steam's install folder
// of the game; else the first library holding the game's executable.
Result<std::filesystem::path> find_game_dir(const std::optional<std::filesystem::path>& override_dir);
Result<LaunchCommand> find_steam_command();
// Steam roots and the libraries they list, sorted by components, no repeats.
std::vector<std::filesystem::path> steam_library_folders();
bool is_flatpak_steam();
// First executable regular file of that name on PATH, an empty entry
// standing for the current folder as in a shell. (The core's find_in_path of
// process.hpp skips relative entries; this one follows Steam's own lookup.)
namespace steam_discovery {
std::optional<std::filesystem::path> find_in_path(std::string_view program);
}
bool uses_proton(const std::filesystem::path& game_dir);
// <steamapps>/compatdata/1966720/pfx/user.reg for a game in <steamapps>/common.
std::optional<std::filesystem::path> proton_user_reg_path(const std::filesystem::path& game_dir);
// Drops every path equal (by components) to the one before it.
void dedup_paths(std::vector<std::filesystem::path>& paths);

// Test seam: the folder that stands for "/" when the system's own files
// ("/.flatpak-info", "/usr/bin/steam", ...) are looked at. Empty restores "/".
void set_system_root_for_testing(std::filesystem::path root);
// The system path as it is looked at (under the test root when one is set).
std::filesystem::path system_path(const std::filesystem::path& absolute);

}  // namespace vorda
