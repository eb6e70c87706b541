// Profile snapshots: hard-linked copies of a profile's mods and configuration
// files under data_dir()/snapshots/{profile id}/{snapshot id}.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "lib/progress.hpp"

namespace vorda {

struct Snapshot {
    std::string id;  // "%Y%m%d-%H%M%S", or "{}-{n}" when taken in the same second
    std::string created;
    std::string label;
    bool auto_ = false;  // "auto" in snapshot.json
    uint64_t files = 0;
    std::optional<std::string> pack_version;
    // "undo" in snapshot.json, written only when true: the state that a
    // restore replaced. It shows as automatic but is never pruned, since it
    // may be the only copy of what the restore took away.
    bool undo = false;
    // "keep" in snapshot.json, written only when true: taken to hold an
    // owner's unpublished files before an update deleted or replaced them.
    // It shows as automatic but is never pruned either.
    bool keep = false;
    std::filesystem::path path;  // the snapshot's folder; not stored

    bool operator==(const Snapshot&) const = default;
};

inline constexpr size_t kKeptAutoSnapshots = 3;

// data_dir()/"snapshots"/{profile id}; creates nothing.
std::filesystem::path snapshots_dir(std::string_view profile_id);

// Removes the snapshot folders that a take began and never finished (they
// carry the unfinished marker, lack snapshot.json and no process is at work
// on them); the snapshot operations and the profile's clean-up call it.
// Returns how many went.
size_t remove_unfinished_snapshots(const std::filesystem::path& snapshots_folder);

Result<Snapshot> take_snapshot(const std::filesystem::path& snapshots_folder, const Profile& profile,
                               std::string_view label, bool automatic, const ProgressCallback& progress,
                               const CancelFlag& cancel);
// An automatic snapshot marked "keep": no later snapshot prunes it, and
// taking it prunes nothing.
Result<Snapshot> take_kept_snapshot(const std::filesystem::path& snapshots_folder, const Profile& profile,
                                    std::string_view label, const ProgressCallback& progress,
                                    const CancelFlag& cancel);
// "Snapshot taken: {id} ({n} files)", translated: how every program names a
// snapshot it has just taken.
std::string snapshot_taken_text(const Snapshot& snapshot);
// The label of the automatic snapshot an update takes before it changes files,
// "before update {v}". The programs store every label they give a snapshot
// (this one, the owner's kept one, a restore's undo) in the language of the
// user interface at the moment it is taken, as the user's own labels are.
std::string update_snapshot_label(std::string_view version);
// A snapshot that never goes with the automatic clean-up: the owner's kept
// files, or the state a restore replaced. Shown as kept by every program.
inline bool snapshot_is_kept(const Snapshot& s) { return s.auto_ && (s.keep || s.undo); }

// The instant a snapshot was taken: its `created` time with the offset it
// was written with, so that snapshots taken in different time zones, or in
// the hour that repeats when clocks go back, compare as they happened. The id
// is a local time and never decides the order. None when `created` does not
// read as RFC 3339.
struct SnapshotInstant {
    int64_t unix_seconds = 0;
    uint32_t nanoseconds = 0;
    auto operator<=>(const SnapshotInstant&) const = default;
};
std::optional<SnapshotInstant> snapshot_instant(const Snapshot& s);
// The one order of snapshots, newest first, that every program lists them in
// and picks "the newest" by: by instant; within one instant the higher "-n"
// counter first. A snapshot whose instant is not known (its `created`
// damaged by hand) goes after every dated one, and is never pruned.
bool snapshot_is_newer(const Snapshot& a, const Snapshot& b);

// Newest first by snapshot_is_newer; unreadable entries skipped; never fails.
std::vector<Snapshot> list_snapshots(const std::filesystem::path& snapshots_folder);

// The snapshot holds each of the profile's `files` (profile-relative) at the
// same place with the same content: the same file, or the same bytes. False
// when any of them cannot be read on either side.
bool snapshot_holds_files(const Snapshot& snapshot, const std::filesystem::path& profile_root,
                          const std::vector<std::string>& files);

// A profile file that an update replaced with a new copy of the same content
// (a reinstall places every file again): the old copy's device and inode.
struct ReplacedCopy {
    std::string path;  // profile-relative
    dev_t dev = 0;
    ino_t ino = 0;
};
// In every snapshot of the folder, a mod file (a hard-linked one) that is the
// old copy of a replaced file becomes a link to the profile's new copy, so
// that no snapshot keeps a second copy of content the profile holds. Called
// under the profile's lock; a file that cannot be linked stays as it is.
void share_replaced_copies(const std::filesystem::path& snapshots_folder, const std::filesystem::path& profile_root,
                           const std::vector<ReplacedCopy>& replaced);

// Under the profile's lock: lists the snapshot and the profile and finds what
// changes (a listing that fails, or a file that a link keeps from its place,
// changes nothing and adds no snapshot), takes an undo snapshot and returns
// it. A profile that already matches the snapshot (nothing to write, nothing
// to delete) is left alone: no undo snapshot, and none returned. The writes go through the profile's linked BepInEx folder as the listing
// does, never through a link below it. The snapshot's files are written back
// before any other file is deleted, so a cancel or a failed write leaves every
// file of the profile in place; its error then names the undo snapshot.
Result<std::optional<Snapshot>> restore_snapshot(const std::filesystem::path& snapshots_folder,
                                                 const Profile& profile, const Snapshot& snapshot,
                                                 const ProgressCallback& progress, const CancelFlag& cancel);
// "Nothing to restore: the profile already matches snapshot {id}", translated.
std::string nothing_to_restore_text(const Snapshot& snapshot);

Status delete_snapshot(const Snapshot& snapshot);

// Profile-relative texts of the files snapshots cover in a profile or
// snapshot folder (list_profile_files): whole, or an error naming the path
// that could not be read. Lengths are measured against `profile_root` (the
// folder itself when empty).
Result<std::vector<std::string>> collect_snapshot_files(const std::filesystem::path& folder,
                                                        const std::filesystem::path& profile_root = {});

// snapshot.json text and its reader.
std::string snapshot_json_text(const Snapshot& s);
Result<Snapshot> parse_snapshot_json(std::string_view bytes);

}  // namespace vorda
