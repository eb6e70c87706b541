/*
 * Appends timestamped lines to a log in the cache folder, opening the file anew for each line.
 * start_log must come first, as log_line returns early until its flag is set. One mutex covers
 * both moving a full log aside and writing, so threads cannot interleave the two; failures are
 * dropped silently.
 */
#include "lib/applog.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// A log at this size or more is moved aside before the next line.
constexpr off_t kRotateAt = 2097152;

std::atomic<bool> g_started{false};
std::mutex g_log_mutex;

std::string local_time_text() {
    std::time_t now = std::chrono::system_clock::to_time_t(wall_now());
    std::tm tm {};
    ::localtime_r(&now, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

}  // namespace

void start_log() {
    // Set before the log_line call below, which would otherwise drop the starting line.
    g_started.store(true);
    std::error_code ec;
    fs::create_directories((cache_dir() / "vorda.log").parent_path(), ec);
    log_line(fmt::format("==== {} starting ({} {})", kLibraryNameVersion, "linux", "x86_64"));
}

void log_line(std::string_view message) {
    if (!g_started.load()) return;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    fs::path log = cache_dir() / "vorda.log";
    struct stat st {};
    // A missing log skips this step; the rename replaces an earlier ".1", so just one old log is
    // kept.
    if (::stat(log.c_str(), &st) == 0 && st.st_size >= kRotateAt) {
        fs::path old = log;
        old += ".1";
        (void)::rename(log.c_str(), old.c_str());
    }
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return;
    std::string line = local_time_text();
    line += ' ';
    // Trimming keeps a message that ends in a line feed from leaving a blank line.
    line += trim_end_unicode(message);
    line += '\n';
    (void)write_all(fd.get(), line);  // a log line that cannot be written is dropped
}

}  // namespace vorda
