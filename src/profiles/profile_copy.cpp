/*
 * Copies a mod profile into a new managed folder and lists the files that travel with a profile.
 * copy_profile makes the folder, locks source and target, and lets collect_profile_files place the
 * files that list_profile_files found; then it adds the record to the config. Mod files are
 * hard-linked where possible and the rest copied. The config gains its record after the files are
 * complete, so a failure or a cancel has only the new folder to remove. The path helpers at the
 * top also serve the code that adds folders.
 */
#include "profiles/profile_copy.hpp"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/unfinished_folder.hpp"
#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "gale/gale.hpp"
#include "lib/paths.hpp"
#include "lib/pathutil.hpp"
#include "profiles/profile_fs.hpp"
#include "profiles/profiles.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// The files taken from the profile's top level; everything else listed comes from BepInEx.
constexpr const char* kDoorstopFiles[] = {"winhttp.dll", "doorstop_config.ini", ".doorstop_version"};

}  // namespace

// A path that cannot be resolved comes back unchanged, so the result is no proof that the path
// exists.
fs::path canonical_or_given(const fs::path& p) { return real_path(p).value_or(p); }

bool same_path(const fs::path& a, const fs::path& b) {
    if (same_path_spelling(a, b)) return true;
    return same_path_spelling(canonical_or_given(a), canonical_or_given(b));
}

// Whether collect_profile_files may share a file by hard link. It takes a file below one of the
// four folders: "BepInEx/Plugins/a.dll" passes, as the second part is compared without case.
// "BepInEx/plugins" has two parts and fails, and so does "BepInEx/config/a.cfg", which users edit.
bool is_profile_managed_path(std::string_view relative) {
    auto parts = split_to_slices(relative, '/');
    if (parts.size() < 3 || parts[0] != "BepInEx") return false;
    std::string second = ascii_lower(parts[1]);
    return second == "plugins" || second == "patchers" || second == "monomod" || second == "core";
}

namespace {

// One listing of list_profile_files. Folders are opened relative to their
// parent, so a snapshot folder whose paths run past the system's limit is
// read as well as the profile it came from.
class FileLister {
public:
    FileLister(const fs::path& root, const fs::path& limit_root, const GlobSet& scope, const CancelFlag& cancel)
        : root_(root), limit_root_(limit_root), scope_(scope), cancel_(cancel) {}

