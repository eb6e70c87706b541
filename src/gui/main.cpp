// vorda, the desktop program.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "config/startup.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/shell/open_request.hpp"
#include "gui/shell/window.hpp"
#include "lib/applog.hpp"
#include "lib/translations.hpp"

namespace {

// How long a closed window waits for cancelled background jobs to end.
constexpr std::chrono::seconds kJobsAtExit{3};
// How long a second start waits for the running window to take its request.
constexpr std::chrono::seconds kHandoffWait{5};

}  // namespace

int main(int argc, char** argv) {
    // The version is answered without a window, a migration or a log line.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", vorda::kLibraryNameVersion);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc > 2) {
        std::fprintf(stderr, "Usage: vorda [link or profile file]\n");
        return 2;
    }
    vorda::register_translation_table(vorda::builtin_translation_table());
    vorda::GuiStart start;
    if (argc == 2) {
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        auto request = vorda::normalize_open_argument(argv[1], cwd);
        if (!request.ok() && argv[1][0] == '-') {
            std::fprintf(stderr, "vorda: %s\nUsage: vorda [link or profile file]\n", request.error().full().c_str());
            return 2;
        }
        // A request that is refused is still shown by the window, which says why.
        if (!request.ok()) std::fprintf(stderr, "vorda: %s\n", request.error().full().c_str());
        start.request = request.ok() ? std::move(request).value() : std::string(argv[1]);
    }
    // The MCP autostart runs as a background job of the window (create_app).
    vorda::run_program_startup(vorda::McpAutostartBy::Caller);

    // One window takes the requests of later starts: the one holding window.lock.
    vorda::HandoffPaths handoff = vorda::handoff_paths();
    auto lock = vorda::try_hold_window_lock(handoff.lock);
    std::optional<vorda::UniqueFd> window_lock;
    if (!lock.ok()) vorda::log_line("No single window: " + lock.error().full());
    else window_lock = std::move(lock).value();
    if (window_lock) {
        start.request_folder = handoff.folder;
    } else if (lock.ok() && start.request) {
        auto file = vorda::write_open_request(handoff.folder, *start.request);
        if (!file.ok()) {
            vorda::log_line("The request could not be handed to the running window: " + file.error().full());
        } else if (vorda::wait_for_request_taken(*file, kHandoffWait)) {
            vorda::log_line("The request was handed to the running window");
            return 0;
        } else {
            vorda::log_line("The running window did not take the request: this start opens its own");
        }
    }
    vorda::Status done = vorda::run_gui(start);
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
