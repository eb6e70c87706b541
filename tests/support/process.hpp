// Runs a program for end-to-end tests and captures what it printed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorda::testing {

struct ProcessOptions {
    // argv[0] is the program: a path, or a bare name looked up in PATH.
    std::vector<std::string> argv;
    // Changes on top of this process's environment: a value sets the
    // variable, std::nullopt removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string stdin_text;           // written to the child, then its stdin is closed
    std::filesystem::path cwd;        // empty: this process's working folder
    std::chrono::milliseconds timeout{30000};
};

struct ProcessResult {
    int exit_code = -1;     // exit status; 128 + signal when killed by a signal
    int term_signal = 0;    // the signal that ended it, or 0
    bool timed_out = false; // killed (with its process group) at the time-out
    std::string out;
    std::string err;
};

// Starts the program in a process group of its own, feeds it stdin_text and
// collects stdout and stderr until it exits. At the time-out the whole group
// is killed. Throws std::runtime_error when the program cannot be started.
ProcessResult run_process(const ProcessOptions& opts);

}  // namespace vorda::testing
