// The folders of an installed mod, its enabled state, disabling by ".old"
// names, removal, key checks, the BepInExPack test and the blocklist of
// packages that are never installed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "config/modref.hpp"

namespace vorda {

enum class ModState { Enabled, Disabled, Absent };

// The four folders that hold a mod's files, each with a folder named by the key.
inline constexpr const char* kModSubfolders[4] = {"plugins", "patchers", "core", "monomod"};

bool is_bepinex_pack_key(std::string_view key);
bool is_bepinex_pack_key(const ModRef& m);

// The 30 package keys of mod managers and similar tools.
extern const std::array<std::string_view, 30> kBlockedPackages;
bool is_blocked_package(std::string_view key);

// "Invalid mod name: {}" unless the text is "{namespace}-{name}" of valid parts.
Status check_mod_key(std::string_view key);

// Existing folders of the mod (anything at the key's name) in the fixed order.
Result<std::vector<std::filesystem::path>> mod_folders(const std::filesystem::path& profile, std::string_view key);
ModState installed_mod_state(const std::filesystem::path& profile, std::string_view key);
// Whether the mod had any folder.
Result<bool> delete_mod_folders(const std::filesystem::path& profile, std::string_view key);
// Number of files renamed.
Result<uint64_t> rename_mod_files(const std::filesystem::path& profile, std::string_view key, bool enable);

// Creates the folders on the way to a "/"-separated relative file path inside
// the profile, refusing symbolic links and files on the way.
Status create_dirs_for_file_in_profile(const std::filesystem::path& profile, std::string_view relative_file);

}  // namespace vorda
