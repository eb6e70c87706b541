// Launching the game through Steam with a profile's mods (or without), and
// the checks shown before a launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "launch/discovery.hpp"
#include "lib/error.hpp"
#include "launch/args.hpp"
#include "lib/progress.hpp"

namespace vorda {

struct ModListDiff;
struct RemoteState;

// The DLL override that lets Wine load the doorstop's winhttp.dll.
inline constexpr const char* kWinhttpOverride = "winhttp=n,b";
inline constexpr const char* kDoorstopFileNames[3] = {"winhttp.dll", "doorstop_config.ini", ".doorstop_version"};

// One pre-launch finding; severe ones are the conditions launch_game refuses.
struct PreflightIssue {
    std::string text;
    bool severe = false;
    bool operator==(const PreflightIssue&) const = default;
};

// True when the folder holds a regular file "Lethal Company.exe".
bool is_game_folder(const std::filesystem::path& dir);
// Both name the same folder (canonical forms, else the paths as given).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// The first BepInEx preloader present in <profile>/BepInEx/core.
std::optional<std::filesystem::path> find_preloader(const std::filesystem::path& profile_dir);
// What to tell the user about a profile without a preloader.
std::string no_bepinex_text(const Profile& profile);

// The command that starts the game through Steam: "-applaunch 1966720", the
// doorstop switches and the profile's own arguments.
Result<LaunchCommand> build_launch_command(const Profile& profile, const std::filesystem::path& game_dir,
                                           bool vanilla);
// The text for the game's Launch Options in Steam: the winhttp override,
// %command%, the doorstop switches of this profile's loader and the profile's
// own arguments, each word quoted for the shell Steam runs the line with.
// Fails as a launch would without a preloader, or on unsplittable arguments.
Result<std::string> steam_launch_options(const Profile& profile, const std::filesystem::path& game_dir);
// What the text cannot do, shown beside it.
inline constexpr const char* kSteamLaunchOptionsNote =
    "Paste this into the game's Properties \u2192 Launch Options in Steam, and the game starts from Steam with this "
    "profile's mods. VORDA's checks before a launch do not run then: no modpack updates, no guard against a game "
    "that is already running, no copying of the loader files into the game folder (launch once from VORDA first) "
    "and no registry fix. The text names the profile's folder: copy it again when the profile moves.";

// Prepares the game folder for the profile (modded) and starts Steam;
// returns once Steam has been started.
Status launch_game(const Profile& profile, const std::filesystem::path& game_dir, bool vanilla,
                   const ProgressCallback& progress);

// Everything that would stop a launch or keep mods from loading; changes nothing.
std::vector<PreflightIssue> launch_preflight(const Profile& profile, const std::filesystem::path& game_dir,
                                             bool vanilla);

// The paragraph telling a subscriber how the profile differs from the pack.
std::string modpack_difference_text(const std::optional<ModListDiff>& diff, uint64_t to_download, uint64_t to_delete,
                                    std::string_view pack_version);
// None when the update plan has nothing to download or delete.
std::optional<std::string> pack_difference_warning(const RemoteState& state);

}  // namespace vorda
