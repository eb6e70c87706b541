// What a .NET assembly of a plugin declares, read from its metadata tables
// (the PE file's CLI header, the metadata root, the "#~" tables and the
// "#Strings" and "#Blob" heaps) without loading or running any of it. The
// bytes are a mod author's: every offset, index and count is checked, and a
// file that does not hold together is refused whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace vorda {

// A BepInDependency of a plugin: hard unless its flags say soft.
struct DeclaredDependency {
    std::string guid;
    bool soft = false;
    std::string min_version;  // of the (guid, version) form; empty otherwise
    bool operator==(const DeclaredDependency&) const = default;
};

// One type with a BepInPlugin attribute.
struct DeclaredPlugin {
    std::string guid;
    std::string name;
    std::string version;
    std::string type;  // "Namespace.Type" of the plugin class
    std::vector<DeclaredDependency> dependencies;
    std::vector<std::string> incompatibilities;  // BepInIncompatibility GUIDs
    bool operator==(const DeclaredPlugin&) const = default;
};

struct AssemblyPlugins {
    std::string assembly;                 // the Assembly row's name; empty when none
    std::vector<DeclaredPlugin> plugins;  // in the order of their types
    // The namespaces of the types the assembly defines, and the names of the
    // types it defines outside any namespace (a stack frame begins with one
    // or the other), each sorted, once each.
    std::vector<std::string> namespaces;
    std::vector<std::string> global_types;
    bool operator==(const AssemblyPlugins&) const = default;
};

// Where the metadata lies in the file, found from the PE headers at its start.
struct MetadataSpan {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Metadata larger than this is refused (real plugins hold well under 10 MiB).
inline constexpr uint64_t kMaxMetadataBytes = 64ull << 20;

// The metadata's place, from the file's first bytes (the DOS, PE and section
// headers must lie in them); file_size bounds the span. "Not a .NET
// assembly: ..." for anything else.
Result<MetadataSpan> locate_cli_metadata(std::string_view head, uint64_t file_size);
// The plugins and namespaces of the metadata block locate_cli_metadata found.
Result<AssemblyPlugins> read_metadata_plugins(std::string_view metadata);
// Both steps over a whole file's bytes.
Result<AssemblyPlugins> read_assembly_plugins(std::string_view file);

}  // namespace vorda
