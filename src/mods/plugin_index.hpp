// The plugins of a profile's installed mods, as their assemblies declare
// them: every BepInEx/plugins/<Ns-Name>/**.dll and BepInEx/patchers/<Ns-Name>
// /**.dll (".dll.old" of a disabled mod too) is read by
// read_assembly_plugins. A file that is no assembly, or a broken or hostile
// one, adds nothing. The answers per file are kept in the cache folder by
// path, size, modification time and inode, so only new or changed files are
// read. The packages that installed mods depend on but that are not
// installed are indexed too where their archive lies in the download cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/modref.hpp"
#include "lib/paths.hpp"
#include "mods/assembly_metadata.hpp"

namespace vorda {

struct ModPlugins {
    ModRef mod;
    std::vector<DeclaredPlugin> plugins;
    std::vector<std::string> namespaces;    // of all its assemblies, sorted, once each
    std::vector<std::string> global_types;  // types outside any namespace, sorted, once each
    // The packages its manifest depends on, "Ns-Name-version" as written.
    std::vector<std::string> dependencies;
    bool operator==(const ModPlugins&) const = default;
};

// A package to install for a plugin GUID that no installed mod declares.
struct PackageForGuid {
    std::string package;  // "Ns-Name-version" as the depending mod's manifest writes it
    // True when the package's downloaded archive declares the GUID; false
    // when only its name matches the GUID's (a guess).
    bool confirmed = false;
    bool operator==(const PackageForGuid&) const = default;
};

class PluginIndex {
public:
    PluginIndex() = default;
    // The installed mods, and the downloaded packages (mod: the reference
    // the depending manifest writes) that are not installed.
    explicit PluginIndex(std::vector<ModPlugins> mods, std::vector<ModPlugins> downloaded = {});

    const std::vector<ModPlugins>& mods() const { return mods_; }
    bool empty() const { return mods_.empty(); }

    // The mod whose plugin has this GUID (letter case aside); none when no
    // mod's or more than one mod's does.
    const ModPlugins* by_guid(std::string_view guid) const;
    // The mod whose plugin has this name, compared as fold_plugin_name folds.
    const ModPlugins* by_name(std::string_view name) const;
    // The mod that defines the .NET type of this dotted name ("LCOuijaBoard.
    // Plugin+StartOfRoundPatch"): the one with the longest namespace that
    // begins it, or whose type outside any namespace it is. None when no mod
    // or more than one defines it.
    const ModPlugins* by_type(std::string_view type) const;
    // The entry of the mod of this "Ns-Name" (its version and state aside).
    const ModPlugins* of_mod(const ModRef& mod) const;
    const std::vector<ModPlugins>& downloaded() const { return downloaded_; }
    // The package, not installed, that an installed mod's manifest depends
    // on (the manifests of mods whose plugins declare the GUID as their
    // dependency first) and that provides the GUID: confirmed when its
    // downloaded archive declares it, else a guess when its name is the
    // GUID's last segment or its "Ns.Name" the whole GUID (as
    // fold_plugin_name folds) and no archive of it says otherwise. None when
    // neither is.
    std::optional<PackageForGuid> package_for(std::string_view guid) const;

    bool operator==(const PluginIndex&) const = default;

private:
    std::vector<ModPlugins> mods_;
    std::vector<ModPlugins> downloaded_;
};

struct PluginIndexStats {
    uint64_t files = 0;   // assemblies found
    uint64_t read = 0;    // of those, read (not taken from the cache)
    uint64_t bytes = 0;   // bytes read from assemblies
};

// The index of the mods given (installed in the profile folder, disabled
// ones too), with the archives in `downloads` (default: the programs'
// download cache) of the packages their manifests depend on that are not
// installed. With cache, the answers kept in cache_dir are used and the file
// rewritten when it changed; a cache file that cannot be read, or that was
// made for another folder at the same path, is rebuilt; one that cannot be
// written is left as it was. Never fails.
PluginIndex index_profile_plugins(const std::filesystem::path& profile, const std::vector<ModRef>& mods,
                                  bool cache = true, PluginIndexStats* stats = nullptr,
                                  const std::optional<std::filesystem::path>& downloads = std::nullopt);
// Its cache file: plugin_index_cache_path, removed with the profile by
// delete_plugin_index_cache (lib/paths.hpp).

}  // namespace vorda
