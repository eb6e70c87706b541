/*
 * Starts commands with posix_spawn, cut off from this program's standard streams and signal
 * settings. Both public starters go through spawn_quiet and differ in what follows:
 * run_quiet_and_wait blocks for the exit status, while start_detached_quiet puts the child in its
 * own process group and leaves the waiting to a background thread. A mutex-guarded pair of
 * functions, these two by default, can be swapped for tests.
 */
#include "launch/launch_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorda {

namespace {

// The launching program's environment with the command's assignments added
// or replaced.
std::vector<std::string> child_environment(const LaunchCommand& cmd) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        std::string name(entry.substr(0, eq));
        // An inherited entry that the command also sets is left out here and added below, so the
        // child never gets both: with A=1 inherited and A=2 in the command, only A=2 is passed.
        if (cmd.env.count(name)) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : cmd.env) out.push_back(name + "=" + value);
    return out;
}

// Ties init and destroy together so every return path of spawn_quiet frees both objects; copying
// is off because each may be destroyed only once.
class SpawnAttrs {
public:
    SpawnAttrs() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnAttrs() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnAttrs(const SpawnAttrs&) = delete;
    SpawnAttrs& operator=(const SpawnAttrs&) = delete;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Starts the command; the child's pid or the errno of the failed start.
Result<pid_t> spawn_quiet(const LaunchCommand& cmd, bool new_group) {
    SpawnAttrs sa;
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&sa.actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Blocked and ignored signals would otherwise carry over into the started program.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr_, &none);
    posix_spawnattr_setsigdefault(&sa.attr_, &all);
    if (new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's own pid the group id, so a Ctrl+C meant for this program's
        // terminal group does not reach it.
        posix_spawnattr_setpgroup(&sa.attr_, 0);
    }
    posix_spawnattr_setflags(&sa.attr_, flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(cmd);
    std::vector<char*> envp;
    // These pointers aim into env's strings, so env must stay unchanged until the spawn call
    // returns.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A program with a "/" is taken as a path, a bare name is looked up on PATH.
    int rc = cmd.program.find('/') != std::string::npos
                 ? posix_spawn(&pid, cmd.program.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data())
                 : posix_spawnp(&pid, cmd.program.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return context_cannot_start(Error::from_errno(rc), cmd.program);
    return pid;
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error::from_errno(errno);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137, which a plain exit with code 137 would give too.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

std::mutex& seam_mutex() {
    static std::mutex m;
    return m;
}

LaunchProcessSeam& seam_storage() {
    static LaunchProcessSeam s{run_quiet_and_wait, start_detached_quiet};
    return s;
}

}  // namespace

Result<int> run_quiet_and_wait(const LaunchCommand& cmd) {
    auto pid = spawn_quiet(cmd, false);
    if (!pid.ok()) return std::move(pid).error();
    return wait_for(pid.value());
}

Status start_detached_quiet(const LaunchCommand& cmd) {
    auto pid = spawn_quiet(cmd, true);
    if (!pid.ok()) return std::move(pid).error();
    pid_t child = pid.value();
    try {
        std::thread([child] { (void)wait_for(child); }).detach();
    } catch (...) {
        // No thread for the wait: the child runs on and is reaped when this
        // program exits; the launch itself has succeeded.
    }
    return {};
}

LaunchProcessSeam launch_process_seam() {
    std::lock_guard<std::mutex> lock(seam_mutex());
    // Hands out a copy, so the lock is released before the caller runs either function.
    return seam_storage();
}

void set_launch_process_seam_for_testing(LaunchProcessSeam seam) {
    std::lock_guard<std::mutex> lock(seam_mutex());
    // Gaps are filled before storing, since calling an empty std::function throws.
    if (!seam.run_and_wait) seam.run_and_wait = run_quiet_and_wait;
    if (!seam.start_detached) seam.start_detached = start_detached_quiet;
    seam_storage() = std::move(seam);
}

}  // namespace vorda
