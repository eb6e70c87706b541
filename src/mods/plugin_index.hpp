// The plugins of a profile's installed mods, as their assemblies declare
// them: every BepInEx/plugins/<Ns-Name>/**.dll and BepInEx/patchers/<Ns-Name>
// /**.dll (".dll.old" of a disabled mod too) is read by
// read_assembly_plugins. A file that is no assembly, or a broken or hostile
// one, adds nothing. The answers per file are kept in the cache folder by
// path, size and modification time, so only new or changed files are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/modref.hpp"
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

class PluginIndex {
public:
    PluginIndex() = default;
    explicit PluginIndex(std::vector<ModPlugins> mods);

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
    // The package ("Ns-Name-version" as the manifest writes it) that an
    // installed mod's manifest depends on and whose name is the GUID's last
    // segment or whose "Ns.Name" is the whole GUID (as fold_plugin_name
    // folds); empty when none is.
    std::string dependency_package_for(std::string_view guid) const;

    bool operator==(const PluginIndex&) const = default;

private:
    std::vector<ModPlugins> mods_;
};

struct PluginIndexStats {
    uint64_t files = 0;   // assemblies found
    uint64_t read = 0;    // of those, read (not taken from the cache)
    uint64_t bytes = 0;   // bytes read from assemblies
};

// The index of the mods given (installed in the profile folder, disabled
// ones too). With cache, the answers kept in cache_dir are used and the file
// rewritten when it changed; a cache file that cannot be read is rebuilt,
// one that cannot be written is left as it was. Never fails.
PluginIndex index_profile_plugins(const std::filesystem::path& profile, const std::vector<ModRef>& mods,
                                  bool cache = true, PluginIndexStats* stats = nullptr);
// The cache file of a profile folder.
std::filesystem::path plugin_index_cache_path(const std::filesystem::path& profile);

}  // namespace vorda
