#include "gui/shell/pending.hpp"

#include <chrono>

#include "gui/browse/browse_page.hpp"
#include "gui/jobs/frame_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "lib/clock.hpp"

namespace vorda {

void apply_pending_actions(GuiApp& app) {
    AppState& s = app.state;
    std::vector<PendingAction> queue;
    queue.swap(s.pending_actions);
    for (PendingAction& action : queue) {
        begin_handler_saves(s);
        if (auto* a = std::get_if<CheckModpack>(&action)) {
            const Profile* p = s.config.find_profile(a->profile_id);
            if (!p || !p->link) continue;
            start_task_pack_check_queued(app.jobs, *p, monotonic_now());
        } else if (auto* a = std::get_if<OpenPage>(&action)) {
            s.page = a->page;
        } else if (auto* a = std::get_if<PublishProfile>(&action)) {
            if (app.jobs.operation) s.busy = true;
            if (switch_profile(s, a->profile_id)) s.page = Page::Publish;
        } else if (auto* a = std::get_if<BrowseMod>(&action)) {
            if (!s.selected_profile()) continue;
            s.page = Page::ModBrowser;
            open_mod_in_browser(app.pages.browse, s.selected_profile()->id, s, app.jobs, a->namespace_, a->name);
        } else if (auto* a = std::get_if<ShowMod>(&action)) {
            s.page = Page::Mods;
            app.pages.mods.pending_open = std::move(a->mod_ref);
        }
    }
}

}  // namespace vorda
