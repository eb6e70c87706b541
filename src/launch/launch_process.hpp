// Starting the programs of a launch: Steam (detached, in a process group of
// its own) and the short "flatpak info" query. One seam so tests can watch
// or replace what is started.
#pragma once

#include <functional>

#include "lib/error.hpp"
#include "launch/args.hpp"

namespace vorda {

struct LaunchProcessSeam {
    // Runs the command with all standard streams on the null device and
    // waits for it; its exit status (128 + signal for a killed child).
    std::function<Result<int>(const LaunchCommand&)> run_and_wait;
    // Starts the command with all standard streams on the null device in a
    // new process group and returns at once; the child is reaped by a
    // detached thread.
    std::function<Status(const LaunchCommand&)> start_detached;
};

// The real implementations.
Result<int> run_quiet_and_wait(const LaunchCommand& cmd);
Status start_detached_quiet(const LaunchCommand& cmd);

// The seam in use (the real implementations unless replaced).
LaunchProcessSeam launch_process_seam();
// Replaces the seam; a member left empty keeps the real implementation.
void set_launch_process_seam_for_testing(LaunchProcessSeam seam);

}  // namespace vorda
