/*
 * Works on files below a profile root through open folder descriptors, so a final name is looked
 * up in a folder already reached without links. split_relative breaks the path into plain
 * components, walk_dirs opens them in turn from the root, and open_target hands back the parent
 * folder with the last name. Writers and links then create a temporary name in that folder, and
 * replace_with renames it over the final one. If a step fails after that, the temporary name is
 * removed and the old target stays.
 */
#include "profiles/profile_fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <vector>

#include "lib/fsutil.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// Components of a profile-relative path; refuses absolute paths and ".", ".."
// or empty components.
Result<std::vector<std::string>> split_relative(const fs::path& profile_root, const fs::path& rel) {
    // An empty list stands for the root itself; callers that need a file name must refuse it on
    // their own.
    std::vector<std::string> parts;
    if (rel.empty()) return parts;
    if (rel.is_absolute() || rel.has_root_path())
        return format_error(kPathOutsideProfile, path_display(profile_root / rel));
    for (const auto& c : rel) {
        const std::string& s = c.native();
        if (s.empty()) continue;  // trailing separator
        // Nothing is normalised: "BepInEx/../a" is refused although it would stay below the root.
        if (s == "." || s == "..") return format_error(kPathOutsideProfile, path_display(profile_root / rel));
        parts.push_back(s);
    }
    return parts;
}

// Lets callers tell a link from a plain file after a failed open. A failed look counts as "not a
// link", and it may change errno, so callers save theirs first.
bool is_symlink_at(int dirfd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<fs::path> make_staging_root(const fs::path& profile_root, StagingUser user) {
    fs::path staging = profile_root / kStagingDirName;
    struct stat st {};
    // lstat sees the entry itself, so even a link to a folder ends in the refusal below. When
    // lstat fails for whatever reason, mkdir decides, and its error is the one reported.
    if (::lstat(staging.c_str(), &st) != 0) {
        if (::mkdir(staging.c_str(), 0777) != 0) return io_error("Cannot create: {}", staging, errno);
    } else if (!S_ISDIR(st.st_mode)) {
        if (user == StagingUser::Update)
            return format_error("{} is not a directory (symbolic link or file), not writing there.",
                                path_display(staging));
        return format_error("{} is not a folder (symlink or file); not writing there.", path_display(staging));
    }
    return staging;
}

namespace {

// No O_NOFOLLOW here, unlike the opens below the root. A missing root is an error even when the
// caller asked for folders to be created.
Result<UniqueFd> open_root(const fs::path& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    return UniqueFd(fd);
}

// Opens the first `count` components and returns the last folder reached; with a count of 0 that
// is the root. `shown` grows along only for messages.
Result<UniqueFd> walk_dirs(const fs::path& root, const std::vector<std::string>& parts, size_t count, bool create) {
    VORDA_TRY_ASSIGN(UniqueFd cur, open_root(root));
    fs::path shown = root;
    for (size_t i = 0; i < count; ++i) {
        const std::string& name = parts[i];
        shown /= name;
        for (int attempt = 0;; ++attempt) {
            int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                // The next name is looked up relative to this descriptor, so a parent renamed or
                // swapped meanwhile cannot redirect the walk.
                cur.reset(fd);
                break;
            }
            int err = errno;
            // With O_DIRECTORY and O_NOFOLLOW together a link can fail with ENOTDIR, just as a
            // plain file does. Only the link gets the refusal message; the file comes back as bare
            // ENOTDIR.
            if (err == ELOOP || (err == ENOTDIR && is_symlink_at(cur.get(), name)))
                return format_error(kSymlinkRefused, path_display(shown));
            // Attempts 0 and 1 may create the folder and open again; a third ENOENT is returned,
            // so the loop ends even if someone keeps deleting it. EEXIST from mkdirat is fine,
            // because the reopen still refuses a link.
            if (err == ENOENT && create && attempt < 2) {
                if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                    return io_error("Cannot create: {}", shown, errno);
                continue;
            }
            return Error::from_errno(err);
        }
    }
    return cur;
}

struct Target {
    UniqueFd dir;
    std::string name;
    fs::path shown;
};

// For "a/b/c.dll" the walk opens a/b and the name is "c.dll". Missing parents are made here, so
// they remain if the caller's later step fails.
Result<Target> open_target(const fs::path& root, const fs::path& rel) {
    VORDA_TRY_ASSIGN(auto parts, split_relative(root, rel));
    // Without this check parts.size() - 1 would wrap around and there would be no last name.
    if (parts.empty()) return format_error(kPathOutsideProfile, path_display(root / rel));
    VORDA_TRY_ASSIGN(UniqueFd dir, walk_dirs(root, parts, parts.size() - 1, true));
    return Target{std::move(dir), parts.back(), root / rel};
}

// Renames temp over name in dir; when both already are one file (rename then
// does nothing), the temporary name is removed.
Status replace_with(int dirfd, const std::string& temp, const std::string& name) {
    if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
        // Saved because unlinkat may overwrite errno.
        int err = errno;
        ::unlinkat(dirfd, temp.c_str(), 0);
        return Error::from_errno(err);
    }
    struct stat st;
    // After a real rename the temporary name is gone and this look fails. It is still there when
    // both names were hard links to one inode, for instance when a file is linked over itself.
    if (::fstatat(dirfd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) ::unlinkat(dirfd, temp.c_str(), 0);
    return {};
}

}  // namespace

