#include "profiles/snapshots.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/game_running.hpp"
#include "lib/i18n.hpp"
#include "lib/json.hpp"
#include "lib/localtime.hpp"
#include "manifest/manifest.hpp"
#include "lib/paths.hpp"
#include "profiles/profile_copy.hpp"
#include "profiles/profile_fs.hpp"
#include "lib/record_read.hpp"
#include "scope/scope.hpp"
#include "lib/text.hpp"
#include "lib/unfinished_folder.hpp"

namespace vorda {

namespace fs = std::filesystem;
using rec::Mode;

namespace {

constexpr const char* kSnapshotFile = "snapshot.json";

bool stat_follow(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

bool is_snapshot_folder(const fs::path& folder) {
    struct stat st;
    return stat_follow(folder / kSnapshotFile, st) && S_ISREG(st.st_mode);
}

Result<Snapshot> read_snapshot(const JsonValue& v) {
    Snapshot s;
    bool has_id = false, has_created = false, has_label = false, has_files = false;
    auto st = rec::for_each_field(v, "struct Snapshot", Mode::Text,
                                  {"id", "created", "label", "auto", "files", "pack_version", "undo", "keep"},
                                  [&](std::string_view key, const JsonValue& val) -> Status {
                                      if (key == "id") {
                                          VORDA_TRY_ASSIGN(s.id, rec::as_string(val, Mode::Text));
                                          has_id = true;
                                      } else if (key == "created") {
                                          VORDA_TRY_ASSIGN(s.created, rec::as_string(val, Mode::Text));
                                          has_created = true;
                                      } else if (key == "label") {
                                          VORDA_TRY_ASSIGN(s.label, rec::as_string(val, Mode::Text));
                                          has_label = true;
                                      } else if (key == "auto") {
                                          VORDA_TRY_ASSIGN(s.auto_, rec::as_bool(val, Mode::Text));
                                      } else if (key == "files") {
                                          VORDA_TRY_ASSIGN(s.files, rec::as_unsigned(val, UINT64_MAX, "u64", Mode::Text));
                                          has_files = true;
                                      } else if (key == "pack_version") {
                                          VORDA_TRY_ASSIGN(s.pack_version, rec::as_opt_string(val, Mode::Text));
                                      } else if (key == "undo") {
                                          VORDA_TRY_ASSIGN(s.undo, rec::as_bool(val, Mode::Text));
                                      } else {
                                          VORDA_TRY_ASSIGN(s.keep, rec::as_bool(val, Mode::Text));
                                      }
                                      return {};
                                  });
    if (!st.ok()) return std::move(st).error();
    if (!has_id) return rec::missing_field(v, "id", Mode::Text);
    if (!has_created) return rec::missing_field(v, "created", Mode::Text);
    if (!has_label) return rec::missing_field(v, "label", Mode::Text);
    if (!has_files) return rec::missing_field(v, "files", Mode::Text);
    return s;
}

std::optional<Snapshot> read_snapshot_entry(const fs::path& entry) {
    auto bytes = read_file(entry / kSnapshotFile);
    if (!bytes.ok()) return std::nullopt;
    auto s = parse_snapshot_json(bytes.value());
    if (!s.ok()) return std::nullopt;
    Snapshot out = std::move(s).value();
    out.path = entry;
    return out;
}

std::vector<Snapshot> collect_snapshots(const fs::path& dir) {
    std::vector<Snapshot> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (auto s = read_snapshot_entry(dir / it->path().filename())) out.push_back(std::move(*s));
    }
    return out;
}

// Automatic snapshots beyond the newest `count`, in listing order. Undo and
// kept snapshots neither count nor go, and neither does one whose time of
// taking is not known: where it belongs among the others cannot be told.
// `taken` (the snapshot this call made) counts first and always stays, even
// when a clock set back makes it look older than the rest.
std::vector<const Snapshot*> skip_included_files(const std::vector<Snapshot>& newest_first, size_t count,
                                                 const fs::path& taken) {
    std::vector<const Snapshot*> out;
    size_t seen = 0;
    for (const auto& s : newest_first)
        if (s.path == taken) ++seen;
    for (const auto& s : newest_first) {
        if (s.path == taken || !s.auto_ || snapshot_is_kept(s) || !snapshot_instant(s)) continue;
        if (seen++ < count) continue;
        out.push_back(&s);
    }
    return out;
}

void prune_auto_snapshots(const fs::path& dir, const fs::path& taken) {
    std::vector<Snapshot> all = list_snapshots(dir);
    for (const Snapshot* s : skip_included_files(all, kKeptAutoSnapshots, taken)) (void)remove_file_or_tree(s->path);
}

// An id's time text and its counter: "20250305-180407-3" is ("20250305-180407", 3),
// one without a counter has 1. Ids that are not of that form keep their whole text.
std::pair<std::string_view, uint64_t> id_and_counter(std::string_view id) {
    size_t dash = id.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == id.size() || id.substr(0, dash).find('-') == std::string_view::npos)
        return {id, 1};
    uint64_t n = 0;
    for (char c : id.substr(dash + 1)) {
        if (c < '0' || c > '9' || n > UINT64_MAX / 10 - 1) return {id, 1};
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return {id.substr(0, dash), n};
}

// The open file and the file at b are equal byte for byte (both readable).
bool same_content(int fa, const fs::path& b) {
    int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    if (fb < 0) return false;
    UniqueFd ub(fb);
    std::string ba(1 << 16, '\0'), bb(1 << 16, '\0');
    for (off_t at = 0;;) {
        ssize_t na = ::pread(fa, ba.data(), ba.size(), at);
        if (na < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t got = 0;
        while (got < static_cast<size_t>(na)) {
            ssize_t nb = ::read(ub.get(), bb.data() + got, static_cast<size_t>(na) - got);
            if (nb < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (nb == 0) return false;
            got += static_cast<size_t>(nb);
        }
        if (na == 0) {
            char extra;
            ssize_t nb;
            do nb = ::read(ub.get(), &extra, 1);
            while (nb < 0 && errno == EINTR);
            return nb == 0;
        }
        if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
        at += na;
    }
}

bool needs_writing(int src, const fs::path& dst) {
    struct stat s, d;
    if (::fstat(src, &s) != 0 || !stat_follow(dst, d)) return true;
    if (s.st_size != d.st_size) return true;
    if (s.st_dev == d.st_dev && s.st_ino == d.st_ino) return false;
    return !same_content(src, dst);
}

// Removes empty folders two or more levels below `dir` (BepInEx), deepest
// first, never following symbolic links.
void remove_empty_folders(const fs::path& dir, int depth) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::path> subdirs;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (fs::is_directory(it->symlink_status(e2)) && !e2) subdirs.push_back(it->path());
    }
    for (const auto& sub : subdirs) {
        remove_empty_folders(sub, depth + 1);
        if (depth + 1 >= 2) ::rmdir(sub.c_str());  // fails, harmlessly, when not empty
    }
}

}  // namespace

std::string snapshot_json_text(const Snapshot& s) {
    JsonObjectBuilder b;
    b.add("id", s.id).add("created", s.created).add("label", s.label).add("auto", s.auto_).add_u64("files", s.files);
    b.add_opt("pack_version", s.pack_version);
    // Only when set, so that every other snapshot.json keeps its six keys.
    if (s.undo) b.add("undo", true);
    if (s.keep) b.add("keep", true);
    return write_json(std::move(b).build(), true, false);
}

Result<Snapshot> parse_snapshot_json(std::string_view bytes) {
    // The document form keeps repeated keys, which snapshot.json refuses.
    auto doc = parse_json_document(bytes);
    if (!doc.ok()) return std::move(doc).error();
    return read_snapshot(doc.value());
}

fs::path snapshots_dir(std::string_view profile_id) { return data_dir() / "snapshots" / std::string(profile_id); }

size_t remove_unfinished_snapshots(const fs::path& dir) { return remove_unfinished_folders(dir, is_snapshot_folder); }

namespace {

// Which of the never-pruned automatic kinds a snapshot is, if any.
enum class Kept { No, Undo, Keep };

Result<Snapshot> take_snapshot_of(const fs::path& dir, const Profile& profile, std::string_view label, bool automatic,
                                  Kept kept, const ProgressCallback& progress, const CancelFlag& cancel) {
    // snapshot.json is read back as UTF-8: a snapshot with a label it could not
    // hold would be neither listed nor deletable, so it is refused before any copy.
    if (!is_valid_utf8(label)) return Error("label").context("Not valid UTF-8");
    struct stat st;
    if (!stat_follow(profile.path, st) || !S_ISDIR(st.st_mode))
        return format_error("The profile folder does not exist: {}", path_display(profile.path));
    (void)remove_unfinished_snapshots(dir);
    LocalDateTime now = local_now();
    std::string base = format_local(now, "%Y%m%d-%H%M%S");

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return io_error("Cannot create: {}", dir, ec);
    // The folder is made exclusively: two processes taking a snapshot in the
    // same second get different ids instead of sharing one folder.
    std::string id = base;
    fs::path folder;
    for (uint64_t counter = 1;; ++counter) {
        if (counter > 1) id = fmt::format("{}-{}", base, counter);
        folder = dir / id;
        struct stat existing;
        if (stat_follow(folder, existing)) continue;
        if (::mkdir(folder.c_str(), 0777) == 0) break;
        if (errno == EEXIST) continue;
        return io_error("Cannot create: {}", folder, errno);
    }
    // Marked until snapshot.json is written: a snapshot cut short by a kill
    // or a power loss is removed by the next snapshot operation.
    if (Status marked = mark_folder_unfinished(folder); !marked.ok()) {
        (void)remove_unfinished_folder(folder);
        return std::move(marked).error();
    }

    auto collected = collect_profile_files(profile.path, folder, progress, cancel);
    if (!collected.ok()) {
        (void)remove_unfinished_folder(folder);
        return std::move(collected).error();
    }

    Snapshot s;
    s.id = id;
    s.created = format_rfc3339(now);
    s.label = std::string(trim_unicode(label));
    s.auto_ = automatic;
    s.undo = kept == Kept::Undo;
    s.keep = kept == Kept::Keep;
    s.files = collected->files;
    if (profile.link && profile.link->installed_version) s.pack_version = profile.link->installed_version;
    s.path = folder;

    Status written = write_atomic(folder / kSnapshotFile, snapshot_json_text(s), false);
    if (!written.ok()) {
        // Without snapshot.json the folder would be neither listed nor
        // deletable: remove it rather than leave an orphan.
        (void)remove_unfinished_folder(folder);
        return std::move(written).error();
    }
    finish_unfinished_folder(folder);
    log_line(fmt::format("Snapshot of \"{}\" taken: {} ({} files{})", profile.name, s.id, s.files,
                         automatic ? ", automatic" : ""));
    if (automatic && kept == Kept::No) prune_auto_snapshots(dir, folder);
    return s;
}

}  // namespace

Result<Snapshot> take_snapshot(const fs::path& dir, const Profile& profile, std::string_view label, bool automatic,
                               const ProgressCallback& progress, const CancelFlag& cancel) {
    return take_snapshot_of(dir, profile, label, automatic, Kept::No, progress, cancel);
}

std::string snapshot_taken_text(const Snapshot& snapshot) {
    std::string text = fill_placeholder(tr("Snapshot taken: {id} ({n} files)"), "{id}", snapshot.id);
    return fill_placeholder(text, "{n}", std::to_string(snapshot.files));
}

std::string update_snapshot_label(std::string_view version) {
    return fill_placeholder(tr("before update {v}"), "{v}", version);
}

std::string nothing_to_restore_text(const Snapshot& snapshot) {
    return fill_placeholder(tr("Nothing to restore: the profile already matches snapshot {id}"), "{id}", snapshot.id);
}

Result<Snapshot> take_kept_snapshot(const fs::path& dir, const Profile& profile, std::string_view label,
                                    const ProgressCallback& progress, const CancelFlag& cancel) {
    return take_snapshot_of(dir, profile, label, true, Kept::Keep, progress, cancel);
}

std::optional<SnapshotInstant> snapshot_instant(const Snapshot& s) {
    SnapshotInstant at;
    if (!parse_rfc3339_instant(s.created, at.unix_seconds, at.nanoseconds)) return std::nullopt;
    return at;
}

bool snapshot_is_newer(const Snapshot& a, const Snapshot& b) {
    const std::optional<SnapshotInstant> ta = snapshot_instant(a), tb = snapshot_instant(b);
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    if (ta && *ta != *tb) return *tb < *ta;
    // The same instant (taken in one second by a record without a fraction),
    // or neither known: the later counter of one second first, then the id.
    auto [base_a, n_a] = id_and_counter(a.id);
    auto [base_b, n_b] = id_and_counter(b.id);
    if (base_a != base_b) return base_a > base_b;
    return n_a > n_b;
}

std::vector<Snapshot> list_snapshots(const fs::path& dir) {
    std::vector<Snapshot> out = collect_snapshots(dir);
    std::stable_sort(out.begin(), out.end(), snapshot_is_newer);
    return out;
}

bool snapshot_holds_files(const Snapshot& snapshot, const fs::path& profile_root, const std::vector<std::string>& files) {
    for (const auto& r : files) {
        struct stat kept;
        if (::lstat((snapshot.path / r).c_str(), &kept) != 0 || !S_ISREG(kept.st_mode)) return false;
        UniqueFd current(::open((profile_root / r).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!current.valid() || needs_writing(current.get(), snapshot.path / r)) return false;
    }
    return true;
}

void share_replaced_copies(const fs::path& dir, const fs::path& profile_root, const std::vector<ReplacedCopy>& replaced) {
    if (replaced.empty()) return;
    const std::vector<Snapshot> all = list_snapshots(dir);
    for (const ReplacedCopy& r : replaced) {
        // Configuration files are copies in a snapshot, never links: an edit
        // in place would change the snapshot too.
        if (!is_profile_managed_path(r.path)) continue;
        const fs::path current = profile_root / r.path;
        struct stat cs;
        if (::lstat(current.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode)) continue;
        for (const Snapshot& s : all) {
            const fs::path kept = s.path / r.path;
            struct stat ks;
            if (::lstat(kept.c_str(), &ks) != 0 || !S_ISREG(ks.st_mode) || ks.st_dev != r.dev || ks.st_ino != r.ino)
                continue;
            const fs::path temp = kept.parent_path() / temp_file_name();
            if (::link(current.c_str(), temp.c_str()) != 0) continue;
            if (::rename(temp.c_str(), kept.c_str()) != 0) ::unlink(temp.c_str());
        }
    }
}

Result<std::vector<std::string>> collect_snapshot_files(const fs::path& root, const fs::path& profile_root) {
    VORDA_TRY_ASSIGN(ProfileFileList listed, list_profile_files(root, profile_root.empty() ? root : profile_root, {}));
    return std::move(listed.files);
}

Result<std::optional<Snapshot>> restore_snapshot(const fs::path& dir, const Profile& profile, const Snapshot& snapshot,
                                                 const ProgressCallback& progress, const CancelFlag& cancel) {
    VORDA_TRY(check_profile_writable(profile));
    if (is_game_running()) return format_error("Lethal Company is running – close the game first!");
    if (!is_snapshot_folder(snapshot.path))
        return format_error("Not a snapshot folder: {}", path_display(snapshot.path));
    (void)remove_unfinished_snapshots(dir);

    // The lock comes first: no other writer changes the files while the undo
    // snapshot copies them. Both listings are whole before anything is done,
    // and the snapshot's lengths count as they will inside the profile.
    VORDA_TRY_ASSIGN(ProfileLock lock, profile_lock(profile.path));
    VORDA_TRY_ASSIGN(std::vector<std::string> wanted, collect_snapshot_files(snapshot.path, profile.path));
    VORDA_TRY_ASSIGN(std::vector<std::string> present, collect_snapshot_files(profile.path));

    const fs::path& root = profile.path;
    std::unordered_set<std::string> wanted_set(wanted.begin(), wanted.end());
    std::vector<std::string> extra;
    std::unordered_set<std::string> extra_set, extra_folders, deleted_set;
    for (const auto& r : present) {
        if (wanted_set.count(r)) continue;
        extra.push_back(r);
        extra_set.insert(r);
        for (size_t slash = r.find('/'); slash != std::string::npos; slash = r.find('/', slash + 1))
            extra_folders.insert(r.substr(0, slash));
    }

    // The snapshot's file opened from its own folder: the snapshot's path to it
    // may be longer than the system takes whole, though the profile's is not.
    struct Source {
        UniqueFd dir;
        UniqueFd file;
        std::string name;
    };
    auto open_source = [&](const std::string& r) -> Result<Source> {
        fs::path rel(r);
        auto src_dir = open_dir_in_profile(snapshot.path, rel.parent_path(), false);
        if (!src_dir.ok()) return std::move(src_dir).error().context(fmt::format("Cannot copy: {}", r));
        Source src{std::move(src_dir).value(), UniqueFd(), rel.filename().native()};
        src.file.reset(::openat(src.dir.get(), src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!src.file.valid()) return Error::from_errno(errno).context(fmt::format("Cannot copy: {}", r));
        return src;
    };

    // What the restore writes is known before the undo snapshot is taken: a
    // file that cannot go back (a link in its way) refuses the restore while
    // nothing, not even a snapshot, has been added. The writes reach as far
    // as the listing read: through a linked BepInEx folder, no link below it.
    std::vector<char> changed(wanted.size(), 0);
    bool staging = false;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (is_cancelled(cancel)) return cancelled_error();
        VORDA_TRY_ASSIGN(Source src, open_source(wanted[i]));
        if (!needs_writing(src.file.get(), root / wanted[i])) continue;
        changed[i] = 1;
        ProfilePlace place = place_as_listed(root, wanted[i]);
        VORDA_TRY(check_no_link_in_profile(place.root, place.relative.parent_path()));
        staging = staging || !place.through_link;
    }
    // Nothing to write and nothing to delete: the profile is the snapshot
    // already, and an undo snapshot would only be one more copy of it.
    if (extra.empty() && std::find(changed.begin(), changed.end(), 1) == changed.end())
        return std::optional<Snapshot>();
    // Files that go through the staging folder are renamed from it into place;
    // one behind a linked BepInEx may live on another file system, so it is
    // written beside its place instead.
    if (staging) VORDA_TRY(create_dirs_in_profile(root, kStagingDirName));
    // An empty staging folder is this restore's; one with files in it is not.
    auto remove_empty_staging = [&] { (void)::rmdir((root / kStagingDirName).c_str()); };

    std::string label = fill_placeholder(tr("before restoring {id}"), "{id}", snapshot.id);
    auto undo_taken = take_snapshot_of(dir, profile, label, true, Kept::Undo, progress, cancel);
    if (!undo_taken.ok()) {
        remove_empty_staging();
        return std::move(undo_taken).error();
    }
    Snapshot undo = std::move(undo_taken).value();
    send_step(progress, "Restoring the snapshot");

    // A file and a folder cannot share a path: a wanted file whose place (or
    // one of whose folders) is an extra file, or that goes where a folder of
    // extra files is, has to wait until the rest is written.
    auto blocked = [&](const std::string& r) {
        if (extra_folders.count(r)) return true;
        for (size_t slash = r.find('/'); slash != std::string::npos; slash = r.find('/', slash + 1))
            if (extra_set.count(r.substr(0, slash))) return true;
        return false;
    };
    uint64_t deleted = 0, written = 0, handled = 0;
    auto delete_extra = [&](const std::string& r) -> Status {
        if (deleted_set.count(r)) return {};
        ProfilePlace place = place_as_listed(root, r);
        Status st = remove_file_in_profile(place.root, place.relative);
        if (!st.ok()) return std::move(st).error().context(fmt::format("Cannot delete: {}", r));
        deleted_set.insert(r);
        ++deleted;
        return {};
    };
    auto write_back = [&](size_t i) -> Status {
        if (!changed[i]) return {};
        const std::string& r = wanted[i];
        VORDA_TRY_ASSIGN(Source src, open_source(r));
        ProfilePlace place = place_as_listed(root, r);
        VORDA_TRY(create_dirs_in_profile(place.root, place.relative.parent_path()));
        // Mod files go back as hard links to the snapshot's files; the profile's
        // file is replaced by a rename, so the snapshot's copy is never written into.
        const bool managed = is_profile_managed_path(r);
        if (place.through_link) {
            bool linked = managed && link_into_profile_at(src.dir.get(), src.name.c_str(), place.root, place.relative).ok();
            if (!linked) {
                Status c = copy_into_profile_from(src.file.get(), place.root, place.relative);
                if (!c.ok()) return std::move(c).error().context(fmt::format("Cannot write: {}", r));
            }
            ++written;
            return {};
        }
        fs::path staged_rel = fs::path(kStagingDirName) / fmt::format("restore-{}", i);
        (void)remove_file_in_profile(root, staged_rel);
        bool linked = managed && link_into_profile_at(src.dir.get(), src.name.c_str(), root, staged_rel).ok();
        if (!linked) {
            Status c = copy_into_profile_from(src.file.get(), root, staged_rel);
            if (!c.ok()) return std::move(c).error().context(fmt::format("Cannot copy: {}", r));
        }
        Status mv = rename_into_profile(root / staged_rel, root, r);
        if (!mv.ok()) return std::move(mv).error().context(fmt::format("Cannot write: {}", r));
        ++written;
        return {};
    };

    // Every write comes before every deletion: until all of the snapshot's
    // files are in place, a cancel or a failure leaves the profile's files
    // where they are, changed ones replaced but none gone.
    auto restore_files = [&]() -> Status {
        std::vector<size_t> waiting;
        for (size_t i = 0; i < wanted.size(); ++i) {
            if (is_cancelled(cancel)) return cancelled_error();
            if (blocked(wanted[i])) {
                waiting.push_back(i);
                continue;
            }
            VORDA_TRY(write_back(i));
            send_count(progress, ++handled, wanted.size());
        }
        if (is_cancelled(cancel)) return cancelled_error();
        for (size_t i : waiting) {
            if (is_cancelled(cancel)) return cancelled_error();
            const std::string& r = wanted[i];
            for (size_t slash = r.find('/'); slash != std::string::npos; slash = r.find('/', slash + 1))
                if (std::string up = r.substr(0, slash); extra_set.count(up)) VORDA_TRY(delete_extra(up));
            if (extra_folders.count(r)) {
                const std::string below = r + "/";
                for (const auto& e : extra)
                    if (e.starts_with(below)) VORDA_TRY(delete_extra(e));
                std::error_code ec;
                if (fs::is_directory(fs::symlink_status(root / r, ec)) && !ec) {
                    remove_empty_folders(root / r, 1);
                    ::rmdir((root / r).c_str());  // fails, and the write after it, when something else is left there
                }
            }
            VORDA_TRY(write_back(i));
            send_count(progress, ++handled, wanted.size());
        }
        // From here on the restore is finished rather than stopped: the
        // snapshot's files are all in place, and what is left is only removal.
        for (const auto& r : extra) VORDA_TRY(delete_extra(r));
        return {};
    };
    if (Status done = restore_files(); !done.ok()) {
        remove_empty_staging();
        // The undo snapshot is the way back from a half-done restore: the
        // error says where it is.
        return std::move(done).error().context(
            fill_placeholder(tr("The restore stopped; the state before the restore is in snapshot {id}"), "{id}", undo.id));
    }
    (void)remove_file_or_tree(root / kStagingDirName);
    remove_empty_folders(root / "BepInEx", 0);

    send_message(progress, fmt::format("Snapshot {} restored into \"{}\": {} file(s) written, {} deleted (undo: {})",
                                       snapshot.id, profile.name, written, deleted, undo.id));
    return std::optional<Snapshot>(std::move(undo));
}

Status delete_snapshot(const Snapshot& snapshot) {
    if (!snapshot.path.empty()) (void)remove_unfinished_snapshots(snapshot.path.parent_path());
    if (!is_snapshot_folder(snapshot.path))
        return format_error("Not a snapshot folder: {}", path_display(snapshot.path));
    Status st = remove_file_or_tree(snapshot.path);
    if (!st.ok()) return std::move(st).error().context(fmt::format("Cannot delete: {}", path_display(snapshot.path)));
    return {};
}

}  // namespace vorda
