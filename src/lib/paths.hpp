// The application folders and state-file paths. Pure path computations:
// nothing here touches the disk except delete_hash_cache and
// delete_plugin_index_cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/error.hpp"

namespace vorda {

struct ProjectDirs {
    std::filesystem::path config;
    std::filesystem::path data;
    std::filesystem::path cache;
};

std::filesystem::path config_dir();
std::filesystem::path data_dir();
std::filesystem::path cache_dir();
ProjectDirs project_dirs(const std::string& app_name);
bool home_override_set();
// The user's home folder ($HOME, else the password entry), empty when none.
std::filesystem::path home_dir();
std::filesystem::path gale_dir();
std::filesystem::path gale_profiles_dir();
std::string hash_cache_file_name(const std::filesystem::path& profile);
std::filesystem::path hash_cache_path(const std::filesystem::path& profile);
Status delete_hash_cache(const std::filesystem::path& profile);
// The plugin index's cache of a profile folder (mods/plugin_index.hpp),
// named like the hash cache after the folder's path; removing a missing one
// is no failure.
std::string plugin_index_cache_file_name(const std::filesystem::path& profile);
std::filesystem::path plugin_index_cache_path(const std::filesystem::path& profile);
Status delete_plugin_index_cache(const std::filesystem::path& profile);

// A system environment variable, absent when unset or set to the empty text.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace vorda
