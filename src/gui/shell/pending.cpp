#include "gui/shell/pending.hpp"

#include <chrono>

#include <fmt/format.h>

#include "gui/browse/browse_page.hpp"
#include "gui/profiles/profile_code_logic.hpp"
#include "gui/shell/open_request.hpp"
#include "lib/applog.hpp"
#include "gui/jobs/frame_jobs.hpp"
#include "gui/jobs/mods_jobs.hpp"
#include "gui/mods/mods_page.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "lib/clock.hpp"
#include "lib/i18n.hpp"

namespace vorda {

void queue_dropped_files(AppState& s, const std::vector<std::filesystem::path>& dropped) {
    for (const auto& path : dropped) {
        std::string ext = ascii_lower(path.extension().string());
        if (ext == ".zip") {
            s.pending_actions.push_back(InstallModFile{path});
        } else {
            set_error_string(s, fill_placeholder(tr("Only a mod's zip file can be dropped here: {file}"), "{file}",
                                                 path_display(path.filename())));
        }
    }
}

bool may_install_into(const Profile& p) {
    return !(p.link && p.link->role == Role::Subscriber) && !p.kind.is_gale();
}

void accept_open_request(AppState& s, std::string_view request) {
    Result<OpenRequest> read = read_open_request(request);
    if (!read.ok()) {
        log_line("Open request refused: " + read.error().full());
        std::string text;
        for (const Error* e = &read.error(); e; e = e->cause()) text += (text.empty() ? "" : ": ") + tr_owned(e->message());
        set_error_string(s, std::move(text));
        return;
    }
    if (auto* ref = std::get_if<ModRef>(&*read)) s.pending_actions.push_back(InstallFromLink{*ref});
    else s.pending_actions.push_back(ImportProfileFile{std::get<std::filesystem::path>(*read)});
}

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
        } else if (auto* a = std::get_if<InstallFromLink>(&action)) {
            const Profile* p = s.selected_profile();
            if (!p) {
                s.link_waiting_for_profile = a->mod_ref;
                continue;
            }
            s.link_waiting_for_profile.reset();
            s.page = Page::ModBrowser;
            // The page refuses a subscribed or Gale profile in its usual words.
            if (!may_install_into(*p)) continue;
            BrowsePageState& browse = app.pages.browse;
            open_mod_in_browser(browse, p->id, s, app.jobs, a->mod_ref.namespace_, a->mod_ref.name);
            browse.chosen_version = a->mod_ref.version;
        } else if (auto* a = std::get_if<ImportProfileFile>(&action)) {
            s.page = Page::Profiles;
            offer_profile_file(std::move(a->file));
        } else if (auto* a = std::get_if<ShowMod>(&action)) {
            s.page = Page::Mods;
            app.pages.mods.pending_open = std::move(a->mod_ref);
        } else if (auto* a = std::get_if<InstallModFile>(&action)) {
            const Profile* p = s.selected_profile();
            if (!p) continue;
            s.page = Page::Mods;
            if (!check_mods_editable(s, app.jobs.operation.has_value(), *p)) continue;
            std::string title = fmt::format("{}: {}", tr("Install from file"), path_display(a->zip.filename()));
            if (!start_op_install_file(app.jobs, title, s.ts, *p, a->zip))
                set_status(s, tr("Wait for the running operation to finish."));
        }
    }
}

}  // namespace vorda
