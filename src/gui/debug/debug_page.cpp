/*
 * Draws the Debug page anew each frame from DebugPageState and starts the background work its
 * buttons ask for. draw_debug_page first settles the state of the system reading and starts
 * another when the old one is stale, then draws the system info, logs, log tail, actions,
 * integrity report and session log in that order. Results come back through the page state: the
 * drawing functions show what is there and start tasks or operations through Jobs. Confirmations
 * and path prompts stay in the page state too, because an answer can arrive frames after the
 * click.
 */
#include "gui/debug/debug_page.hpp"

#include <imgui.h>

#include <chrono>

#include <fmt/format.h>

#include "gui/debug/debug_info.hpp"
#include "gui/debug/debug_state.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/path_prompt.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace vorda {

namespace {

// tr gives a view; this makes the owned string needed for joining with + and for c_str().
std::string trs(std::string_view s) { return std::string(tr(s)); }
void gap(float points) { ImGui::Dummy(ImVec2(0, pt(points))); }
void weak(std::string_view t) { colored_text(ImGui::GetColorU32(ImGuiCol_TextDisabled), t); }

// Returns true when a Retry button was clicked. The page state is const here, so the caller starts
// the new reading.
bool draw_system_info(const Profile& p, const AppState& s, const DebugPageState& page) {
    bool retry = false;
    text_view(tr("Profile folder:"));
    ImGui::SameLine();
    copyable_text(path_display(p.path));
    text_view(tr("Game folder:"));
    ImGui::SameLine();
    // Three cases: the folder is known, the search has neither a folder nor an error yet, or it
    // ended with an error whose text is shown.
    if (s.game_dir)
        copyable_text(path_display(*s.game_dir));
    else if (!s.game_dir_error)
        text_view(tr("searching…"));
    else
        colored_text(kColorWarning, *s.game_dir_error);
    if (p.link && p.link->installed_version)
        text_view(fmt::format("{} {}", tr("Installed version:"), *p.link->installed_version));
    if (page.info) {
        const DebugSystemInfo& info = *page.info;
        // "?" covers Unknown, which a reading made without a game folder reports.
        std::string proton = info.proton == ProtonUse::Yes ? trs("Yes") : info.proton == ProtonUse::No ? trs("No") : "?";
        text_view(fmt::format("{}: {}", tr("Proton"), proton));
        text_view(doorstop_line(info));
        for (const auto& issue : info.preflight) {
            ImGui::PushTextWrapPos(0);
            colored_text(issue.severe ? kColorError : kColorWarning, fmt::format("⚠ {}", issue.text));
            ImGui::PopTextWrapPos();
        }
        if (info.preflight.empty() && s.game_dir) colored_text(kColorGood, tr("Pre-launch check: no warnings."));
    }
    // A failure takes precedence over the loading notice. Any earlier reading stays drawn above
    // it, so old values and the failure message can appear together.
    if (page.info_failed) {
        colored_text(kColorError, tr("Reading the system info failed (details in the session log)."));
        ImGui::SameLine();
        if (ImGui::Button((trs("Retry") + "##info-failed").c_str())) retry = true;
    } else if (page.info_loading) {
        // A repeat reading is silent at first: with earlier info on screen nothing shows until
        // more than 15 seconds have passed, so the routine refresh does not make the page flicker.
        // The first reading shows the spinner at once, and past 15 seconds both get the warning
        // and a Retry button.
        bool slow = page.info_started && more_than_seconds(Clock::now() - *page.info_started, 15);
        if (!page.info || slow) {
            spinner();
            ImGui::SameLine();
            if (!slow) {
                text_view(tr("Reading Proton, Doorstop and the pre-launch check…"));
            } else {
                colored_text(kColorWarning, tr("Reading takes a long time (a sleeping external disk or an unreachable drive?)."));
                ImGui::SameLine();
                if (ImGui::Button((trs("Retry") + "##info-slow").c_str())) retry = true;
            }
        }
    }
    return retry;
}

void draw_logs(DebugPageState& page, AppState& s, Jobs& jobs, const Profile& p) {
    // Returning here also skips the save prompt at the end, so a waiting prompt is not drawn until
    // there is a reading.
    if (!page.info) {
        spinner();
        ImGui::SameLine();
        text_view(tr("Looking for log files…"));
        return;
    }
    bool first = true;
    for (const auto& log : page.info->log_files) {
        if (!first) {
            gap(3);
            ImGui::Separator();
            gap(3);
        }
        first = false;
        // The buttons have the same labels for every log, so the path goes on the ID stack to tell
        // them apart. The matching PopID must be reached on every way through the loop body.
        ImGui::PushID(path_display(log.path).c_str());
        ImGui::PushFont(ui_font(FontRole::Strong));
        text_view(log.label);
        ImGui::PopFont();
        ImGui::SameLine();
        weak(log.exists ? format_size(log.size) : trs("not yet"));
        copyable_text(path_display(log.path));
        if (plain_button(tr("Open"), log.exists)) {
            auto r = open_with_desktop(log.path);
            if (!r.ok()) set_error_string(s, r.error().full());
        }
        ImGui::SameLine();
        if (plain_button(tr("Save as…"), log.exists)) {
            ChooserRequest req;
            req.title = trs("Save as…");
            req.save = true;
            // A file name is raw bytes on Linux, so it is converted to displayable text for the
            // suggestion; an empty result falls back to "log.txt".
            std::string name = lossy_utf8_text(log.path.filename().native());
            req.current_name = name.empty() ? "log.txt" : name;
            // Remembered before asking, because the answer may come in a later frame from the
            // prompt below the loop, where `log` no longer exists.
            page.save_source = log.path;
            if (auto target = ask_path(s, req, page.save_prompt)) {
                // With an error_code the copy reports a failure instead of throwing, so a full
                // disk or a refused folder becomes a status message.
                std::error_code ec;
                fs::copy_file(log.path, *target, fs::copy_options::overwrite_existing, ec);
                if (ec)
                    set_error_string(s, fmt::format("{}: {} ({})", tr("Cannot save to"), path_display(*target), ec.message()));
                else
                    set_status_string(s, fmt::format("{} {}", tr("Saved:"), path_display(*target)));
            }
        }
        ImGui::SameLine();
        if (plain_button(tr("Last 200 lines"), log.exists)) start_task_debug_log_tail(jobs, p.id, log.path, log.label);
        ImGui::PopID();
    }
    // One prompt serves all the logs, so it stands outside the loop and its PushID, and copies
    // from save_source rather than from a row.
    if (auto target = path_prompt_field("debug-save-as", page.save_prompt)) {
        std::error_code ec;
        fs::copy_file(page.save_source, *target, fs::copy_options::overwrite_existing, ec);
        if (ec)
            set_error_string(s, fmt::format("{}: {} ({})", tr("Cannot save to"), path_display(*target), ec.message()));
        else
            set_status_string(s, fmt::format("{} {}", tr("Saved:"), path_display(*target)));
    }
}

void draw_tail(DebugPageState& page) {
    if (!page.log_tail) return;
    gap(4);
    ImGui::PushFont(ui_font(FontRole::Strong));
    text_view(fill_placeholder(tr("{label} – last 200 lines"), "{label}", page.log_tail->label));
    ImGui::PopFont();
    ImGui::SameLine();
    if (ImGui::Button("✖##tail-close")) {
        // The rest of the function reads log_tail, so it must return right after the reset.
        page.log_tail.reset();
        return;
    }
    if (page.log_tail->error) {
        error_label(*page.log_tail->error);
        return;
    }
    // EndChild has to follow whether or not the child is visible, so nothing between the two may
    // return.
    begin_child("debug-tail", ImVec2(0, pt(300)), true);
    if (page.log_tail->lines.empty()) text_view(tr("(empty)"));
    for (const auto& line : page.log_tail->lines) text_view(line);
    ImGui::EndChild();
}

void draw_verify_list(std::string_view label, const std::vector<std::string>& list, ImU32 color) {
    if (list.empty()) return;
    std::string tl = trs(label);
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    // ImGui takes the ID from the part starting at ###, so a changed count, say "Missing (3)"
    // becoming "Missing (2)", does not close an opened list.
    bool open = ImGui::CollapsingHeader(fmt::format("{} ({})###verify{}", tl, list.size(), tl).c_str());
    ImGui::PopStyleColor();
    if (!open) return;
    CappedList cap = cap_verify_list(list.size());
    // The box is as tall as its lines, with the closing label counted as one, up to pt(180). Three
    // paths give three lines plus pt(8); a capped list has 501 lines and scrolls.
    float h = std::min(pt(180), ImGui::GetTextLineHeightWithSpacing() * (cap.shown + (cap.more ? 1 : 0)) + pt(8));
    begin_child(tl.c_str(), ImVec2(0, h), false);
    for (size_t i = 0; i < cap.shown; ++i) text_view(list[i]);
    if (cap.more) text_view(*cap.more);
    ImGui::EndChild();
}

void draw_report(DebugPageState& page, bool linked, bool busy, bool writable) {
    if (!page.verify) return;
    const VerifyReport& r = *page.verify;
    // Files under `kept` do not count as a difference: a report with nothing but those still says
    // every file is fine.
    bool differs = !r.missing.empty() || !r.modified.empty() || !r.extra.empty();
    // Only a report made against a version other than the installed one is
    // explained by a newer version: a file to download alone (a damaged
    // file, a deleted one) is a local change, whatever the update badge says.
    bool newer_explained = differs && r.outdated;
    gap(10);
    ImGui::BeginGroup();
    colored_text(!differs || newer_explained ? kColorGood : kColorWarning, verify_summary_text(r));
    ImGui::SameLine();
    if (ImGui::Button("✖##report-close")) {
        // The group must be closed before leaving early. `r` refers into page.verify, so nothing
        // may read it after the reset.
        ImGui::EndGroup();
        page.verify.reset();
        return;
    }
    if (newer_explained) {
        ImGui::PushFont(ui_font(FontRole::Strong));
        text_view(tr("There is a newer modpack version – the differences come from that. Update!"));
        ImGui::PopFont();
    }
    if (differs && !newer_explained && linked) {
        ImGui::PushTextWrapPos(0);
        text_view(tr("These are local changes to the installed modpack version – Repair puts the files back as the "
                     "modpack has them."));
        ImGui::PopTextWrapPos();
    }
    weak(fmt::format("{}: {}", tr("Compared against"), r.reference));
    if (!differs) colored_text(kColorGood, tr("✔ Every file is fine."));
    ImU32 normal = ImGui::GetColorU32(ImGuiCol_Text);
    draw_verify_list("Missing", r.missing, newer_explained ? normal : kColorError);
    draw_verify_list("Modified", r.modified, newer_explained ? normal : kColorWarning);
    draw_verify_list("Unneeded (deleted on update)", r.extra, newer_explained ? normal : kColorWarning);
    draw_verify_list("Own, kept", r.kept, kColorGood);
    if (differs && linked) {
        gap(4);
        // Only sets the flag. The dialog belongs to draw_actions, which has already run in this
        // frame, so it opens in the next one.
        if (plain_button(tr("Repair"), !busy && writable)) page.confirm_repair = true;
        // The tip explains a disabled button too. A read-only profile is named before a running
        // operation, since waiting would not help there.
        if (!busy && writable)
            hover_tip(tr("Normal update: downloads the missing and modified files, deletes the unneeded ones."));
        else
            hover_tip(writable ? tr("Wait for the running operation.") : tr(kReadOnlyProfileMessage));
    }
    ImGui::EndGroup();
}

// Draws the action buttons, then any open path prompt and confirmation. Export, Verify and the two
// clearing actions start directly; Reinstall and Repair replace or delete files and go through a
// confirmation first.
void draw_actions(DebugPageState& page, AppState& s, Jobs& jobs, const Profile& p, bool busy, bool linked, bool writable) {
    FlowRow row;
    if (row_button(row, tr("Verify integrity"), !busy)) (void)start_op_verify(jobs, trs("Verify integrity"), p);
    if (!busy) hover_tip(tr("Reads every file again (without the cache) and compares it with the modpack or the previous verification."));
    if (row_button(row, tr("Reinstall"), !busy && linked && writable)) page.confirm_reinstall = true;
    // The reasons for a disabled button are tried in the order unlinked, read-only, busy, so the
    // one shown is the one that waiting cannot cure.
    if (!busy && linked && writable)
        hover_tip(tr("Downloads every file again from the modpack and replaces them."));
    else if (!linked)
        hover_tip(tr("Only works for a profile linked to a modpack."));
    else
        hover_tip(writable ? tr("Wait for the running operation.") : tr(kReadOnlyProfileMessage));
    if (row_button(row, tr("Clear temporary files"), !busy))
        (void)start_op_clear_temp(jobs, trs("Clear temporary files"), p);
    if (!busy) hover_tip(tr("Deletes the unfinished downloads (.vorda-tmp)."));
    if (row_button(row, tr("Clear caches"), !busy)) (void)start_op_clear_caches(jobs, trs("Clear caches"), p);
    if (!busy)
        hover_tip(writable ? tr("Clears the VORDA hash cache and the BepInEx/cache folder.")
                       : tr("Clears the VORDA hash cache (BepInEx/cache is kept, because the profile is read-only)."));
    if (row_button(row, tr("📋 Export diagnostics (.zip)"), !busy)) {
        ChooserRequest req;
        req.title = trs("Export diagnostics");
        req.save = true;
        req.current_name = fmt::format("vorda-diagnostics-{}.zip", format_local(local_now(), "%Y%m%d-%H%M%S"));
        req.filters.push_back(ChooserFilter{"zip", {"*.zip"}});
        // A path can come back at once, or later through the field below; both ways start the same
        // export.
        if (auto target = ask_path(s, req, page.export_prompt))
            (void)start_op_diagnostics(jobs, trs("Export diagnostics"), s.config, p, *target);
    }
    if (auto target = path_prompt_field("debug-export", page.export_prompt))
        (void)start_op_diagnostics(jobs, trs("Export diagnostics"), s.config, p, *target);

    std::string warnings;
    // `linked` is tested first because p.link may be dereferenced only when it holds a value.
    if (linked && p.link->role == Role::Owner)
        warnings += trs("\n\nWarning: this is your own modpack. What is not uploaded yet and gets deleted or replaced here is kept in a snapshot first (Profiles page).");
    if (p.kind.is_gale()) warnings += trs("\n\nThis is a Gale profile: Gale will not see the changes in its own list.");
    // The dialogs are drawn outside the button branches, because a click lasts one frame while the
    // dialog must be drawn in each frame until it is answered.
    if (page.confirm_reinstall) {
        std::string msg = trs("I download every file again from the modpack and replace them in the profile. Files not in "
                              "the modpack are deleted (the ones on your \"keep\" list stay). This can take a while.") +
                          warnings;
        if (confirm_dialog("debug-reinstall", page.confirm_reinstall, tr("Reinstall"), msg, tr("Reinstall")))
            (void)start_op_fetch_pack(jobs, trs("Reinstall"), p, true);
    }
    if (page.confirm_repair) {
        std::string msg = trs("I download the missing and modified files from the modpack and delete the unneeded ones "
                              "(the ones on your \"keep\" list stay).") +
                          warnings;
        if (confirm_dialog("debug-repair", page.confirm_repair, tr("Repair"), msg, tr("Repair")))
            (void)start_op_fetch_pack(jobs, trs("Repair"), p, false);
    }
}

}  // namespace

