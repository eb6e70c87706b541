/*
 * Runs a command for a test, feeds its standard input and collects its output, errors and exit
 * status. run_process joins the child to three pipes, starts it in a process group of its own,
 * then loops over poll and a non-blocking waitpid until both output streams have ended and the
 * child is reaped. A deadline kills the whole group, and a shorter limit applies to output that
 * stays open after the exit. The small wrapper types release descriptors and spawn objects when a
 * step throws.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorda::testing {

namespace {

using Clock = std::chrono::steady_clock;

// After the child has exited, a grandchild may still hold the pipes open;
// its output is not waited for longer than this.
constexpr std::chrono::milliseconds kDrainAfterExit{1000};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes the descriptor held so far and leaves the source at -1, so each descriptor has one
    // owner and is closed once.
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
    Pipe() {
        int p[2];
        // With O_CLOEXEC the child keeps only the copies made on 0, 1 and 2. If it inherited the
        // write end of its own input, it would never see the end of that input.
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        read = Fd(p[0]);
        write = Fd(p[1]);
    }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Starts from this process's environment and applies opts.env on top: a value sets or replaces a
// variable, an empty optional removes it. Variables keep the order in which they were first seen.
std::vector<std::string> child_environment(const ProcessOptions& opts) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string name = kv.substr(0, eq);
        if (!vars.count(name)) order.push_back(name);
        vars[name] = kv.substr(eq + 1);
    }
    for (const auto& [name, value] : opts.env) {
        if (value) {
            if (!vars.count(name)) order.push_back(name);
            vars[name] = *value;
        } else {
            // The name stays in order; the output loop skips it because it is no longer in vars.
            vars.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& name : order)
        if (auto it = vars.find(name); it != vars.end()) out.push_back(name + "=" + it->second);
    return out;
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&a_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &a_; }

private:
    posix_spawnattr_t a_;
};

}  // namespace

ProcessResult run_process(const ProcessOptions& opts) {
    if (opts.argv.empty()) throw std::runtime_error("run_process: empty argv");

    // Writing to a child that already exited must fail, not end the test.
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);

    Pipe in, out, err;

    FileActions fa;
    // dup2 clears close-on-exec on the copy, so the standard descriptors survive the exec while
    // the pipe's own descriptors close.
    posix_spawn_file_actions_adddup2(fa.get(), in.read.get(), 0);
    posix_spawn_file_actions_adddup2(fa.get(), out.write.get(), 1);
    posix_spawn_file_actions_adddup2(fa.get(), err.write.get(), 2);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), opts.cwd.c_str());

    SpawnAttr attr;
    // Group 0 makes the child the leader of a new group whose id is its pid; the kill(-pid) at the
    // timeout relies on this.
    posix_spawnattr_setpgroup(attr.get(), 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attr.get(), &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so the SIGPIPE setting above would reach the
    // child without this reset.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // envp holds pointers into these strings, so they must stay alive and unchanged until the
    // spawn call returns.
    std::vector<std::string> env_strings = child_environment(opts);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], fa.get(), attr.get(), argv.data(), envp.data());
    // posix_spawnp returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) throw std::runtime_error("Cannot start " + opts.argv[0] + ": " + std::strerror(rc));

    // The child's ends must be closed here: with a write end still open in this process, reading
    // would never reach the end of the output.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    // A blocking write of a long input could wait on a child that is itself waiting for its output
    // to be read.
    set_nonblocking(in.write.get());
    set_nonblocking(out.read.get());
    set_nonblocking(err.read.get());

    ProcessResult res;
    size_t written = 0;
    // With no input to send, closing at once gives the child an immediate end of file.
    if (opts.stdin_text.empty()) in.write.reset();

    const auto deadline = Clock::now() + opts.timeout;
    std::optional<Clock::time_point> exited_at;
    int status = 0;
    bool reaped = false;

    // Reads until the pipe is empty for now or has ended. Only an end or an error closes the
    // descriptor, and that is how the loop learns that a stream is finished.
    auto drain = [](Fd& fd, std::string& into) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd.reset();  // end of output or a read error
            return;
        }
    };

    while (out.read.open() || err.read.open() || !reaped) {
        if (!reaped) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                reaped = true;
                exited_at = Clock::now();
            }
        }
        auto now = Clock::now();
        // The kill reaches processes the child started in its group too. The blocking waitpid then
        // collects the status, normally SIGKILL, which gives exit code 137.
        if (!reaped && now >= deadline) {
            res.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            reaped = true;
            exited_at = now;
        }
        // If the child exits at 3 s and a grandchild keeps the output open, the loop ends at about
        // 4 s, or at the deadline if that comes first.
        if (reaped && (now >= deadline || now - *exited_at >= kDrainAfterExit)) break;

        struct pollfd fds[3];
        int n = 0;
        int in_idx = -1, out_idx = -1, err_idx = -1;
        // Open descriptors are packed from index 0, and -1 marks a closed one. With the input
        // closed, output is at 0 and errors at 1.
        if (in.write.open()) { in_idx = n; fds[n++] = {in.write.get(), POLLOUT, 0}; }
        if (out.read.open()) { out_idx = n; fds[n++] = {out.read.get(), POLLIN, 0}; }
        if (err.read.open()) { err_idx = n; fds[n++] = {err.read.get(), POLLIN, 0}; }
        // Short waits while the child runs so that its exit is noticed soon.
        int wait_ms = n == 0 || !reaped ? 20 : 50;
        // With no pipe left to watch but the child still running, a 20 ms sleep stands in for
        // poll, and the 0 leads back to waitpid.
        int pr = n ? ::poll(fds, static_cast<nfds_t>(n), wait_ms) : (::usleep(wait_ms * 1000), 0);
        if (pr < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (pr <= 0) continue;

        if (in_idx >= 0 && fds[in_idx].revents) {
            // The reading side is gone, so the rest of the input is dropped; this is not an error
            // of the run.
            if (fds[in_idx].revents & (POLLERR | POLLHUP)) {
                in.write.reset();
            } else {
                // A write may take only part of the text: if 65536 of 100000 bytes fit, the next
                // round offers the remaining 34464.
                ssize_t w = ::write(in.write.get(), opts.stdin_text.data() + written, opts.stdin_text.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR) in.write.reset();
                if (written == opts.stdin_text.size()) in.write.reset();
            }
        }
        // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and drain must
        // run to see the end.
        if (out_idx >= 0 && fds[out_idx].revents) drain(out.read, res.out);
        if (err_idx >= 0 && fds[err_idx].revents) drain(err.read, res.err);
    }
    // Whatever is still buffered when the drain time ran out.
    if (out.read.open()) drain(out.read, res.out);
    if (err.read.open()) drain(err.read, res.err);

    if (WIFEXITED(status)) {
        res.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        res.term_signal = WTERMSIG(status);
        // Follows the shell's convention, so a child ended by SIGSEGV (11) gives 139.
        res.exit_code = 128 + res.term_signal;
    }
    return res;
}

}  // namespace vorda::testing
