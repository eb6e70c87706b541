#include "lib/state_file.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// The names tried before giving up: a second-resolution stamp makes more than
// a handful in one folder unlikely; the bound keeps a full folder from looping.
constexpr int kMaxFreeNames = 100;

std::mutex g_notices_mutex;
std::vector<std::string> g_notices;

}  // namespace

Result<fs::path> rename_to_free_name(const fs::path& file, const fs::path& first_name, FreeNumber where) {
    for (int n = 1; n <= kMaxFreeNames; ++n) {
        fs::path aside = first_name;
        if (n > 1 && where == FreeNumber::BeforeExtension)
            aside = first_name.parent_path() /
                    fmt::format("{}-{}{}", first_name.stem().string(), n, first_name.extension().string());
        else if (n > 1)
            aside += fmt::format("-{}", n);
        if (rename_no_replace(file, aside) == 0) return aside;
        if (errno != EEXIST && errno != ENOTEMPTY) return io_error("Cannot rename: {}", file, errno);
    }
    return format_error("Cannot rename: {}", path_display(file));
}

Result<std::optional<fs::path>> set_aside_if_broken_untold(const fs::path& file,
                                                           const std::function<bool(std::string_view)>& is_valid) {
    auto text = read_file(file);
    if (!text.ok() && text.error().io_kind() == IoKind::NotFound) return std::optional<fs::path>();
    if (text.ok() && is_valid(*text)) return std::optional<fs::path>();

    // A state file kept elsewhere behind a link: the file it leads to is the
    // damaged one. It is set aside in its own folder and the link stays, so
    // that the next write goes on into the file the link names.
    VORDA_TRY_ASSIGN(fs::path damaged, link_chain_end(file));
    fs::path first = damaged;
    first += fmt::format(".broken-{}", format_local(local_now(), "%Y%m%d-%H%M%S"));
    VORDA_TRY_ASSIGN(fs::path aside, rename_to_free_name(damaged, first));
    log_line(fmt::format("{} could not be read; kept it as {}", path_display(file), path_display(aside)));
    return std::optional<fs::path>(std::move(aside));
}

Status set_aside_if_broken(const fs::path& file, const std::function<bool(std::string_view)>& is_valid) {
    VORDA_TRY_ASSIGN(std::optional<fs::path> aside, set_aside_if_broken_untold(file, is_valid));
    if (!aside) return {};
    std::string notice = fill_placeholder(tr("{file} could not be read; kept it as {aside}"), "{file}", path_display(file));
    queue_set_aside_notice(fill_placeholder(notice, "{aside}", path_display(*aside)));
    return {};
}

void queue_set_aside_notice(std::string notice) {
    std::lock_guard<std::mutex> lock(g_notices_mutex);
    g_notices.push_back(std::move(notice));
}

std::vector<std::string> take_set_aside_notices() {
    std::lock_guard<std::mutex> lock(g_notices_mutex);
    return std::exchange(g_notices, {});
}

fs::path state_lock_path(const fs::path& state_file) {
    fs::path lock = state_file.parent_path() / state_file.stem();
    lock += ".lock";
    return lock;
}

namespace {

constexpr const char* kCannotLock = "Cannot lock: {}";

Result<UniqueFd> open_lock_file(const fs::path& lock_file) {
    std::error_code ec;
    fs::create_directories(lock_file.parent_path(), ec);
    if (ec) return io_error("Cannot create: {}", lock_file.parent_path(), ec);
    UniqueFd fd(::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return io_error("Cannot open: {}", lock_file, errno);
    return fd;
}

}  // namespace

namespace {

std::mutex g_listener_mutex;
StateLockWaitListener g_listener;

StateLockWaitListener wait_listener() {
    std::lock_guard<std::mutex> lock(g_listener_mutex);
    return g_listener;
}

constexpr std::chrono::milliseconds kStep{10};

// Asks for the lock without blocking, in short steps, for at most `steps`
// of them: 0 when had, EWOULDBLOCK when another still holds it, or the
// failure. Counted in steps, so that a stopped test clock cannot make it endless.
int try_lock_in_steps(int fd, int64_t steps) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return err;
        if (steps-- <= 0) return EWOULDBLOCK;
        sleep_for(kStep);
    }
    return 0;
}

}  // namespace

void set_state_lock_wait_listener(StateLockWaitListener listener) {
    std::lock_guard<std::mutex> lock(g_listener_mutex);
    g_listener = std::move(listener);
}

namespace {

// The name a wait notice gives the state file that `lock_file` guards.
std::string guarded_name(const fs::path& lock_file, const fs::path& guarded) {
    fs::path name = guarded.empty() ? fs::path(lock_file.stem().native() + ".json") : guarded.filename();
    return path_display(name);
}

}  // namespace

Result<StateFileLock> lock_state_file(const fs::path& lock_file, const fs::path& guarded) {
    VORDA_TRY_ASSIGN(UniqueFd fd, open_lock_file(lock_file));
    if (StateLockWaitListener listener = wait_listener()) {
        int err = try_lock_in_steps(fd.get(), kStateLockWaitNoticeAfter / kStep);
        if (err == 0) return StateFileLock(std::move(fd));
        if (err != EWOULDBLOCK) return io_error(kCannotLock, lock_file, err);
        listener(guarded_name(lock_file, guarded));
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        return io_error(kCannotLock, lock_file, errno);
    }
    return StateFileLock(std::move(fd));
}

Result<StateFileLock> lock_state_file_of(const fs::path& state_file, std::optional<std::chrono::milliseconds> wait) {
    const fs::path lock_file = state_lock_path(state_file);
    return wait ? lock_state_file_within(lock_file, *wait, state_file) : lock_state_file(lock_file, state_file);
}

Result<StateFileLock> lock_state_file_within(const fs::path& lock_file, std::chrono::milliseconds limit,
                                             const fs::path& guarded) {
    VORDA_TRY_ASSIGN(UniqueFd fd, open_lock_file(lock_file));
    // flock has no time-out: ask without blocking, in short steps, until the limit.
    int64_t steps = limit / kStep;
    if (limit > kStateLockWaitNoticeAfter) {
        if (StateLockWaitListener listener = wait_listener()) {
            const int64_t before_notice = kStateLockWaitNoticeAfter / kStep;
            int err = try_lock_in_steps(fd.get(), before_notice);
            if (err == 0) return StateFileLock(std::move(fd));
            if (err != EWOULDBLOCK) return io_error(kCannotLock, lock_file, err);
            listener(guarded_name(lock_file, guarded));
            steps -= before_notice;
        }
    }
    if (int err = try_lock_in_steps(fd.get(), steps)) return io_error(kCannotLock, lock_file, err);
    return StateFileLock(std::move(fd));
}

bool is_state_file_busy(const Error& e) { return e.sys_errno() == EWOULDBLOCK && e.message().starts_with("Cannot lock: "); }

}  // namespace vorda
