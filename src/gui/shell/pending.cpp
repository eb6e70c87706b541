/*
 * Collects work for later in the state's queue and carries it out one action at a time, mostly by
 * switching the page and starting a job. Actions name profiles by id or use the current selection,
 * so each is checked against the state at the moment it runs, and one that no longer fits is
 * skipped.
 */
#include "gui/shell/pending.hpp"

#include <chrono>

#include <fmt/format.h>

#include "gui/browse/browse_page.hpp"
#include "gui/jobs/frame_jobs.hpp"
#include "gui/jobs/mods_jobs.hpp"
#include "gui/mods/mods_page.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "lib/clock.hpp"

namespace vorda {

void queue_dropped_files(AppState& s, const std::vector<std::filesystem::path>& dropped) {
    for (const auto& path : dropped) {
        // Lower-cased first, so Mod.ZIP is taken as well.
        std::string ext = ascii_lower(path.extension().string());
        if (ext == ".zip") {
            s.pending_actions.push_back(InstallModFile{path});
        } else {
            set_error_string(s, fill_placeholder(tr("Only a mod's zip file can be dropped here: {file}"), "{file}",
                                                 path_display(path.filename())));
        }
    }
}

void apply_pending_actions(GuiApp& app) {
    AppState& s = app.state;
    std::vector<PendingAction> queue;
    // The swap empties the shared queue before the loop, so an action that queues another cannot
    // invalidate the references held here.
    queue.swap(s.pending_actions);
    for (PendingAction& action : queue) {
        begin_handler_saves(s);
        if (auto* a = std::get_if<CheckModpack>(&action)) {
            // The profile may have been removed or lost its link since the action was queued.
            const Profile* p = s.config.find_profile(a->profile_id);
            if (!p || !p->link) continue;
            start_task_pack_check_queued(app.jobs, *p, monotonic_now());
        } else if (auto* a = std::get_if<OpenPage>(&action)) {
            s.page = a->page;
        } else if (auto* a = std::get_if<PublishProfile>(&action)) {
            if (app.jobs.operation) s.busy = true;
            // The page changes only if the profile switch succeeds.
            if (switch_profile(s, a->profile_id)) s.page = Page::Publish;
        } else if (auto* a = std::get_if<BrowseMod>(&action)) {
            if (!s.selected_profile()) continue;
            s.page = Page::ModBrowser;
            open_mod_in_browser(app.pages.browse, s.selected_profile()->id, s, app.jobs, a->namespace_, a->name);
        } else if (auto* a = std::get_if<ShowMod>(&action)) {
            s.page = Page::Mods;
            app.pages.mods.pending_open = std::move(a->mod_ref);
        } else if (auto* a = std::get_if<InstallModFile>(&action)) {
            const Profile* p = s.selected_profile();
            if (!p) continue;
            s.page = Page::Mods;
            if (!check_mods_editable(s, app.jobs.operation.has_value(), *p)) continue;
            std::string title = fmt::format("{}: {}", tr("Install from file"), path_display(a->zip.filename()));
            // An install that cannot start is not queued again; the user sees the message and has
            // to repeat it.
            if (!start_op_install_file(app.jobs, title, s.ts, *p, a->zip))
                set_status(s, tr("Wait for the running operation to finish."));
        }
    }
}

}  // namespace vorda