    // A missing file is no error, as a profile need not have all of them. lstat keeps a link from
    // being followed: it is reported as skipped.
    Status top_file(const char* name) {
        struct stat st;
        if (::lstat((root_ / name).c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return {};
            return io_error("Cannot read: {}", root_ / name, errno);
        }
        if (S_ISLNK(st.st_mode)) out_.skipped.push_back(fmt::format("Skipped (symbolic link): {}", path_display(root_ / name)));
        else if (S_ISREG(st.st_mode)) return offer(name, true);
        return {};
    }

    Status bepinex() {
        // The folder itself may be a link: the user's loader may live elsewhere.
        int fd = ::open((root_ / "BepInEx").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // No BepInEx, or something there that is not a folder, gives an empty part of the list
            // rather than an error.
            if (errno == ENOENT || errno == ENOTDIR) return {};
            return io_error("Cannot read: {}", root_ / "BepInEx", errno);
        }
        return walk(fd, "BepInEx", true);
    }

    ProfileFileList take() { return std::move(out_); }

private:
    // Decides on one file by its path relative to the root. A name that is not UTF-8 is skipped
    // with a message, and a match in scope_ leaves the file out silently. A path too long under
    // limit_root_ ends the whole listing with an error, while one that check_manifest_path refuses
    // is dropped.
    Status offer(const std::string& rel, bool utf8_ok) {
        if (!utf8_ok) {
            out_.skipped.push_back(fmt::format("Skipped (non-UTF-8 name): {}", path_display(root_ / rel)));
            return {};
        }
        if (scope_.is_match(rel)) return {};
        if (!manifest_path_fits(rel, limit_root_)) return io_error("Cannot read: {}", root_ / rel, ENAMETOOLONG);
        if (!check_manifest_path(rel, limit_root_).ok()) return {};
        out_.files.push_back(rel);
        return {};
    }

    // Takes over fd, the folder at rel.
    Status walk(int fd, const std::string& rel, bool utf8_ok) {
        // Closes fd if fdopendir fails. Once the stream exists it closes fd itself, hence the
        // release, without which fd would be closed twice.
        UniqueFd owned(fd);
        DIR* raw = ::fdopendir(fd);
        if (!raw) return io_error("Cannot read: {}", root_ / rel, errno);
        owned.release();  // the stream owns it now
        UniqueDir dir(raw);
        const int dfd = ::dirfd(raw);
        for (;;) {
            if (is_cancelled(cancel_)) return cancelled_error();
            // readdir returns null both at the end and on failure; errno tells them apart only if
            // it was zero before the call.
            errno = 0;
            const dirent* de = ::readdir(raw);
            if (!de) {
                if (errno != 0) return io_error("Cannot read: {}", root_ / rel, errno);
                return {};
            }
            const char* name = de->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            std::string child = rel + "/" + name;
            // One name that is not UTF-8 spoils every path below it, so the flag is handed down
            // and the files there are reported one by one.
            bool child_ok = utf8_ok && is_valid_utf8(name);
            unsigned char type = de->d_type;
            // Some filesystems do not give the type in the listing, so it is asked for here,
            // without following links. Sockets, pipes and devices stay DT_UNKNOWN and are passed
            // over.
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;  // gone since the folder was read
                    return io_error("Cannot read: {}", root_ / child, errno);
                }
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
            }
            if (type == DT_LNK) {
                out_.skipped.push_back(fmt::format("Skipped (symbolic link): {}", path_display(root_ / child)));
            } else if (type == DT_REG) {
                VORDA_TRY(offer(child, child_ok));
            } else if (type == DT_DIR) {
                // O_NOFOLLOW covers a folder replaced by a link since it was read: the open fails
                // instead of leaving the profile. This level's stream stays open meanwhile, so a
                // deep tree holds one descriptor per level.
                int sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    if (errno == ENOENT) continue;
                    return io_error("Cannot read: {}", root_ / child, errno);
                }
                VORDA_TRY(walk(sub, child, child_ok));
            }
        }
    }

    // References, not copies: what the constructor was given must outlive the lister. root_ is
    // where files are read, limit_root_ the folder whose path counts for the length limit.
    const fs::path& root_;
    const fs::path& limit_root_;
    const GlobSet& scope_;
    const CancelFlag& cancel_;
    ProfileFileList out_;
};

}  // namespace

// The doorstop files come first, then BepInEx in the order the system returns it, which is not
// sorted. One unreadable folder fails the whole list.
Result<ProfileFileList> list_profile_files(const fs::path& root, const fs::path& limit_root, const CancelFlag& cancel) {
    VORDA_TRY_ASSIGN(GlobSet scope, copy_scope_glob_set());
    FileLister lister(root, limit_root, scope, cancel);
    for (const char* name : kDoorstopFiles) VORDA_TRY(lister.top_file(name));
    VORDA_TRY(lister.bepinex());
    return lister.take();
}

// Expects the caller to hold the locks and to clean up target: a failure or cancel midway leaves
// the files placed so far.
Result<CollectedFiles> collect_profile_files(const fs::path& source, const fs::path& target,
                                             const ProgressCallback& progress, const CancelFlag& cancel) {
    send_step(progress, "Collecting files");
    VORDA_TRY_ASSIGN(ProfileFileList listed, list_profile_files(source, source, cancel));
    for (const auto& line : listed.skipped) send_message(progress, line);

    const uint64_t n = listed.files.size();
    send_step(progress, "Copying files");
    send_count(progress, 0, n);
    CollectedFiles out;
    uint64_t k = 0;
    for (const auto& rel : listed.files) {
        ++k;
        const fs::path src = source / rel;
        if (is_cancelled(cancel)) return cancelled_error();
        fs::path rel_path(rel);
        fs::path parent_rel = rel_path.parent_path();
        Status dirs = create_dirs_in_profile(target, parent_rel);
        if (!dirs.ok()) return std::move(dirs).error().context(fmt::format("Cannot create: {}", path_display(target / parent_rel)));
        bool linked = false;
        // Mod files are shared by hard links; everything else is a real copy
        // so that editing it in one profile never changes another.
        if (is_profile_managed_path(rel)) linked = link_into_profile(src, target, rel_path).ok();
        // A failed link, as between two filesystems, is not reported; the file is copied instead,
        // and only a failed copy ends the run.
        if (linked) {
            ++out.hard_links;
        } else {
            Status copied = copy_into_profile(src, target, rel_path);
            if (!copied.ok()) return std::move(copied).error().context(fmt::format("Cannot copy: {}", rel));
        }
        // Reports every 50th file and the last: 120 files give 50, 100 and 120. With no files the
        // 0 of 0 sent above is the only count.
        if (k % 50 == 0 || k == n) send_count(progress, k, n);
    }
    out.files = n;
    send_message(progress, fmt::format("{} files imported ({} hardlinked, the rest copied).", n, out.hard_links));
    return out;
}

