// vorda, the desktop program.
#include <cstdio>
#include <unistd.h>

#include "gui/jobs/jobs.hpp"
#include "gui/mod/window.hpp"
#include "lib/migrate.hpp"
#include "lib/translations.hpp"

int main() {
    vorda::register_translation_table(vorda::builtin_translation_table());
    vorda::run_startup_migration();
    vorda::Status done = vorda::run_gui();
    if (!done) {
        std::fprintf(stderr, "Error: %s\n", done.error().full().c_str());
        return 1;
    }
    // Background jobs still running would meet the program's static objects
    // being destroyed: leave without running those destructors then.
    if (vorda::live_job_threads() > 0) {
        std::fflush(nullptr);
        _exit(0);
    }
    return 0;
}
