// Comparing file lists by path and SHA-256: the publish review's changes, the
// update plan, and the grouping of long path lists for display.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "manifest/manifest.hpp"
#include "scope/scope.hpp"

namespace vorda {

struct FileChanges {
    std::vector<std::string> added;     // in the new list's order
    std::vector<std::string> modified;  // in the new list's order
    std::vector<std::string> deleted;   // in the old list's order

    bool empty() const { return added.empty() && modified.empty() && deleted.empty(); }
    bool operator==(const FileChanges&) const = default;
};

// One file an update writes.
struct PlannedFile {
    std::string path;
    std::string sha256;
    uint64_t size = 0;
    bool new_ = false;  // the profile has no file at that path

    bool operator==(const PlannedFile&) const = default;
};

struct UpdatePlan {
    std::vector<PlannedFile> download;  // manifest order
    std::vector<std::string> delete_;   // local order
    std::vector<std::string> kept;      // manifest order
    uint64_t unchanged = 0;

    bool has_work() const { return !download.empty() || !delete_.empty(); }
    bool operator==(const UpdatePlan&) const = default;
};

// From the old list (a server manifest's files) to the new one (a local scan).
FileChanges diff_file_lists(const std::vector<FileEntry>& old_files, const std::vector<FileEntry>& new_files);

// What an update writes, deletes and leaves alone. Missing files are always
// downloaded; the keep set protects only files that exist locally.
UpdatePlan plan_file_changes(const std::vector<FileEntry>& local, const Manifest& manifest, const GlobSet& keep);

// Paths folded into labelled counts ("BepInEx core", "config", "plugins/X"
// ...), sorted by label.
std::vector<std::pair<std::string, uint64_t>> group_paths_for_display(const std::vector<std::string>& paths);

}  // namespace vorda
