#include "lib/unfinished_folder.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fsutil.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// The markers this process holds, by folder. A process-wide table, since the
// step that makes a folder whole (a save of config.json) is not the one that
// made it.
std::mutex g_mutex;
std::map<fs::path, UniqueFd>& held_markers() {
    static std::map<fs::path, UniqueFd> held;
    return held;
}

constexpr std::string_view kMarkerText =
    "vorda is building this folder. When no vorda program is at work on it any more, the folder was left "
    "unfinished and vorda removes it.\n";

bool lock_now(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

Status mark_folder_unfinished(const fs::path& folder) {
    // Written and locked under a temporary name, then renamed into place: the
    // rename keeps the open file and its lock.
    const fs::path temp = folder / temp_file_name();
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return io_error("Cannot create: {}", temp, errno);
    if (!lock_now(fd.get())) {
        int err = errno;
        ::unlink(temp.c_str());
        return io_error("Cannot lock: {}", temp, err);
    }
    if (int err = write_all(fd.get(), kMarkerText); err != 0) {
        ::unlink(temp.c_str());
        return io_error("Cannot write: {}", temp, err);
    }
    const fs::path marker = folder / kUnfinishedMarkerName;
    if (::rename(temp.c_str(), marker.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return io_error("Cannot write: {}", marker, err);
    }
    std::lock_guard lock(g_mutex);
    held_markers()[folder] = std::move(fd);
    return {};
}

void finish_unfinished_folder(const fs::path& folder) {
    std::lock_guard lock(g_mutex);
    auto it = held_markers().find(folder);
    if (it == held_markers().end()) return;
    // The marker goes while it is still held: no clean-up can take the
    // folder for a leftover in between.
    (void)::unlink((folder / kUnfinishedMarkerName).c_str());
    held_markers().erase(it);
}

Status remove_unfinished_folder(const fs::path& folder) {
    Status removed = remove_file_or_tree(folder);
    std::lock_guard lock(g_mutex);
    held_markers().erase(folder);
    return removed;
}

size_t remove_unfinished_folders(const fs::path& parent, const FolderIsWhole& is_whole) {
    size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
        const fs::path folder = parent / it->path().filename();
        const fs::path marker = folder / kUnfinishedMarkerName;
        UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid()) continue;
        if (!lock_now(fd.get())) continue;  // still being built
        // The builder may have finished and taken the marker away between
        // the open and the lock: only the marker still at its name counts.
        struct stat held, named;
        if (::fstat(fd.get(), &held) != 0 || ::lstat(marker.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino)
            continue;
        if (is_whole(folder)) {
            (void)::unlink(marker.c_str());
            continue;
        }
        if (remove_file_or_tree(folder).ok()) ++removed;
    }
    return removed;
}

}  // namespace vorda
