// vorda, the desktop program.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "config/startup.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/shell/window.hpp"
#include "lib/applog.hpp"
#include "lib/translations.hpp"

namespace {

// How long a closed window waits for cancelled background jobs to end.
constexpr std::chrono::seconds kJobsAtExit{3};

}  // namespace

int main(int argc, char** argv) {
    // The version is answered without a window, a migration or a log line.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", vorda::kLibraryNameVersion);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    vorda::register_translation_table(vorda::builtin_translation_table());
    // The MCP autostart runs as a background job of the window (create_app).
    vorda::run_program_startup(vorda::McpAutostartBy::Caller);
    vorda::Status done = vorda::run_gui();
    int status = 0;
    if (!done) {
        std::fprintf(stderr, "Error: %s\n", done.error().full().c_str());
        status = 1;
    }
    // A job still running would meet the program's static objects being
    // destroyed: the window asked them to stop; past the wait, leave without
    // running those destructors.
    if (!vorda::wait_for_job_threads(kJobsAtExit)) {
        vorda::log_line(fmt::format("Leaving with {} background job(s) still running", vorda::live_job_threads()));
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}
