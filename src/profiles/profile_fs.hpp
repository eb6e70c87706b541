// Writing inside a profile folder without ever following a symbolic link out
// of it. Every folder below the profile root is opened one component at a
// time with O_NOFOLLOW (created with mkdirat when missing); a component that
// is a symbolic link or not a folder refuses the write. The profile root
// itself may be a link (the user's folder is wherever they keep it).
//
// System failures are returned as the bare system error (the caller adds its
// own context message); refusals carry their own message.
//
// Copies and snapshots share mod files by hard links, so a file in a profile
// is never rewritten in place: every writer here puts the new content under a
// temporary name in the target's folder and renames it over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

// Message of a refused symbolic link (or non-folder) inside a profile.
inline constexpr const char* kSymlinkRefused = "Refusing to write through a symbolic link: {}";
// Message of a relative path that is absolute or holds "." / ".." / empty parts.
inline constexpr const char* kPathOutsideProfile = "Refusing a path outside the profile: {}";

// The folder inside a profile where installs, updates and restores stage their
// files before moving them into place. Whatever is left in it is unfinished
// work: the maintenance deletes it.
inline constexpr const char* kStagingDirName = ".vorda-tmp";
// The same folder as the program's former name left it.
inline constexpr const char* kLegacyStagingDirName = ".brevik-tmp";

// Who stages: the installer and the update word their refusal differently.
enum class StagingUser { Install, Update };
// <profile_root>/.vorda-tmp, made when missing; a link or a file in its place
// is refused, so nothing staged there can land outside the profile.
Result<std::filesystem::path> make_staging_root(const std::filesystem::path& profile_root,
                                                StagingUser user = StagingUser::Install);

// Opens the folder relative_dir below profile_root (empty = the root), creating
// missing components (mode 0777 before the umask) when `create` is set.
Result<UniqueFd> open_dir_in_profile(const std::filesystem::path& profile_root,
                                     const std::filesystem::path& relative_dir, bool create);
Status create_dirs_in_profile(const std::filesystem::path& profile_root, const std::filesystem::path& relative_dir);

// A file being written at relative_file: content goes to a temporary name in
// the same folder; commit() renames it over the target (the target, also a
// link at the final name, is replaced, never written through). Dropping an
// uncommitted writer removes the temporary file.
class ProfileFileWriter {
public:
    ProfileFileWriter() = default;
    ProfileFileWriter(ProfileFileWriter&& o) noexcept;
    ProfileFileWriter& operator=(ProfileFileWriter&& o) noexcept;
    ProfileFileWriter(const ProfileFileWriter&) = delete;
    ProfileFileWriter& operator=(const ProfileFileWriter&) = delete;
    ~ProfileFileWriter();

    int fd() const { return file_.get(); }
    Status write(std::string_view bytes);
    // fsync, close, rename over the target.
    Status commit();

private:
    friend Result<ProfileFileWriter> open_in_profile_for_create(const std::filesystem::path&,
                                                                const std::filesystem::path&, mode_t);
    void discard();
    UniqueFd dir_;
    UniqueFd file_;
    std::string temp_name_;
    std::string final_name_;
    std::filesystem::path display_;  // profile_root / relative_file, for messages
};

// Creates the parent folders of relative_file (refusing links) and opens a new
// temporary file beside it with `mode` (before the umask).
Result<ProfileFileWriter> open_in_profile_for_create(const std::filesystem::path& profile_root,
                                                     const std::filesystem::path& relative_file, mode_t mode = 0644);

// Whole content through open_in_profile_for_create + commit.
Status write_file_in_profile(const std::filesystem::path& profile_root, const std::filesystem::path& relative_file,
                             std::string_view bytes, mode_t mode = 0644);

// Moves an already written file (a staged download, say) to relative_file,
// replacing what is there. Both must be on one file system.
Status rename_into_profile(const std::filesystem::path& source_file, const std::filesystem::path& profile_root,
                           const std::filesystem::path& relative_file);

// Places a hard link to source_file at relative_file (through a temporary
// name and a rename). Fails when the link cannot be made (another file system).
Status link_into_profile(const std::filesystem::path& source_file, const std::filesystem::path& profile_root,
                         const std::filesystem::path& relative_file);

// The same for source_name in the folder open at source_dir (AT_FDCWD for a
// path): a source whose whole path runs past the system's limit, a snapshot's
// file, say, is named from its own folder.
Status link_into_profile_at(int source_dir, const char* source_name, const std::filesystem::path& profile_root,
                            const std::filesystem::path& relative_file);

// Copies content and permission bits of source_file to relative_file (through
// a temporary name and a rename).
Status copy_into_profile(const std::filesystem::path& source_file, const std::filesystem::path& profile_root,
                         const std::filesystem::path& relative_file);
// The same from an open file, read from its start whatever its offset.
Status copy_into_profile_from(int source_fd, const std::filesystem::path& profile_root,
                              const std::filesystem::path& relative_file);

// Removes the file (or link) at relative_file without following links in its
// folders. A missing file is an error of kind NotFound.
Status remove_file_in_profile(const std::filesystem::path& profile_root, const std::filesystem::path& relative_file);

// The folders of relative_dir that exist below profile_root, looked at as the
// writers above open them: a symbolic link among them is refused (kSymlinkRefused).
// The first one that is missing, or is a file, ends the look: a writer makes
// the folder, or the caller deletes the file first.
Status check_no_link_in_profile(const std::filesystem::path& profile_root, const std::filesystem::path& relative_dir);

// A profile-relative path as the writers above reach it when they are to go
// exactly as far as list_profile_files reads: through the profile's top-level
// "BepInEx" when that is a link to a folder (root becomes the link, relative
// the rest of the path), every link below it refused as everywhere else.
// Anything else is returned as given.
struct ProfilePlace {
    std::filesystem::path root;
    std::filesystem::path relative;
    bool through_link = false;  // root is the profile's linked BepInEx folder
};
ProfilePlace place_as_listed(const std::filesystem::path& profile_root, const std::filesystem::path& relative);

}  // namespace vorda
