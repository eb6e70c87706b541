/*
 * Draws the History page anew each frame and keeps its state in step with loads that run as
 * background tasks. A frame first settles the profile and the login, then starts a page load if
 * none is there, and draws the list with its open versions. Results come back through the two
 * apply functions, which take them only if the generation still matches; a change of profile or
 * login raises it. Clicks inside the list are collected while it is drawn and acted on after the
 * loop.
 */
#include "gui/history/history_page.hpp"

#include <system_error>

#include <imgui.h>

#include "auth/credentials.hpp"
#include "gui/jobs/pack_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/status.hpp"
#include "gui/publish/login_panel.hpp"
#include "gui/update/pack_ui.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "mods/mods.hpp"

namespace vorda {

using namespace packui;

// The generation outlives the reset and goes up by one, so results of loads started before it no
// longer match. Starting again from zero could let an old result in.
void reset_history_page(HistoryPageState& page, const std::string& profile_id) {
    uint64_t generation = page.generation + 1;
    page = HistoryPageState{};
    page.profile_key = profile_id;
    page.generation = generation;
}

// Empties the list but keeps the login panel, which the full reset would wipe. value_or returns a
// copy of the id, so it stays valid while the page is overwritten.
void reset_history_list(HistoryPageState& page) {
    LoginPanelState login = std::move(page.login_panel);
    reset_history_page(page, page.profile_key.value_or(""));
    page.login_panel = std::move(login);
}

void apply_history_page_result(HistoryPageState& page, uint64_t generation, uint32_t page_number,
                               Result<HistorySlice> outcome) {
    // Drops a result from before a reset or a login change, one that no load waits for, and one
    // for another page than the last requested.
    if (generation != page.generation || !page.loading || page_number != page.requested_page) return;
    page.loading = false;
    if (!outcome.ok()) {
        // The entries and loaded_page keep their last good values; the error is drawn in place of
        // the list until the next load clears it.
        page.error = outcome.error().full();
        return;
    }
    page.entries = std::move(outcome.value().entries);
    page.loaded_page = page_number;
    page.has_more = outcome.value().has_more;
}

void apply_history_version_result(HistoryPageState& page, uint64_t generation, const std::string& sha,
                                  Result<VersionDetails> outcome) {
    // Only a version still marked as Loading takes a result. Reload clears the details without
    // raising the generation, so this check also drops answers whose entry is gone.
    if (!accepts_version_result(page.details, page.generation, generation, sha)) return;
    if (outcome.ok())
        page.details[sha] = DetailsLoaded{std::make_shared<const VersionDetails>(std::move(outcome).value())};
    else
        page.details[sha] = DetailsFailed{outcome.error().full()};
}

namespace {

constexpr ImU32 kGreen = kColorGood, kRed = kColorError, kAmber = kColorWarning;

// An unreadable or missing file gives an empty value. Two empty values compare equal, so the login
// cache holds until the file can be read.
std::optional<std::filesystem::file_time_type> file_time(const std::filesystem::path& p) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

HistoryClientSpec client_spec(const AppState& s, const RemoteConfig& remote, const std::optional<std::string>& login) {
    return HistoryClientSpec{remote, s.credentials_path, login.has_value()};
}

// Marks the load as running before the task starts, so the next frame does not start another.
// loaded_page stays as it is until the result arrives, which keeps the old list on screen
// meanwhile.
void load_page(HistoryPageState& page, const AppState& s, Jobs& jobs, const std::string& profile_id,
               const RemoteConfig& remote, const std::optional<std::string>& login, uint32_t number) {
    page.loading = true;
    page.requested_page = number;
    page.error.reset();
    start_task_history_page(jobs, profile_id, client_spec(s, remote, login), number, page.generation);
}

// What one open version needs for drawing, made for a single call: the pointers and references
// lead to locals of draw_history_page and to the page's maps. reload and rollback are outputs,
// which the section fills and the caller handles after the loop.
struct SectionInputs {
    const HistoryEntry* entry;
    bool latest, installed, shortened;
    const VersionDetailsState* details;
    bool owner;
    const std::optional<std::string>& login;
    const Jobs& jobs;
    std::optional<std::string>& reload;
    std::optional<HistoryEntry>& rollback;
};

void draw_loaded(const VersionDetails& d) {
    const Manifest& m = d.manifest;
    uint64_t size = 0;
    // The sum stops at the largest value instead of wrapping: with 10 left up to UINT64_MAX, a
    // file of 20 sets the total to UINT64_MAX.
    for (const auto& f : m.files) size = f.size > UINT64_MAX - size ? UINT64_MAX : size + f.size;
    std::string line = fill_placeholder(tr("Version: {version}   ·   {files} files, {size}"), "{version}", m.version);
    line = fill_placeholder(line, "{files}", std::to_string(m.files.size()));
    ImGui::TextUnformatted(fill_placeholder(line, "{size}", format_size(size)).c_str());
    if (m.description && !trim_unicode(*m.description).empty()) {
        ImGui::PushTextWrapPos(0.0f);
        italic(*m.description);
        ImGui::PopTextWrapPos();
    }
    // A comparison is shown even when it lists no change. Without one, only the number of mods is
    // given, or a note that there is no mod list.
    if (d.changes) {
        strong(std::string(tr("Mods")) + ": " + tr_owned(mod_changes_summary(*d.changes)));
        for (const auto& x : d.changes->added) colored(kGreen, "+ " + x.full_name());
        for (const auto& x : d.changes->removed) colored(kRed, "− " + x.full_name());
        // Each pair holds the old mod first, then the new one, so the line reads from the old
        // version to the new.
        for (const auto& [o, x] : d.changes->updated)
            ImGui::TextUnformatted(("⬆ " + x.key() + ": " + o.version + " ➡ " + x.version).c_str());
        for (const auto& x : d.changes->toggled)
            colored(kAmber, std::string(x.enabled ? tr("enabled:") : tr("disabled:")) + " " + x.full_name());
    } else if (!m.mods.empty()) {
        wrapped(fill_placeholder(tr("{n} mods (nothing to compare with – this is the first version, or the previous "
                                    "one cannot be read)."),
                                 "{n}", std::to_string(m.mods.size())));
    } else {
        weak(tr("No mod list in this version."));
    }
}

void draw_version_section(const SectionInputs& in) {
    const HistoryEntry& e = *in.entry;
    if (in.latest) colored(kGreen, tr("This is the latest version."));
    if (in.installed) colored(kGreen, tr("This is installed in this profile."));
    // The header shows only the cut title, so the whole message is repeated here.
    if (in.shortened) wrapped(e.message);
    if (!e.author.empty()) ImGui::Text("%s: %s", std::string(tr("Uploaded by")).c_str(), e.author.c_str());
    small_weak(std::string(tr("Id")) + ": " + short_commit_id(e.sha));
    hover_text(tr("The version's id on the server (git commit). Useful for a bug report."));
    // No details yet looks the same as Loading: the fetch is started after the list is drawn, so a
    // section can be drawn once before its entry exists.
    if (!in.details || std::holds_alternative<DetailsLoading>(*in.details)) {
        spinner();
        ImGui::SameLine();
        ImGui::TextUnformatted(std::string(tr("Loading the changes…")).c_str());
    } else if (const auto* f = std::get_if<DetailsFailed>(in.details)) {
        colored_wrapped(kRed, std::string(tr("Error")) + ": " + history_error_text(f->text, in.owner, in.login.has_value()));
        // Only notes the wish. Erasing the entry here would destroy the state this section is
        // still reading.
        if (ImGui::SmallButton(std::string(tr("Retry")).c_str())) in.reload = e.sha;
    } else if (const auto* l = std::get_if<DetailsLoaded>(in.details)) {
        draw_loaded(*l->details);
    }
    if (!in.latest && in.owner) {
        vspace(4);
        // A rollback needs a stored login and no other running operation; the hint below names
        // both conditions.
        bool enabled = in.login && !in.jobs.operation;
        if (button(tr("Roll back to this version"), enabled)) in.rollback = e;
        if (!enabled) hover_text(tr("Log in first (above), and wait for the running operation."));
    }
}

}  // namespace

void draw_history_page(HistoryPageState& page, AppState& s, Jobs& jobs) {
    const Profile* selected = s.selected_profile();
    if (!selected) return;
    // A copy, because link and remote below refer into it for the rest of the frame while s is
    // handed on to calls that may change it.
    const Profile profile = *selected;
    if (page.profile_key != profile.id) reset_history_page(page, profile.id);
    heading(tr("History"));
    vspace(4);
    if (!profile.link) {
        ImGui::TextUnformatted(std::string(tr("This profile is not linked to a modpack, so it has no history.")).c_str());
        return;
    }
    const Link& link = *profile.link;
    const RemoteConfig& remote = link.remote;
    const bool owner = link.role == Role::Owner;
    weak(std::string(tr("Modpack")) + ": " + trim_trailing_slashes(remote.server) + "/" + remote.owner + "/" + remote.repo);

    std::optional<std::string> login;
    const std::string server = normalize_server_address(remote.server);
    if (owner) {
        auto t = file_time(s.credentials_path);
        // The page is drawn every frame, so the stored login is read again only when the server or
        // the credentials file's time changes.
        if (!page.login_cache || page.login_cache->server != server || page.login_cache->time != t)
            page.login_cache = HistoryLoginCache{server, t, stored_login(TokenStore{s.credentials_path}, server)};
        login = page.login_cache->login;
    }
    // Another login can see another list, so everything loaded is dropped. Raising the generation
    // shuts out results still under way, and clearing loading lets the next line ask for page 1 at
    // once. The open versions stay open.
    if (login != page.list_login) {
        ++page.generation;
        page.list_login = login;
        page.loaded_page = 0;
        page.loading = false;
        page.has_more = false;
        page.entries.clear();
        page.error.reset();
        page.details.clear();
    }
    // An error blocks this automatic load; otherwise a failing server would be asked again in each
    // frame. After a failure, Retry or Reload starts the next attempt.
    if (page.loaded_page == 0 && !page.loading && !page.error) load_page(page, s, jobs, profile.id, remote, login, 1);

    if (owner) {
        vspace(4);
        frame_begin();
        wrapped(login ? tr("You can roll back to an older version: it becomes the latest again, and your friends get it "
                           "at the next update.")
                      : tr("Log in to the modpack's server to roll back to an older version:"));
        draw_login_panel(page.login_panel, s, jobs, server);
        frame_end();
    }
    vspace(6);
    if (button(tr("🔄 Reload"), !page.loading)) {
        // The details go as well, so open versions are fetched again. The current page is
        // reloaded, or page 1 when none has loaded yet.
        page.details.clear();
        load_page(page, s, jobs, profile.id, remote, login, page.loaded_page ? page.loaded_page : 1);
    }
    if (page.loading) {
        ImGui::SameLine();
        spinner();
        ImGui::SameLine();
        ImGui::TextUnformatted(std::string(tr("Loading…")).c_str());
    }

    if (page.error) {
        error_label(history_error_text(*page.error, owner, login.has_value()));
        if (button(tr("Retry"))) load_page(page, s, jobs, profile.id, remote, login, page.loaded_page ? page.loaded_page : 1);
    } else if (page.loaded_page != 0) {
        if (page.entries.empty()) {
            ImGui::TextUnformatted(std::string(tr("No uploaded version yet.")).c_str());
        } else {
            // Gathered during the loop and handled after it, because details points into
            // page.details and must stay valid while its section is drawn.
            std::optional<std::string> clicked, reload, fetch;
            std::optional<HistoryEntry> rollback;
            size_t fetch_index = 0;
            for (size_t i = 0; i < page.entries.size(); ++i) {
                const HistoryEntry& e = page.entries[i];
                auto d = page.details.find(e.sha);
                const VersionDetailsState* details = d == page.details.end() ? nullptr : &d->second;
                // The newest version is the first entry of page 1; the first entry of page 2 is
                // not the latest.
                bool latest = i == 0 && page.loaded_page == 1;
                bool installed = history_entry_installed(e, link.installed_version, details);
                HistoryTitle title = history_title(e.message);
                std::string header = format_local_datetime(e.date) + "   " + title.title;
                bool open = page.open_versions.count(e.sha) > 0;
                // The commit id keeps versions with equal titles apart. With "###section" the
                // header's own id does not depend on the visible text.
                ImGui::PushID(("history" + e.sha).c_str());
                ImGui::PushFont(ui_font(FontRole::Strong));
                if (latest) ImGui::PushStyleColor(ImGuiCol_Text, kGreen);
                // open_versions decides what is open, not ImGui's own memory, so a toggle lasts
                // only if it is written back there after the loop.
                ImGui::SetNextItemOpen(open, ImGuiCond_Always);
                bool shown_open = ImGui::CollapsingHeader((header + "###section").c_str());
                if (ImGui::IsItemToggledOpen()) clicked = e.sha;
                if (latest) ImGui::PopStyleColor();
                ImGui::PopFont();
                // In the frame of a click the two values differ, and the content is left out until
                // the stored state has followed.
                if (shown_open && open) {
                    ImGui::Indent(pt(12));
                    draw_version_section(SectionInputs{&e, latest, installed, title.shortened, details, owner, login,
                                                       jobs, reload, rollback});
                    ImGui::Unindent(pt(12));
                }
                ImGui::PopID();
                // At most one fetch starts per frame, for the first open version without details;
                // others are left to later frames.
                if (open && !details && !fetch) {
                    fetch = e.sha;
                    fetch_index = i;
                }
            }
            // Both changes show in the next frame: ask for it, the window may sleep otherwise.
            if (clicked) {
                if (page.open_versions.count(*clicked)) page.open_versions.erase(*clicked);
                else page.open_versions.insert(*clicked);
                request_another_frame();
            }
            if (reload) {
                // With the failed entry gone, the next frame finds an open version without details
                // and fetches it again.
                page.details.erase(*reload);
                request_another_frame();
            }
            if (fetch) {
                // The Loading mark must be in place before a result arrives: without it the result
                // would be refused, and the next frame would start the same fetch again.
                page.details[*fetch] = DetailsLoading{};
                start_task_history_version(jobs, profile.id, client_spec(s, remote, login), page.entries, fetch_index,
                                           page.loaded_page, page.has_more, *fetch, page.generation);
            }
            if (rollback) {
                // A copy of the entry, so the dialog keeps its version even if the list is
                // replaced while it is open.
                page.pending_rollback = *rollback;
                page.confirm_open = true;
            }
            vspace(8);
            if (button(tr("◀ Previous"), !page.loading && page.loaded_page > 1))
                load_page(page, s, jobs, profile.id, remote, login, page.loaded_page - 1);
            ImGui::SameLine();
            ImGui::TextUnformatted(fill_placeholder(tr("Page {n}"), "{n}", std::to_string(page.loaded_page)).c_str());
            ImGui::SameLine();
            if (button(tr("Next ▶"), !page.loading && page.has_more))
                load_page(page, s, jobs, profile.id, remote, login, page.loaded_page + 1);
            if (page.pending_rollback) {
                const HistoryEntry& p = *page.pending_rollback;
                std::string first = p.message.substr(0, p.message.find('\n'));
                std::string text = fill_placeholder(
                    tr("Version “{message}” ({date}) becomes the latest again. The current version stays in the "
                       "history, and your friends get it at the next update."),
                    "{message}", first);
                text = fill_placeholder(text, "{date}", format_local_datetime(p.date));
                if (confirm_dialog("history-rollback", page.confirm_open, tr("Rollback"), text, tr("Rollback"))) {
                    // A false return means the rollback did not start, and the status line asks
                    // the user to wait.
                    if (!start_op_rollback(jobs, p.sha, s.credentials_path, remote, profile.id))
                        s.status = std::string(tr("Wait for the running operation to finish."));
                }
            }
        }
    }
    // Comes after the dialog, which still reads the pending entry. Once confirm_open is false, the
    // copy is dropped and the dialog is no longer drawn.
    if (!page.confirm_open) page.pending_rollback.reset();
}

}  // namespace vorda
