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

// The files that copies and snapshots take from a profile (or snapshot)
// folder: the doorstop files at its top and every regular file below its
// BepInEx folder (which may itself be a link to a folder; links below it are
// never followed), as "/"-separated relative texts that are valid UTF-8, pass
// check_manifest_path and lie outside the copy scope; caches, dumps and logs
// are left out. Path lengths are measured against `limit_root`, the profile
// the files belong in: a snapshot folder's own path is longer.
//
// The listing is whole or it fails: a folder that cannot be read, an entry
// that cannot be looked at, or a file too long for `limit_root` fails it with
// "Cannot read: {}" and that path. A restore deletes what its listing of the
// snapshot lacks, so a listing that quietly missed files would lose them.
struct ProfileFileList {
    std::vector<std::string> files;
    // "Skipped (symbolic link): {}" and "Skipped (non-UTF-8 name): {}", in walk order.
    std::vector<std::string> skipped;
};
Result<ProfileFileList> list_profile_files(const std::filesystem::path& root, const std::filesystem::path& limit_root,
                                           const CancelFlag& cancel);

// Places the files of list_profile_files(source) into `target`: hard links in
// the managed areas, copies elsewhere.
Result<CollectedFiles> collect_profile_files(const std::filesystem::path& source, const std::filesystem::path& target,
                                             const ProgressCallback& progress, const CancelFlag& cancel);

// A new managed profile as a copy of `source` (need not be listed); returns its id.
Result<std::string> copy_profile(AppConfig& config, std::string_view name, const std::filesystem::path& source,
                                 const ProgressCallback& progress, const CancelFlag& cancel);
// Copy of a listed profile; carries custom_args and bepinex_pack over.
Result<std::string> copy_profile_by_id(AppConfig& config, std::string_view id, std::string_view name,
                                       const ProgressCallback& progress, const CancelFlag& cancel);

}  // namespace vorda
