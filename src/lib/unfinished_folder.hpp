// Folders that vorda builds file by file (a snapshot, a new profile) and that
// a crash, a kill or a power loss can leave half-made.
//
// The marker: a file named ".vorda-unfinished" at the top of such a folder,
// put there right after the folder is made and before anything else goes in,
// and taken away once the folder is whole (a snapshot's snapshot.json
// written, a new profile named in config.json). The process that builds the
// folder holds an flock on the marker for as long as it builds; the system
// drops the lock when that process ends in any way, so a marker that nobody
// holds is one whose builder is gone. Only a folder with this marker is ever
// removed as a leftover: a folder vorda did not make never carries it.
#pragma once

#include <filesystem>
#include <functional>

#include "lib/error.hpp"

namespace vorda {

inline constexpr const char* kUnfinishedMarkerName = ".vorda-unfinished";

// Puts the locked marker into `folder` (just made, still empty). The lock is
// held by this process until finish_unfinished_folder or the process ends.
// The marker appears under its name only once it is locked and written, so a
// clean-up never sees a marker that is not yet held.
Status mark_folder_unfinished(const std::filesystem::path& folder);

// The folder is whole: its marker goes and the lock is dropped. Also for a
// folder removed again after a failure (the marker went with it); a folder
// this process did not mark is left as it is.
void finish_unfinished_folder(const std::filesystem::path& folder);

// Removes a folder this process was building, after a failure or a cancel,
// with everything in it and never following symbolic links, and drops its
// marker's lock; the removal's failure is returned (the marker then stays,
// for a later clean-up).
Status remove_unfinished_folder(const std::filesystem::path& folder);

// Asked about a marked folder whose builder is gone: true when it is whole
// after all (the builder ended after the last step but before taking the
// marker away), so only the marker goes; false removes the folder with
// everything in it, never following symbolic links.
using FolderIsWhole = std::function<bool(const std::filesystem::path& folder)>;

// Walks the folders directly in `parent` and settles every marked one whose
// marker no process holds. Folders another process (or this one) is still
// building, unmarked folders and files are left alone; an unreadable
// `parent` and failed removals are skipped. Returns how many were removed.
size_t remove_unfinished_folders(const std::filesystem::path& parent, const FolderIsWhole& is_whole);

}  // namespace vorda
