/*
 * Pushes written files to disk, as an early hint on an open descriptor or as a full fsync of a
 * list of paths.
 */
#include "lib/durable.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "lib/fsutil.hpp"
#include "lib/pool.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

// Offset 0 with length 0 covers the whole file.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

namespace {

Status sync_one(const std::filesystem::path& file) {
    // Opens by path without following a link in the last component; a read-only descriptor is
    // enough for fsync.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return io_error("Cannot write: {}", file, errno);
    if (int err = sync_fd(fd.get())) return io_error("Cannot write: {}", file, err);
    return {};
}

}  // namespace

Status sync_files(const std::vector<std::filesystem::path>& files, size_t threads) {
    if (files.empty()) return {};
    if (threads == 0) threads = 1;
    if (threads > files.size()) threads = files.size();
    if (threads == 1) {
        for (const auto& f : files) VORDA_TRY(sync_one(f));
        return {};
    }
    return run_worker_pool(files.size(), threads, nullptr, [&](size_t i) { return sync_one(files[i]); });
}

}  // namespace vorda