Result<std::string> copy_profile(AppConfig& config, std::string_view name, const fs::path& source,
                                 const ProgressCallback& progress, const CancelFlag& cancel) {
    VORDA_TRY_ASSIGN(std::string clean, check_profile_name(name));
    std::error_code ec;
    // Both tests come before the new folder is made, so a refused source leaves nothing to remove.
    if (!fs::is_directory(source, ec)) return format_error("Folder does not exist: {}", path_display(source));
    if (!fs::is_directory(source / "BepInEx", ec))
        return format_error("No BepInEx folder in this folder, not a mod profile: {}", path_display(source));
    VORDA_TRY_ASSIGN(auto made, new_managed_profile_folder(config.profiles, profiles_folder()));
    auto& [id, folder] = made;

    // A lambda, so that a failed lock or copy returns to the cleanup below instead of leaving
    // copy_profile. Both locks are gone by the time the folder is removed.
    Status copied = [&]() -> Status {
        VORDA_TRY_ASSIGN(ProfileLock source_lock, profile_lock(source));
        VORDA_TRY_ASSIGN(ProfileLock target_lock, profile_lock(folder));
        auto r = collect_profile_files(source, folder, progress, cancel);
        // Released in reverse order: the new folder's lock first.
        target_lock = ProfileLock();
        source_lock = ProfileLock();
        if (!r.ok()) return std::move(r).error();
        return {};
    }();
    if (!copied.ok()) {
        // A failed removal is only logged; the caller gets the error that stopped the copy.
        Status removed = remove_unfinished_folder(folder);
        if (!removed.ok())
            log_line(fmt::format("Cannot delete the half-copied profile folder ({}): {}", path_display(folder),
                                 removed.error().full()));
        return std::move(copied).error();
    }

    Profile record = new_profile_record(id, clean, folder);
    // The loader version comes from a listed profile at the source's place that has one, else from
    // Gale's database. If neither knows it, or the database cannot be read, the copy is still
    // added, without a version.
    for (const auto& p : config.profiles) {
        if (p.bepinex_pack && same_path(p.path, source)) {
            record.bepinex_pack = p.bepinex_pack;
            break;
        }
    }
    if (!record.bepinex_pack) {
        auto gale = read_gale_profiles(gale_dir());
        if (!gale.ok()) {
            log_line(fmt::format("Cannot read Gale profiles: {}", gale.error().full()));
        } else {
            for (const auto& g : gale.value()) {
                if (g.from_database && same_path(g.path, source)) {
                    record.bepinex_pack = gale_bepinex_version(g);
                    break;
                }
            }
        }
    }
    add_profile(config, std::move(record));
    return id;
}

Result<std::string> copy_profile_by_id(AppConfig& config, std::string_view id, std::string_view name,
                                       const ProgressCallback& progress, const CancelFlag& cancel) {
    const Profile* found = config.find_profile(id);
    if (!found) return format_error("No such profile: {}", id);
    // Copied by value: copy_profile adds to config.profiles, which can move the profiles and leave
    // the pointer dangling.
    Profile source = *found;
    VORDA_TRY_ASSIGN(std::string new_id, copy_profile(config, name, source.path, progress, cancel));
    if (Profile* p = config.find_profile(new_id)) {
        p->custom_args = source.custom_args;
        // copy_profile matched by path and may have taken the version from another profile at the
        // same place; the one chosen by id takes precedence.
        if (source.bepinex_pack) p->bepinex_pack = source.bepinex_pack;
    }
    return new_id;
}

}  // namespace vorda