void draw_debug_page(DebugPageState& page, AppState& s, Jobs& jobs) {
    const Profile* sel = s.selected_profile();
    if (!sel) return;
    // A copy, so `p` keeps its value whatever the calls below do to the profiles in AppState.
    Profile p = *sel;
    // Comes before any use of the page state, so one profile's reading, report or open
    // confirmation is not applied to another.
    if (page.profile_id != p.id) reset_debug_page(page, p.id);
    std::optional<fs::path> game_dir = s.game_dir;
    // Still marked as loading although no task with this request's name runs: the reading ended
    // without delivering a result. The request number in the name keeps a different reading of the
    // same profile from being taken for this one.
    if (page.info_loading && !task_running(jobs, fmt::format("debug-info:{}:{}", p.id, page.info_request))) {
        page.info_loading = false;
        page.info_failed = true;
        page.info_started.reset();
    }
    // A reading is stale when it is more than 5 seconds old or was made with another game folder,
    // for example before the search found one.
    bool wanted = !page.info || more_than_seconds(Clock::now() - page.info->read_at, 5) ||
                  !same_game_dir(page.info->game_dir, game_dir);
    // After a failure the automatic reading stops, so a broken disk is not tried again in each
    // frame; an explicit refresh still goes through. Neither starts while a reading is loading.
    if ((page.refresh && !page.info_loading) || (wanted && !page.info_failed && !page.info_loading))
        start_debug_info(page, jobs, p, game_dir);
    // The reading's end wakes the window and the slow-disk notice comes at its
    // time without input. The next reading waits for a frame drawn for
    // another reason: an idle window sleeps, and so does the disk it reads.
    if (page.info_loading && page.info_started)
        request_frame_at(*page.info_started + std::chrono::seconds(15) + std::chrono::milliseconds(1));

    bool busy = jobs.operation.has_value();
    bool linked = p.link.has_value();
    // Only a Gale profile can be read-only here, and allow_write lifts that.
    bool writable = !p.kind.is_gale() || p.allow_write;

    heading_text(tr("Debug"));
    gap(6);
    ImGui::BeginGroup();
    bool retry = draw_system_info(p, s, page);
    ImGui::EndGroup();
    gap(10);
    heading_text(tr("Logs"));
    draw_logs(page, s, jobs, p);
    // Not held back by info_loading, unlike the start above: the Retry beside the slow notice is
    // offered while a reading is still running.
    if (retry) start_debug_info(page, jobs, p, game_dir);
    draw_tail(page);
    gap(10);
    heading_text(tr("Actions"));
    draw_actions(page, s, jobs, p, busy, linked, writable);
    draw_report(page, linked, busy, writable);
    gap(10);
    if (ImGui::CollapsingHeader((trs("Session log") + "###debug-session-log").c_str())) {
        begin_child("debug-session-log-lines", ImVec2(0, pt(220)), true);
        for (const auto& line : s.log) text_view(line);
        ImGui::EndChild();
    }
}

}  // namespace vorda