Result<UniqueFd> open_dir_in_profile(const fs::path& profile_root, const fs::path& relative_dir, bool create) {
    VORDA_TRY_ASSIGN(auto parts, split_relative(profile_root, relative_dir));
    return walk_dirs(profile_root, parts, parts.size(), create);
}

// The walk makes the folders; the descriptor it ends with is not needed.
Status create_dirs_in_profile(const fs::path& profile_root, const fs::path& relative_dir) {
    VORDA_TRY_ASSIGN(UniqueFd fd, open_dir_in_profile(profile_root, relative_dir, true));
    return {};
}

ProfileFileWriter::ProfileFileWriter(ProfileFileWriter&& o) noexcept
    : dir_(std::move(o.dir_)),
      file_(std::move(o.file_)),
      temp_name_(std::move(o.temp_name_)),
      final_name_(std::move(o.final_name_)),
      display_(std::move(o.display_)) {
    // A non-empty temp_name_ means "this writer must remove the file". A moved-from string may
    // keep its text, so it is cleared, or the old writer would delete the new owner's file.
    o.temp_name_.clear();
}

ProfileFileWriter& ProfileFileWriter::operator=(ProfileFileWriter&& o) noexcept {
    if (this != &o) {
        // Must come before dir_ is replaced: the temporary file is unlinked by name inside the old
        // folder.
        discard();
        dir_ = std::move(o.dir_);
        file_ = std::move(o.file_);
        temp_name_ = std::move(o.temp_name_);
        final_name_ = std::move(o.final_name_);
        display_ = std::move(o.display_);
        o.temp_name_.clear();
    }
    return *this;
}

ProfileFileWriter::~ProfileFileWriter() { discard(); }

// Can run more than once: clearing temp_name_ makes later calls, and the destructor after a
// commit, leave the folder alone.
void ProfileFileWriter::discard() {
    file_.reset();
    if (!temp_name_.empty() && dir_.valid()) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    temp_name_.clear();
}

Status ProfileFileWriter::write(std::string_view bytes) {
    if (int err = write_all(file_.get(), bytes)) return io_error("Cannot write: {}", display_, err);
    return {};
}

Status ProfileFileWriter::commit() {
    // A writer that is default-constructed, already committed or discarded has nothing to rename.
    if (!file_.valid() || temp_name_.empty()) return Error::from_errno(EBADF);
    // Synced before the rename, so that a crash does not leave the final name on content that
    // never reached the disk.
    if (int err = sync_fd(file_.get())) {
        discard();
        return io_error("Cannot write: {}", display_, err);
    }
    file_.reset();
    // From here replace_with cleans up the temporary name, so the writer gives it up first and its
    // destructor does not unlink it again.
    std::string temp = std::move(temp_name_);
    temp_name_.clear();
    Status replaced = replace_with(dir_.get(), temp, final_name_);
    if (!replaced.ok()) return context_cannot_write(std::move(replaced).error(), display_);
    return {};
}

Result<ProfileFileWriter> open_in_profile_for_create(const fs::path& profile_root, const fs::path& relative_file,
                                                     mode_t mode) {
    VORDA_TRY_ASSIGN(Target t, open_target(profile_root, relative_file));
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string temp = temp_file_name();
        // O_EXCL guarantees a new file, so content shared by hard links is never opened for
        // writing. A name already taken draws another, up to 64 times.
        int fd = ::openat(t.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return io_error("Cannot write: {}", t.shown, errno);
        }
        ProfileFileWriter w;
        w.dir_ = std::move(t.dir);
        w.file_.reset(fd);
        w.temp_name_ = std::move(temp);
        w.final_name_ = std::move(t.name);
        w.display_ = std::move(t.shown);
        return w;
    }
    return Error::from_errno(EEXIST);
}

Status write_file_in_profile(const fs::path& profile_root, const fs::path& relative_file, std::string_view bytes,
                             mode_t mode) {
    VORDA_TRY_ASSIGN(ProfileFileWriter w, open_in_profile_for_create(profile_root, relative_file, mode));
    // On an error here w goes out of scope uncommitted: its temporary file is removed and the
    // target keeps its old content.
    VORDA_TRY(w.write(bytes));
    return w.commit();
}

Status rename_into_profile(const fs::path& source_file, const fs::path& profile_root, const fs::path& relative_file) {
    VORDA_TRY_ASSIGN(Target t, open_target(profile_root, relative_file));
    // The source is already whole, so it needs no temporary name. On failure it stays where it
    // was.
    if (::renameat(AT_FDCWD, source_file.c_str(), t.dir.get(), t.name.c_str()) != 0) return Error::from_errno(errno);
    return {};
}

