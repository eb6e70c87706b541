/*
 * Turns a command-line argument into checked request text and hands it from one process to another
 * as a file in a folder. The sending side normalizes, writes and waits; the lock holder watches
 * the folder, takes the files, and each text can then be parsed by read_open_request. Removing the
 * file decides who has the request: the taker unlinks it before reading, the sender unlinks it
 * when its wait runs out, and just one of them succeeds. The watcher only signals that something
 * arrived; take_open_requests does the reading.
 */
#include "gui/shell/open_request.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "ts/install_link.hpp"

namespace fs = std::filesystem;

namespace vorda {

namespace {

constexpr size_t kRequestLimit = 4096;
constexpr std::string_view kRequestSuffix = ".request";

// The loop reads unsigned bytes: as a negative signed char, a UTF-8 byte from 0x80 up would count
// as a control character.
bool has_control_char(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a file:// address (an empty host or "localhost"), its escapes decoded.
Result<std::string> file_address_path(std::string_view address) {
    std::string_view rest = address.substr(7);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (slash == std::string_view::npos || (!host.empty() && !ascii_iequals(host, "localhost")))
        return Error("only files of this computer can be opened").context("Not a profile file address");
    std::string out;
    for (size_t i = slash; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '?' || c == '#') break;
        if (c == '%') {
            // Both digits must lie inside the text, and a bad first digit leaves lo at -1, so one
            // test catches either. For %20 the digits give 2 * 16 + 0 = 32, a space; i moves to
            // the last digit and the loop steps past it.
            int hi = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
            int lo = hi >= 0 ? hex_value(rest[i + 2]) : -1;
            if (lo < 0) return Error("it holds a broken %-escape").context("Not a profile file address");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

Status check_path_text(std::string_view path) {
    if (path.empty() || path.size() > kRequestLimit || !is_valid_utf8(path) || has_control_char(path))
        return Error("the name is not a file name vorda can open").context("Not a profile file");
    return {};
}

// The requests folder, made owner-only when missing; refused when it is not
// a folder of this user's that only this user can write to.
Status ensure_request_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::from_errno(errno).context(fmt::format("Cannot make the folder {}", path_display(folder)));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return Error::from_errno(errno).context(fmt::format("Cannot read: {}", path_display(folder)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return Error(fmt::format("{} is not a folder of this user's that only this user can write to",
                                 path_display(folder)));
    return {};
}

Result<std::string> read_request_file(int dirfd, const std::string& name) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO.
    // The checks use the open descriptor, so they judge the very file that is read.
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return Error("it is not a plain file");
    if (st.st_uid != ::geteuid()) return Error("it belongs to another user");
    if ((st.st_mode & 077) != 0) return Error("others may read or write it");
    if (st.st_size > static_cast<off_t>(kRequestLimit)) return Error("it is too large");
    // Taken before it is read: a start that takes its request back at the
    // same time finds it gone, and the request is carried out once.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return Error::from_errno(errno).context("it was taken back");
    std::string text;
    VORDA_TRY(read_in_blocks(fd.get(), [&](std::string_view block) -> Status {
        text.append(block);
        if (text.size() > kRequestLimit) return Error("it is too large");
        return {};
    }));
    if (!is_valid_utf8(text) || has_control_char(text) || text.empty()) return Error("it is not a request vorda wrote");
    return text;
}

}  // namespace

Result<std::string> normalize_open_argument(std::string_view argument, const fs::path& cwd) {
    if (looks_like_install_link(argument)) {
        VORDA_TRY(parse_install_link(argument));
        return std::string(argument);
    }
    std::string path;
    if (argument.size() >= 7 && ascii_iequals(argument.substr(0, 7), "file://")) {
        VORDA_TRY_ASSIGN(path, file_address_path(argument));
    } else if (!argument.empty() && argument[0] == '-') {
        return Error(fmt::format("Unknown option: {}", lossy_utf8_text(argument)));
    } else {
        path = std::string(argument);
    }
    VORDA_TRY(check_path_text(path));
    fs::path p(path);
    // With cwd /home/u, ../a/./b becomes /home/a/b. This works on the text alone, so the file need
    // not exist. The check runs again because cwd adds unchecked text and can push the length over
    // the limit.
    if (p.is_relative()) p = cwd / p;
    std::string text = p.lexically_normal().string();
    VORDA_TRY(check_path_text(text));
    return text;
}

Result<OpenRequest> read_open_request(std::string_view text) {
    if (looks_like_install_link(text)) {
        VORDA_TRY_ASSIGN(ModRef ref, parse_install_link(text));
        return OpenRequest{std::move(ref)};
    }
    // Checked in full again, because the text may come from a request file. A relative path is
    // refused, as its meaning would depend on the reader's working directory.
    VORDA_TRY(check_path_text(text));
    fs::path p{std::string(text)};
    if (!p.is_absolute()) return Error("the path is not absolute").context("Not a profile file");
    return OpenRequest{std::move(p)};
}

HandoffPaths handoff_paths() { return {config_dir() / "window.lock", config_dir() / "open-requests"}; }

// The lock lasts while the returned descriptor stays open, so the holder must keep it. The kernel
// drops it when the process ends, even if killed; the file left behind means nothing by itself.
Result<std::optional<UniqueFd>> try_hold_window_lock(const fs::path& lock) {
    std::error_code ec;
    fs::create_directories(lock.parent_path(), ec);
    UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return Error::from_errno(errno).context(fmt::format("Cannot open: {}", path_display(lock)));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<UniqueFd>{};
        return Error::from_errno(errno).context(fmt::format("Cannot lock: {}", path_display(lock)));
    }
    return std::optional<UniqueFd>{std::move(fd)};
}

Result<fs::path> write_open_request(const fs::path& folder, std::string_view request) {
    VORDA_TRY(ensure_request_folder(folder));
    // Padding to twenty digits makes the order of the names the order of the times; the random
    // part keeps apart two requests of the same nanosecond.
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now().time_since_epoch()).count();
    // The time first: the window takes them in the order they came.
    fs::path file = folder / fmt::format("{:020}-{}{}", since_epoch, random_alnum(8), kRequestSuffix);
    VORDA_TRY(write_atomic(file, request, true));
    return file;
}

// Looks every 25 ms, and at least once even with a limit of zero. At the limit the unlink settles
// the race: success means the request was still waiting and gives false, ENOENT means it was taken
// first and gives true.
bool wait_for_request_taken(const fs::path& file, std::chrono::milliseconds limit) {
    auto end = monotonic_now() + limit;
    for (;;) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return true;
        if (monotonic_now() >= end) break;
        sleep_for(std::chrono::milliseconds(25));
    }
    // Taken back unless a window took it at the last moment.
    return ::unlink(file.c_str()) != 0 && errno == ENOENT;
}

std::vector<TakenRequest> take_open_requests(const fs::path& folder, std::chrono::seconds stale) {
    std::vector<TakenRequest> taken;
    UniqueFd dirfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dirfd.valid()) return taken;
    struct stat dst {};
    if (::fstat(dirfd.get(), &dst) != 0 || dst.st_uid != ::geteuid() || (dst.st_mode & 022) != 0) return taken;
    // fdopendir takes over the descriptor it is given, so the listing gets a duplicate and dirfd
    // stays usable for the calls by name below.
    int listing = ::dup(dirfd.get());
    if (listing < 0) return taken;
    UniqueDir dir(::fdopendir(listing));
    if (!dir.get()) {
        ::close(listing);
        return taken;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        // Temporary files of a write under way start with a dot.
        if (name.empty() || name[0] == '.') continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    auto now = wall_now();
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // With a stale time of 10 s, a file modified at second 100 is still read at 110 and
        // removed unread at 111.
        auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        if (modified + stale < now) {
            ::unlinkat(dirfd.get(), name.c_str(), 0);
            continue;
        }
        bool ours = name.size() > kRequestSuffix.size() && name.ends_with(kRequestSuffix);
        Result<std::string> text = ours ? read_request_file(dirfd.get(), name) : Result<std::string>(Error("it is not a request vorda wrote"));
        if (!ours) ::unlinkat(dirfd.get(), name.c_str(), 0);
        if (!text.ok()) {
            // A refused file does not stay to be refused again.
            if (ours) ::unlinkat(dirfd.get(), name.c_str(), 0);
            text = std::move(text).error().context("A request to open something was refused");
        }
        taken.push_back({name, std::move(text)});
    }
    return taken;
}

