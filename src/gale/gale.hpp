// Reading Gale's profiles of the game from a private copy of its database,
// or, when that cannot be used, by listing its profile folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "config/modref.hpp"

namespace vorda {

struct GaleProfile {
    int64_t id = -1;  // Gale's profile id; -1 for a record of the folder listing
    std::string name;
    std::filesystem::path path;
    std::vector<ModRef> mods;  // in Gale's order; empty for the folder listing
    bool active_in_gale = false;
    bool folder_missing = false;
    std::optional<std::string> synced_from;
    bool pull_before_launch = true;
    bool from_database = false;
};

// Gale's profiles of the game, read from gale_dir ("data.sqlite3", else the
// folders in "lethal-company/profiles"). Fails only when that folder exists
// and cannot be listed.
Result<std::vector<GaleProfile>> read_gale_profiles(const std::filesystem::path& gale_dir);

// Version of the first BepInEx-BepInExPack entry of the mod list.
std::optional<std::string> gale_bepinex_version(const GaleProfile& g);

}  // namespace vorda
