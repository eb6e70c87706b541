// Starting child processes: an argument vector (never a shell string), extra
// environment, redirected standard streams and an optional new session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

enum class StdioMode { Inherit, Null, Pipe };

struct SpawnOptions {
    // A path (with a "/"), or a bare name looked up in the absolute entries of PATH.
    std::string program;
    std::vector<std::string> args;  // without the program itself
    std::optional<std::string> argv0;  // defaults to program
    std::vector<std::pair<std::string, std::string>> env;  // set or replaced in the inherited environment
    std::vector<std::string> env_remove;  // names left out of the inherited environment
    std::optional<std::filesystem::path> working_dir;
    StdioMode stdin_mode = StdioMode::Inherit;
    StdioMode stdout_mode = StdioMode::Inherit;
    StdioMode stderr_mode = StdioMode::Inherit;
    bool new_session = false;  // setsid in the child
};

struct ExitStatus {
    bool exited = false;  // ended by exit (code valid), else by a signal
    int code = 0;
    int signal = 0;
    bool success() const { return exited && code == 0; }
};

// A started child. Moving hands it over (for example to a waiter thread);
// dropping it without a wait closes the kept pipes and leaves the child running.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Pipe ends kept by the starter, -1 when the stream was not a pipe or is closed.
    int stdin_fd() const { return stdin_.get(); }
    int stdout_fd() const { return stdout_.get(); }
    int stderr_fd() const { return stderr_.get(); }
    void close_stdin();
    void close_outputs();

    // Waits until the child ends.
    Result<ExitStatus> wait();
    // The status when the child has ended, nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Sends SIGKILL (no-op once waited for).
    void kill();

private:
    friend Result<ChildProcess> spawn(const SpawnOptions& options);
    pid_t pid_ = -1;
    UniqueFd stdin_, stdout_, stderr_;
    bool reaped_ = false;
};

// Starts the program. A failure (also a program that is not found or cannot be
// run) is the system's error; callers add their own message.
Result<ChildProcess> spawn(const SpawnOptions& options);

// Finds a bare program name in PATH. Empty and relative entries are skipped,
// so the working folder is never searched. Nothing when not found.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace vorda
