// Mods players bring themselves: a Thunderstore-format zip (a friend's build,
// a private fix) read and checked before anything is written, then installed
// by the package installer's rules with its dependencies from Thunderstore,
// and marked so that it is known as a local mod wherever the profile's files
// go (a modpack takes the mark with the mod's files).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/modref.hpp"
#include "lib/error.hpp"
#include "lib/progress.hpp"
#include "mods/mods.hpp"
#include "ts/client.hpp"
#include "ts/resolve.hpp"

namespace vorda {

// The file in a local mod's plugins folder that marks it as one.
inline constexpr const char* kLocalModMarker = "vorda-local.json";
// The namespace of a local mod whose manifest names no author.
inline constexpr const char* kLocalNamespace = "local";

struct LocalModZip {
    std::filesystem::path zip;
    ModRef mod;  // namespace from the manifest's author, or "local"
    std::vector<std::string> dependencies;
    std::string description;
    uint64_t files = 0;
    uint64_t bytes = 0;  // what the zip declares it decompresses to
};

// The manifest's author as a namespace: characters a namespace cannot hold
// become "_"; "local" when there is none.
std::string local_mod_namespace(std::string_view author);

// Reads the zip's manifest.json and checks every entry as the installer
// would place it; a zip without a manifest, with a path that would leave the
// profile, or over the installer's bounds fails with the reason. Writes nothing.
Result<LocalModZip> read_local_mod_zip(const std::filesystem::path& zip, const std::filesystem::path& profile);

// The refusal of a mod the profile has from Thunderstore already (or another
// mod of the same name); a local mod of the same key is replaced.
Status check_local_mod_conflict(const std::vector<InstalledMod>& installed, const ModRef& mod);

// Whether the mod folder (BepInEx/plugins/{key}) is a local mod's.
bool is_local_mod_folder(const std::filesystem::path& folder);
// Whether the profile's mod of this key is a local mod.
bool is_local_mod(const std::filesystem::path& profile, std::string_view key);

// Refusals of what only a Thunderstore package can have (English keys of the
// translation table; the mod's key follows them).
inline constexpr const char* kLocalModHasNoVersions =
    "This is a local mod, installed from a file: Thunderstore has no versions of it. Install its newer zip instead";
inline constexpr const char* kLocalModInTheWay =
    "A local mod of this name is installed: remove it first to install the Thunderstore package";

struct LocalModPlan {
    LocalModZip zip;
    Resolution dependencies;  // the Thunderstore packages it brings, in install order
};

// Everything checked and the dependencies resolved; nothing written.
Result<LocalModPlan> plan_local_mod_install(const Profile& profile, const std::filesystem::path& zip,
                                            ResolveContext& ctx);

// Installs the dependencies, then the zip with its mark, checking again
// under the profile lock that nothing came in its way.
// The outcomes are in the plan's order (dependencies, then the mod) and stop
// at the first failure, which is the error.
BatchInstallResult install_local_mod(const TsClient& client, const Profile& profile, const LocalModPlan& plan,
                                     const ProgressCallback& progress, const CancelFlag& cancel);
// The packages the plan installs, in order: its dependencies, the mod last.
std::vector<ModRef> planned_packages(const LocalModPlan& plan);

// Only the Thunderstore packages (is_thunderstore_package): what an update check asks about.
std::vector<ModRef> thunderstore_mods(const std::vector<InstalledMod>& mods);

}  // namespace vorda
