// Starts a fake server program that prints its address on its first line of
// standard output, and stops it at the end of the test.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorda::testing {

// Owns one child process from construction to destruction. Copying is ruled out because two
// objects would signal and wait for the same process.
class BackgroundServer {
public:
    explicit BackgroundServer(std::vector<std::string> argv) {
        int out[2], in[2];
        // Close-on-exec keeps the original descriptors out of the child, which gets only the two
        // duplicates made below. Otherwise it would hold the write end of its own standard input
        // and never see it end.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // `args[0]` is used as a path, without a PATH search. Errors come back as the return
        // value.
        int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        // The address line; give the server ten seconds to come up.
        std::string line;
        char c = 0;
        while (true) {
            pollfd p{out[0], POLLIN, 0};
            // The limit applies to each wait for a byte, not to the whole line.
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::read(out[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            line.push_back(c);
        }
        ::close(out[0]);
        if (line.empty()) {
            // The destructor does not run when a constructor throws, so the child is ended here.
            stop();
            throw std::runtime_error("no address from " + argv[0]);
        }
        url_ = line;
    }
    ~BackgroundServer() { stop(); }
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;

    const std::string& url() const { return url_; }

private:
    // Resetting both fields to -1 makes a second call do nothing.
    void stop() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // Waits again when a signal interrupts it, so that no zombie process is left.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string url_;
};

}  // namespace vorda::testing
