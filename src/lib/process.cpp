/*
 * Starts child processes with posix_spawn and lets the parent feed, read and reap them. spawn
 * finds the program, builds the argument and environment lists, queues the stream set-up for the
 * child and moves the parent's pipe ends into a ChildProcess. That object then holds the pid, and
 * reaped_ keeps the pid from being used once wait or try_wait has collected the status. Piped
 * output should be read before wait, which does not drain it: a child blocked on a full pipe never
 * exits.
 */
#include "lib/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/text.hpp"

extern char** environ;

namespace vorda {

namespace fs = std::filesystem;

namespace {

// posix_spawn's attributes and file actions, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

// Pipes made for one spawn; the parent's ends are handed out, the rest closed.
struct Pipes {
    // The first index is the stream (0 to 2), the second the end: 0 reads, 1 writes.
    UniqueFd fds[3][2];
};

ExitStatus status_of(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.exited = true;
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    return s;
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    // The S_ISREG test is needed because a folder also passes X_OK when it may be entered.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> find_in_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    for (std::string_view entry : split_to_slices(path, ':')) {
        // An empty or relative entry would depend on the working folder, so programs there are not
        // found.
        if (entry.empty() || entry[0] != '/') continue;
        fs::path candidate = fs::path(std::string(entry)) / std::string(name);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<ChildProcess> spawn(const SpawnOptions& options) {
    std::string program = options.program;
    if (program.empty()) return Error::from_errno(ENOENT);
    if (program.find('/') == std::string::npos) {
        auto found = find_in_path(program);
        if (!found) return Error::from_errno(ENOENT);
        program = found->string();
    }

    // The char* lists point into these strings, so each string list is complete before its
    // pointers are taken and must outlive the posix_spawn call.
    std::vector<std::string> argv_text;
    // Without argv0 the child sees the name as the caller gave it, not the path found in PATH.
    argv_text.push_back(options.argv0 ? *options.argv0 : options.program);
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The inherited environment without the removed names, with the extra
    // assignments set or replaced.
    std::vector<std::string> env_text;
    std::map<std::string, size_t> overridden;
    // A name given twice keeps its last index: A=1 then A=2 leaves only A=2.
    for (size_t i = 0; i < options.env.size(); ++i) overridden[options.env[i].first] = i;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string key(entry.substr(0, entry.find('=')));
        if (overridden.count(key)) continue;
        if (std::find(options.env_remove.begin(), options.env_remove.end(), key) != options.env_remove.end()) continue;
        env_text.emplace_back(entry);
    }
    // Added after the filter, so a name in both env and env_remove is still set.
    for (const auto& [key, idx] : overridden) env_text.push_back(key + "=" + options.env[idx].second);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    Pipes pipes;
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int stream = 0; stream < 3; ++stream) {
        switch (modes[stream]) {
        case StdioMode::Inherit: break;
        case StdioMode::Null: {
            int flags = stream == 0 ? O_RDONLY : O_WRONLY;
            if (int rc = posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", flags, 0)) return Error::from_errno(rc);
            break;
        }
        case StdioMode::Pipe: {
            int ends[2];
            // Close-on-exec rids the child of the original pipe ends. If it kept the write end of
            // its own stdin, it would never see end of file there.
            if (::pipe2(ends, O_CLOEXEC) != 0) return Error::from_errno(errno);
            pipes.fds[stream][0].reset(ends[0]);
            pipes.fds[stream][1].reset(ends[1]);
            int child_end = stream == 0 ? ends[0] : ends[1];
            // dup2 onto the stream clears close-on-exec for the child's copy.
            if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, child_end, stream)) return Error::from_errno(rc);
            break;
        }
        }
    }
    if (options.working_dir) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str())) return Error::from_errno(rc);
    }
    short flags = 0;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    // The child starts with default signal handling and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the mask survive exec, so a SIGPIPE ignored here would stay ignored in
    // the child. Both settings take effect only through their flags below.
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (int rc = posix_spawnattr_setflags(&setup.attr, flags)) return Error::from_errno(rc);

    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()))
        return Error::from_errno(rc);

    ChildProcess child;
    child.pid_ = pid;
    // The child's ends stay in pipes and close on return. A write end left open in the parent
    // would keep reads of the child's output from ever reaching end of file.
    if (modes[0] == StdioMode::Pipe) child.stdin_ = std::move(pipes.fds[0][1]);
    if (modes[1] == StdioMode::Pipe) child.stdout_ = std::move(pipes.fds[1][0]);
    if (modes[2] == StdioMode::Pipe) child.stderr_ = std::move(pipes.fds[2][0]);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      reaped_(o.reaped_) {
    // With pid_ at -1 the moved-from object fails wait with ECHILD and its kill does nothing.
    o.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        pid_ = o.pid_;
        stdin_ = std::move(o.stdin_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
        reaped_ = o.reaped_;
        o.pid_ = -1;
    }
    return *this;
}

// The child is neither killed nor waited for here; a caller who needs its exit status calls wait
// first.
ChildProcess::~ChildProcess() = default;

void ChildProcess::close_stdin() { stdin_.reset(); }

void ChildProcess::close_outputs() {
    stdout_.reset();
    stderr_.reset();
}

Result<ExitStatus> ChildProcess::wait() {
    if (pid_ <= 0 || reaped_) return Error::from_errno(ECHILD);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0) {
        // A signal handler can interrupt the wait, which is then retried; other errors end it and
        // leave reaped_ false.
        if (errno != EINTR) return Error::from_errno(errno);
    }
    reaped_ = true;
    return status_of(raw);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (pid_ <= 0 || reaped_) return Error::from_errno(ECHILD);
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &raw, WNOHANG)) < 0) {
        if (errno != EINTR) return Error::from_errno(errno);
    }
    // Zero means the child still runs: a success holding no status, distinct from an error.
    if (r == 0) return std::optional<ExitStatus>();
    reaped_ = true;
    return std::optional<ExitStatus>(status_of(raw));
}

void ChildProcess::kill() {
    // Once reaped, the pid may belong to another process, so no signal is sent. Killing does not
    // reap: the status still has to be collected with wait or try_wait.
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

}  // namespace vorda
