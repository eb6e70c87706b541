// The package installer: puts one package zip into a profile, ordinary mods
// under BepInEx by the folder-mapping rules, the BepInExPack into the profile
// root; stages everything first and puts the old files back on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "config/modref.hpp"
#include "ts/zip_read.hpp"

namespace vorda {

struct InstallOutcome {
    std::vector<std::string> kept;  // targets left as found (existing configuration files)
    std::optional<std::string> pack_version;
    uint64_t files = 0;  // files placed
};

inline constexpr uint64_t kMaxInstallBytes = 17179869184ULL;  // 16 GiB
inline constexpr const char* kDoorstopFiles[3] = {"winhttp.dll", "doorstop_config.ini", ".doorstop_version"};

// Target of a zip entry of an ordinary package, or none when it is skipped
// (also when the target would be too long to read in the profile folder).
std::optional<std::string> map_zip_target(std::string_view entry_name, std::string_view key,
                                          const std::filesystem::path& profile = {});
// Target of a zip entry of the BepInExPack, or none when it is skipped.
std::optional<std::string> bepinex_pack_target(std::string_view entry_name, const std::filesystem::path& profile = {});

// A file the installer writes beside the zip's files, in the same transaction:
// a target inside the profile and its bytes.
struct GeneratedFile {
    std::string target;
    std::string bytes;
};

// Installs the zip as the package, with the generated files (which take the
// place of a zip entry of the same target). The caller holds the profile lock
// and the profile folder exists. On failure the profile holds what it held
// before.
// Opens a mod's zip with the installer's words for a file that is not a zip
// ("Corrupt zip: {}") or cannot be opened ("Cannot open: {}").
Result<ZipArchive> open_package_zip(const std::filesystem::path& zip_path);

Result<InstallOutcome> install_package_zip(const std::filesystem::path& profile, const std::filesystem::path& zip,
                                           const ModRef& package, const std::vector<GeneratedFile>& generated = {});

// Code page 437 bytes as UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace vorda
