/*
 * Compares lists of files through hash maps keyed by path, and condenses paths into counted
 * labels. Both comparisons walk the input lists rather than the maps, so results follow input
 * order. Content counts as changed only when the hash strings differ; sizes are not compared. Each
 * call builds its own indexes and shares no state with others.
 */
#include "scan/filesets.hpp"

#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vorda {

namespace {

using PathIndex = std::unordered_map<std::string_view, std::string_view>;

// The views point into the strings of `files`, so the list must outlive the index and stay
// unmodified. A path listed twice keeps its last hash.
PathIndex index_by_path(const std::vector<FileEntry>& files) {
    PathIndex idx;
    idx.reserve(files.size());
    for (const auto& f : files) idx[f.path] = f.sha256;
    return idx;
}

}  // namespace

FileChanges diff_file_lists(const std::vector<FileEntry>& old_files, const std::vector<FileEntry>& new_files) {
    FileChanges out;
    PathIndex old_idx = index_by_path(old_files);
    PathIndex new_idx = index_by_path(new_files);
    for (const auto& f : new_files) {
        auto it = old_idx.find(f.path);
        if (it == old_idx.end()) out.added.push_back(f.path);
        else if (it->second != f.sha256) out.modified.push_back(f.path);
    }
    for (const auto& f : old_files)
        if (!new_idx.count(f.path)) out.deleted.push_back(f.path);
    return out;
}

UpdatePlan plan_file_changes(const std::vector<FileEntry>& local, const Manifest& manifest, const GlobSet& keep) {
    UpdatePlan plan;
    PathIndex local_idx = index_by_path(local);
    for (const auto& f : manifest.files) {
        auto it = local_idx.find(f.path);
        if (it == local_idx.end()) {
            plan.download.push_back(PlannedFile{f.path, f.sha256, f.size, true});
        } else if (it->second == f.sha256) {
            // Tested before the keep set, so a protected file that already matches counts as
            // unchanged, not as kept.
            ++plan.unchanged;
        } else if (keep.is_match(f.path)) {
            plan.kept.push_back(f.path);
        } else {
            plan.download.push_back(PlannedFile{f.path, f.sha256, f.size, false});
        }
    }
    std::unordered_set<std::string_view> in_manifest;
    in_manifest.reserve(manifest.files.size());
    for (const auto& f : manifest.files) in_manifest.insert(f.path);
    // A local file is deleted only if the manifest lacks it and no keep pattern covers it; a
    // protected extra is not listed in `kept` either.
    for (const auto& f : local)
        if (!in_manifest.count(f.path) && !keep.is_match(f.path)) plan.delete_.push_back(f.path);
    return plan;
}

std::vector<std::pair<std::string, uint64_t>> group_paths_for_display(const std::vector<std::string>& paths) {
    std::map<std::string, uint64_t> counts;  // byte order of labels
    for (const auto& p : paths) {
        std::vector<std::string_view> parts;
        size_t start = 0;
        for (;;) {
            size_t slash = p.find('/', start);
            if (slash == std::string::npos) {
                parts.emplace_back(std::string_view(p).substr(start));
                break;
            }
            parts.emplace_back(std::string_view(p).substr(start, slash - start));
            start = slash + 1;
        }
        std::string label;
        // Four parts mean a file inside a subfolder: BepInEx/plugins/X/a.dll counts under
        // plugins/X, while BepInEx/plugins/a.dll has three and keeps its full path as label.
        if (parts.size() >= 4 && parts[0] == "BepInEx" && (parts[1] == "plugins" || parts[1] == "patchers")) {
            label = std::string(parts[1]) + "/" + std::string(parts[2]);
        } else if (parts.size() >= 2 && parts[0] == "BepInEx" && parts[1] == "core") {
            label = "BepInEx core";
        } else if (parts.size() >= 2 && parts[0] == "BepInEx" && parts[1] == "config") {
            label = "config";
        } else {
            label = p;
        }
        ++counts[label];
    }
    return {counts.begin(), counts.end()};
}

}  // namespace vorda