Status link_into_profile(const fs::path& source_file, const fs::path& profile_root, const fs::path& relative_file) {
    return link_into_profile_at(AT_FDCWD, source_file.c_str(), profile_root, relative_file);
}

Status link_into_profile_at(int source_dir, const char* source_name, const fs::path& profile_root,
                            const fs::path& relative_file) {
    VORDA_TRY_ASSIGN(Target t, open_target(profile_root, relative_file));
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string temp = temp_file_name();
        // linkat does not replace an existing name, hence the temporary one. With flags 0 a source
        // that is itself a symbolic link is not followed on Linux.
        if (::linkat(source_dir, source_name, t.dir.get(), temp.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            return Error::from_errno(errno);
        }
        return replace_with(t.dir.get(), temp, t.name);
    }
    return Error::from_errno(EEXIST);
}

Status copy_into_profile(const fs::path& source_file, const fs::path& profile_root, const fs::path& relative_file) {
    // The source is opened by its plain path, so links in it are followed. A folder opens too, but
    // copy_into_profile_from refuses it with EINVAL.
    int in = ::open(source_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Error::from_errno(errno);
    UniqueFd src(in);
    return copy_into_profile_from(src.get(), profile_root, relative_file);
}

Status copy_into_profile_from(int source_fd, const fs::path& profile_root, const fs::path& relative_file) {
    struct stat st;
    if (::fstat(source_fd, &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return Error::from_errno(EINVAL);
    // The reads go on from the descriptor's offset: the whole file is wanted.
    if (::lseek(source_fd, 0, SEEK_SET) != 0) return Error::from_errno(errno);
    // Private to the owner while it fills; the source's own bits are set only once the content is
    // complete.
    VORDA_TRY_ASSIGN(ProfileFileWriter w, open_in_profile_for_create(profile_root, relative_file, 0600));
    VORDA_TRY(read_in_blocks(source_fd, [&](std::string_view block) { return w.write(block); }));
    // The mask drops the file type: 0100755 becomes 0755. Unlike the mode given at creation,
    // fchmod is not reduced by the umask.
    if (::fchmod(w.fd(), st.st_mode & 07777) != 0)
        return io_error("Cannot set permissions: {}", profile_root / relative_file, errno);
    return w.commit();
}

Status remove_file_in_profile(const fs::path& profile_root, const fs::path& relative_file) {
    VORDA_TRY_ASSIGN(auto parts, split_relative(profile_root, relative_file));
    if (parts.empty()) return format_error(kPathOutsideProfile, path_display(profile_root / relative_file));
    VORDA_TRY_ASSIGN(UniqueFd dir, walk_dirs(profile_root, parts, parts.size() - 1, false));
    // Removes this one name; other hard links to the same file keep the content. With flags 0 a
    // folder is not removed.
    if (::unlinkat(dir.get(), parts.back().c_str(), 0) != 0) return Error::from_errno(errno);
    return {};
}

// Opens like walk_dirs but creates nothing. The answer holds only for the moment of the look, and
// the writers check again as they walk.
Status check_no_link_in_profile(const fs::path& profile_root, const fs::path& relative_dir) {
    VORDA_TRY_ASSIGN(auto parts, split_relative(profile_root, relative_dir));
    VORDA_TRY_ASSIGN(UniqueFd cur, open_root(profile_root));
    fs::path shown = profile_root;
    for (const std::string& name : parts) {
        shown /= name;
        int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            cur.reset(fd);
            continue;
        }
        int err = errno;
        if (err == ELOOP || (err == ENOTDIR && is_symlink_at(cur.get(), name)))
            return format_error(kSymlinkRefused, path_display(shown));
        // The link case is handled above, so ENOTDIR here means a plain file.
        if (err == ENOENT || err == ENOTDIR) return {};
        return Error::from_errno(err);
    }
    return {};
}

// With a linked BepInEx, "BepInEx/plugins/a.dll" becomes root <profile>/BepInEx and relative
// "plugins/a.dll". This works because open_root follows a link at the root, while walk_dirs would
// refuse the same link as a component.
ProfilePlace place_as_listed(const fs::path& profile_root, const fs::path& relative) {
    auto first = relative.begin();
    if (first == relative.end() || first->native() != "BepInEx") return {profile_root, relative, false};
    fs::path bepinex = profile_root / "BepInEx";
    struct stat link, target;
    if (::lstat(bepinex.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {profile_root, relative, false};
    // A dangling link, or one to a file, is returned as given, and the walk then refuses it.
    if (::stat(bepinex.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return {profile_root, relative, false};
    // Stays empty when the path is just "BepInEx", which open_dir_in_profile takes as the root.
    fs::path rest;
    for (auto it = std::next(first); it != relative.end(); ++it) rest /= *it;
    return {bepinex, rest, true};
}

}  // namespace vorda
