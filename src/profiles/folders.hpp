// Adding existing folders as profiles, importing Gale profiles, following
// Gale profiles that moved, and opening a folder in the file manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "gale/gale.hpp"

namespace vorda {

// Warning to show while the user picks a folder to add; none when it looks fine.
std::optional<std::string> profile_folder_warning(const std::filesystem::path& folder);

// Adds `folder` as a gale-kind (read-only) or folder-kind profile, or returns
// the id of the profile already listed there.
Result<std::string> add_profile_folder(AppConfig& config, std::string_view name, const std::filesystem::path& folder,
                                       const std::vector<GaleProfile>& gale_profiles);

// A folder-kind profile becomes gale kind and read-only; answers whether the
// profile is (now) gale kind.
bool mark_gale_read_only(Profile& profile, int64_t gale_id, const std::string& gale_name,
                         const std::optional<std::string>& bepinex_version);

// Adds a Gale profile as a gale-kind profile, or returns the id of the one listed.
Result<std::string> import_profile(AppConfig& config, const GaleProfile& gale);

// Refreshes gale_id / gale_name of gale-kind profiles and follows moved
// folders; returns the ids whose path changed.
std::vector<std::string> follow_moved_gale_profiles(std::vector<Profile>& profiles,
                                                    const std::vector<GaleProfile>& gale_profiles);

// Starts xdg-open on the folder and returns at once.
Status open_folder(const std::filesystem::path& folder);

}  // namespace vorda
