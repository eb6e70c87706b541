// Copying profiles, collecting a profile's files (mod files hard-linked), and
// the path comparisons the profile operations share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "lib/progress.hpp"
#include "scope/scope.hpp"

namespace vorda {

// The two paths name the same place (same bytes, same components, or the
// same canonical path).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// realpath, or the given path when that fails.
std::filesystem::path canonical_or_given(const std::filesystem::path& p);

// "BepInEx/{plugins|patchers|monomod|core}/..." (second part ASCII case-insensitive).
bool is_profile_managed_path(std::string_view relative);

struct CollectedFiles {
    uint64_t files = 0;
    uint64_t hard_links = 0;
};

// Places the doorstop files and the files below BepInEx of `source` into
// `target`: hard links in the managed areas, copies elsewhere; caches, dumps
// and logs left out; symbolic links skipped.
Result<CollectedFiles> collect_profile_files(const std::filesystem::path& source, const std::filesystem::path& target,
                                             const ProgressCallback& progress, const CancelFlag& cancel);

// One candidate file of the collection.
struct CollectContext {
    std::filesystem::path source_root;
    const GlobSet* exclusions = nullptr;
    std::vector<std::pair<std::string, std::filesystem::path>> files;  // (relative text, source file)
    const ProgressCallback* progress = nullptr;
};
void add_collected_file(CollectContext& ctx, const std::filesystem::path& file);

// A new managed profile as a copy of `source` (need not be listed); returns its id.
Result<std::string> copy_profile(AppConfig& config, std::string_view name, const std::filesystem::path& source,
                                 const ProgressCallback& progress, const CancelFlag& cancel);
// Copy of a listed profile; carries custom_args and bepinex_pack over.
Result<std::string> copy_profile_by_id(AppConfig& config, std::string_view id, std::string_view name,
                                       const ProgressCallback& progress, const CancelFlag& cancel);

}  // namespace vorda