struct OpenRequestWatcher::Impl {
    UniqueFd inotify;
    UniqueFd stop_read, stop_write;
    std::thread thread;
};

OpenRequestWatcher::~OpenRequestWatcher() { stop(); }

Status OpenRequestWatcher::start(const fs::path& folder, std::function<void()> changed) {
    stop();
    VORDA_TRY(ensure_request_folder(folder));
    auto impl = std::make_unique<Impl>();
    impl->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify.valid()) return Error::from_errno(errno).context("Cannot watch the requests folder");
    // IN_MOVED_TO reports a file renamed into place, IN_CLOSE_WRITE one written directly. Files
    // already there when the watch begins cause no call.
    if (::inotify_add_watch(impl->inotify.get(), folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0)
        return Error::from_errno(errno).context(fmt::format("Cannot watch: {}", path_display(folder)));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::from_errno(errno).context("Cannot watch the requests folder");
    impl->stop_read.reset(pipe_fds[0]);
    impl->stop_write.reset(pipe_fds[1]);
    // The thread gets plain descriptor numbers; they stay valid because stop() joins it before
    // deleting the Impl that owns them.
    int in_fd = impl->inotify.get(), stop_fd = impl->stop_read.get();
    try {
        impl->thread = std::thread([in_fd, stop_fd, changed = std::move(changed)] {
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                pollfd fds[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents) return;
                // Events are drained until the non-blocking read finds none, or poll would return
                // at once again. Several arrivals can end in one call, so the receiver has to look
                // at the whole folder.
                bool arrived = false;
                while (::read(in_fd, buffer, sizeof buffer) > 0) arrived = true;
                if (arrived) changed();
            }
        });
    } catch (const std::system_error& e) {
        return Error(e.what()).context("Cannot watch the requests folder");
    }
    impl_ = impl.release();
    return {};
}

// The byte makes the pipe readable and wakes the poll, which has no timeout. The changed callback
// must not call this or start(), since the thread cannot join itself. A repeated call finds impl_
// null and does nothing.
void OpenRequestWatcher::stop() {
    if (!impl_) return;
    char one = 1;
    (void)!::write(impl_->stop_write.get(), &one, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    delete impl_;
    impl_ = nullptr;
}

}  // namespace vorda
