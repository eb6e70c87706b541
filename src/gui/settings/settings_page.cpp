/*
 * Draws the Settings page anew in each frame and acts on the clicks and edits of that frame.
 * draw_settings_page fills the page's working copies once, then runs the section functions in
 * order; they write accepted changes to s.config.settings and call save_settings right away. Typed
 * text, the zoom being dragged and questions awaiting an answer stay in SettingsPageState between
 * frames, so an unfinished edit does not touch the configuration. Longer work such as the game
 * folder search is started through Jobs, and later frames show its result from the shared state.
 */
#include "gui/settings/settings_page.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "gui/jobs/frame_jobs.hpp"
#include "gui/jobs/profile_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/path_prompt.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/publish/login_panel.hpp"
#include "gui/settings/settings_logic.hpp"
#include "gui/settings/settings_state.hpp"
#include "lib/applog.hpp"
#include "lib/autostart.hpp"
#include "lib/error.hpp"
#include "lib/i18n.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "remote/throttle.hpp"

namespace fs = std::filesystem;

namespace vorda {

namespace {

// What the MCP autostart does, in the words of its log lines.
constexpr const char* kMcpAutostartTip =
    "At startup vorda-mcp is started in the background, unless the MCP server is already running. MCP clients start "
    "their own server, so one started this way exits at once; the log says which happened.";

// Tells Wine to try the native winhttp.dll, here the loader's file in the game folder, before its
// built-in one. Steam puts the game's own command in place of %command%.
constexpr const char* kProtonOverride = "WINEDLLOVERRIDES=\"winhttp=n,b\" %command%";

// ImGui takes zero-terminated strings, hence the copy. A c_str() taken from the result is valid
// only until the end of the full expression, so use it directly as an argument and don't store it.
std::string trs(std::string_view s) { return std::string(tr(s)); }

void section_heading(std::string_view title) {
    ImGui::PushFont(ui_font(FontRole::Strong));
    text_view(title);
    ImGui::PopFont();
    ImGui::Separator();
}

void gap(float points) { ImGui::Dummy(ImVec2(0, pt(points))); }

// Wrap position 0 means the right edge of the window's content area, so long hints break instead
// of running out of view.
void small_text(std::string_view t) {
    ImGui::PushFont(ui_font(FontRole::Small));
    ImGui::PushTextWrapPos(0);
    text_view(t);
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
}

void weak_text(std::string_view t) { colored_text(ImGui::GetColorU32(ImGuiCol_TextDisabled), t); }

// Takes a folder from the field or the chooser. A missing one only reports an error and leaves the
// setting alone, a real game folder is applied at once, and any other directory is parked in the
// page until the user confirms it.
void save_game_folder(AppState& s, Jobs& jobs, SettingsPageState& page, const fs::path& entered) {
    fs::path folder = absolute_or_given(entered);
    // The field then shows the absolute path that is checked, so a relative entry doesn't hide
    // which folder was meant.
    page.game_dir_text = path_display(folder);
    switch (check_game_dir_choice(folder)) {
        case GameDirCheck::Missing:
            set_error_string(s, fill_placeholder(tr("The folder does not exist: {path}"), "{path}", path_display(folder)));
            return;
        case GameDirCheck::GameFolder: apply_game_dir_setting(s, jobs, folder); return;
        case GameDirCheck::NotGameFolder:
            // Nothing is saved yet: draw_game_folder sees this value later in the same frame and
            // shows the question.
            page.pending_game_dir = folder;
            page.game_dir_confirm_open = true;
            return;
    }
}

void draw_updates(AppState& s, Jobs& jobs) {
    Settings& st = s.config.settings;
    bool check = st.check_on_start;
    if (ImGui::Checkbox(trs("Check for updates at start").c_str(), &check)) {
        st.check_on_start = check;
        save_settings(s);
    }
    small_text(tr("It only checks; it downloads only when you press the button on the Update screen."));
    gap(10);
    bool mcp = st.mcp_autostart;
    bool changed = ImGui::Checkbox(trs("Start the MCP server at startup (for AI agents)").c_str(), &mcp);
    hover_tip(tr(kMcpAutostartTip));
    if (changed) {
        st.mcp_autostart = mcp;
        save_settings(s);
        // Switching it on takes effect now as well as at the next start; switching it off only
        // stores the choice.
        if (mcp) start_mcp_autostart(jobs);
    }
}

void draw_game_folder(SettingsPageState& page, AppState& s, Jobs& jobs) {
    // With neither a folder nor an error the search is still running. apply_game_dir_setting
    // clears both, which brings the spinner back until the new search reports.
    if (s.game_dir) {
        text_view(tr("Found:"));
        ImGui::SameLine();
        copyable_text(path_display(*s.game_dir));
    } else if (s.game_dir_error) {
        ImGui::PushTextWrapPos(0);
        colored_text(kColorWarning, *s.game_dir_error);
        ImGui::PopTextWrapPos();
    } else {
        spinner();
        ImGui::SameLine();
        text_view(tr("Searching…"));
    }
    gap(4);
    ImGui::PushTextWrapPos(0);
    text_view(tr("If it can't find it on its own, set it by hand (the folder that contains Lethal Company.exe):"));
    ImGui::PopTextWrapPos();
    text_field("##settings-game-dir", page.game_dir_text, std::min(ImGui::GetContentRegionAvail().x, pt(560)),
               trs("automatic").c_str());

    // The buttons only note what was asked for, and the work is done once after the whole row is
    // drawn. The field, the chooser and both buttons thus share one path for saving.
    enum class Action { None, Automatic, Save };
    Action action = Action::None;
    fs::path to_save;
    ChooserRequest req;
    req.title = trs("The Lethal Company folder");
    req.directory = true;
    if (auto chosen = path_prompt(s, "settings-game-browse", tr("📁 Browse…"), req, page.game_dir_prompt)) {
        // A chosen folder is saved straight away, without a press of "Save".
        page.game_dir_text = path_display(*chosen);
        action = Action::Save;
        to_save = *chosen;
    }
    ImGui::SameLine();
    // Two "Save" buttons share the page: each gets an id of its own.
    if (ImGui::Button((trs("Save") + "##settings-game-dir-save").c_str())) {
        std::string t(trim_unicode(page.game_dir_text));
        // Saving a blank field means the same as "Automatic", so no empty path is stored as an
        // override.
        if (t.empty()) {
            action = Action::Automatic;
        } else {
            action = Action::Save;
            to_save = t;
        }
    }
    ImGui::SameLine();
    // Without an override the search is automatic already, so there is nothing to reset.
    ImGui::BeginDisabled(!s.config.settings.game_dir_override.has_value());
    if (ImGui::Button(trs("Automatic").c_str())) {
        page.game_dir_text.clear();
        action = Action::Automatic;
    }
    ImGui::EndDisabled();

    if (action == Action::Automatic) apply_game_dir_setting(s, jobs, std::nullopt);
    if (action == Action::Save) save_game_folder(s, jobs, page, to_save);

    // Stays set for as long as the question is open, since the dialog has to be drawn again in
    // each frame.
    if (page.pending_game_dir) {
        std::string msg(tr("There is no {} in this folder:\n{}\n\nLaunch copies the BepInEx loader files (winhttp.dll, "
                           "doorstop_config.ini) into it, so it can only be the game's own folder. Save it anyway?"));
        // The text has two "{}" in a fixed order, file name first and folder second, and a
        // translation must keep that order. The folder goes in last, so braces within its path are
        // not mistaken for a placeholder.
        size_t at = msg.find("{}");
        if (at != std::string::npos) msg.replace(at, 2, "Lethal Company.exe");
        at = msg.find("{}");
        if (at != std::string::npos) msg.replace(at, 2, path_display(*page.pending_game_dir));
        if (confirm_dialog("settings-game-dir", page.game_dir_confirm_open, tr("This is not the game folder?"), msg,
                           tr("Save anyway")))
            apply_game_dir_setting(s, jobs, *page.pending_game_dir);
        // Runs after the folder has been applied, and also clears it when the question was
        // declined, so that it isn't asked again.
        if (!page.game_dir_confirm_open) page.pending_game_dir.reset();
    }
}

// The slider works on page.zoom, and the stored zoom follows only when the edit ends. This avoids
// writing the settings in every frame of a drag.
void draw_appearance(SettingsPageState& page, AppState& s) {
    Settings& st = s.config.settings;
    ImGui::SetNextItemWidth(pt(240));
    ImGui::SliderFloat(trs("Zoom").c_str(), &page.zoom, 0.5f, 3.0f, "%.2f");
    // Refers to the item drawn last, so it has to be asked before any other widget follows the
    // slider.
    bool finished = ImGui::IsItemDeactivatedAfterEdit();
    // Whole steps of 0.05, as the slider offers them.
    page.zoom = std::round(page.zoom / 0.05f) * 0.05f;
    // Compares the rounded value: 1.23 becomes 1.25, and if 1.25 is stored already, nothing is
    // saved.
    if (commit_zoom(st.zoom, page.zoom, finished)) save_settings(s);
    ImGui::SameLine();
    if (ImGui::Button(trs("Reset").c_str())) {
        // Both copies are set here; with only the stored one changed, the slider would keep its
        // old position and the next edit would start from there.
        page.zoom = kDefaultZoom;
        st.zoom = kDefaultZoom;
        save_settings(s);
    }

    text_view(tr("Language"));
    ImGui::SameLine();
    // Taken from the language in use, not from the stored setting. The list below changes this
    // copy, and the comparison with `before` finds a new choice.
    bool hungarian = ui_language() == UiLanguage::Hungarian;
    bool before = hungarian;
    ImGui::SetNextItemWidth(pt(160));
    if (ImGui::BeginCombo("##settings-language", hungarian ? "Magyar" : "English")) {
        draw_language_items(hungarian);
        ImGui::EndCombo();
    }
    if (hungarian != before) {
        st.language = hungarian ? "hu" : "en";
        // The save's own line is told in the language just chosen.
        set_ui_language(hungarian ? UiLanguage::Hungarian : UiLanguage::English);
        save_settings(s);
    }
}

// Shows one row for each known server with its login state. The saved logins are refreshed first,
// so the rows and the error below them come from the same read.
void draw_logins(SettingsPageState& page, AppState& s, Jobs& jobs) {
    FlowRow row;
    row.item(text_width(tr("Tokens are stored in the file")));
    text_view(tr("Tokens are stored in the file"));
    row.item(text_width(path_display(s.credentials_path)));
    copyable_text(path_display(s.credentials_path));
    small_text(tr("Only the modpack owner needs to log in (on the Publish screen). Updating doesn't need it."));
    // Read when the file changes, not every frame; a damaged file is logged once per change.
    if (refresh_saved_logins(page.logins, s.credentials_path) && page.logins.error)
        push_log(s, *page.logins.error);
    auto servers = login_server_list(s.config);
    if (servers.empty()) {
        weak_text(tr("No servers yet."));
    } else {
        for (const auto& server : servers) {
            // The "Log out" buttons have the same label in each row; the server's address makes
            // their ids distinct.
            ImGui::PushID(server.c_str());
            ImGui::PushFont(ui_font(FontRole::Mono));
            text_view(server);
            ImGui::PopFont();
            ImGui::SameLine();
            if (auto user = stored_login_in(page.logins.logins, server)) {
                text_view(fill_placeholder(tr("Logged in: {user}"), "{user}", *user));
                ImGui::SameLine();
                // No logout can be requested while another operation is running.
                ImGui::BeginDisabled(jobs.operation.has_value());
                // Only remembered here. The question is drawn after the loop, outside this row's
                // id, so it doesn't depend on the row being drawn again.
                if (ImGui::Button(trs("Log out").c_str())) page.pending_logout = server;
                ImGui::EndDisabled();
            } else {
                weak_text(tr("Not logged in"));
            }
            ImGui::PopID();
        }
    }
    // After a failed read the list of logins is empty, so the rows above say "Not logged in"; this
    // line gives the real reason.
    if (page.logins.error) {
        ImGui::PushTextWrapPos(0);
        colored_text(kColorError, fill_placeholder(tr("The saved logins cannot be read: {error}; log in again"),
                                                   "{error}", *page.logins.error));
        ImGui::PopTextWrapPos();
    }
    if (page.pending_logout) {
        // Starts as true in each frame because pending_logout itself records that the question is
        // open. When the dialog sets it to false, the pending server is forgotten.
        bool open = true;
        std::string msg = fill_placeholder(tr("Log out of {server}? You will have to log in again to publish."), "{server}",
                                           *page.pending_logout);
        if (confirm_dialog("settings-logout", open, tr("Log out"), msg, tr("Log out")))
            start_logout(s, jobs, *page.pending_logout);
        if (!open) page.pending_logout.reset();
    }
}

// The stored limit doubles as the switch: 0 is off, any other value is the limit in KiB per
// second.
void draw_downloads(AppState& s) {
    Settings& st = s.config.settings;
    bool on = st.download_limit_kib != 0;
    bool changed = ImGui::Checkbox(trs("Limit the download speed").c_str(), &on);
    // Just switched on, nothing is stored yet: the field starts at 5.0.
    float mbps = download_limit_field_mbps(st.download_limit_kib);
    // Uses the checkbox's new state, so the field appears in the same frame in which the limit is
    // switched on.
    if (on) {
        ImGui::SameLine();
        ImGui::SetNextItemWidth(pt(120));
        // AlwaysClamp applies the range to typed values too; without it a Ctrl+click entry could
        // leave 0.1 to 500.
        if (ImGui::DragFloat("##settings-limit", &mbps, 0.1f, kMinDownloadLimitMbps, kMaxDownloadLimitMbps, "%.1f MB/s",
                             ImGuiSliderFlags_AlwaysClamp))
            changed = true;
    }
    // Reached by the checkbox as well as the field. Switching on with nothing stored turns the
    // initial 5.0 into 5120 KiB, and the throttle gets 5242880 bytes per second.
    if (changed) {
        if (on) {
            st.download_limit_kib = download_limit_kib_from_mbps(mbps);
            set_download_limit(download_limit_bytes_per_second(st.download_limit_kib));
        } else {
            st.download_limit_kib = 0;
            // The throttle is told as well as the setting, so that the two agree without a
            // restart.
            set_download_limit(0);
        }
        save_settings(s);
    }
    small_text(tr("An interrupted or cancelled update keeps what it already downloaded: \"⬇ Update now\" continues where "
                  "it stopped."));
}

// Edits the repository that is asked for new releases, starts the check and shows the result of
// the last one. The result is kept in page.self_update, so it stays visible over many frames.
void draw_self_update(SettingsPageState& page, AppState& s, Jobs& jobs) {
    ImGui::PushTextWrapPos(0);
    text_view(tr("Where VORDA checks for new versions of itself (not the modpack). Leave it empty for the official "
                 "releases."));
    ImGui::PopTextWrapPos();
    text_field("##settings-update-repo", page.update_repo_text, pt(340), kDefaultUpdateRepo);
    // Leaving the field by a click elsewhere also counts as deactivation after an edit; the key
    // test limits this to Enter.
    bool enter = ImGui::IsItemDeactivatedAfterEdit() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
    bool differs = update_repo_text_changed(page.update_repo_text, s.config.settings.update_repo);
    ImGui::SameLine();
    ImGui::BeginDisabled(!differs);
    bool save = ImGui::Button((trs("Save") + "##settings-update-repo-save").c_str());
    ImGui::EndDisabled();
    // Enter bypasses the disabled button, so the difference is tested here again and unchanged
    // text causes no save.
    if ((save || enter) && differs) {
        s.config.settings.update_repo = update_repo_to_store(page.update_repo_text);
        save_settings(s);
        // The last result belongs to the previous repository and would mislead next to the new
        // one.
        page.self_update = std::monostate{};
    }
    // Judges the text in the field, so the warning appears while typing, before anything is saved.
    if (is_insecure_update_repo(page.update_repo_text)) {
        ImGui::PushTextWrapPos(0);
        colored_text(kColorWarning, fmt::format("{}: {}", tr("Warning"), tr(kInsecureConnectionWarning)));
        ImGui::PopTextWrapPos();
    }
    // The name must match the one under which the check is started, or the button stays enabled
    // and no spinner shows.
    bool running = task_running(jobs, "selfupdate");
    ImGui::BeginDisabled(running);
    if (ImGui::Button(trs("🔄 Check for a new version").c_str())) parse_update_repo(jobs, s);
    ImGui::EndDisabled();
    if (running) {
        ImGui::SameLine();
        spinner();
    }
    // Picks the display by the type of the last result. Before the first check the variant holds
    // monostate, which matches no branch and draws nothing.
    std::visit(
        [&](const auto& st) {
            using T = std::decay_t<decltype(st)>;
            if constexpr (std::is_same_v<T, SelfUpdateFailed>) {
                ImGui::PushTextWrapPos(0);
                colored_text(kColorWarning, st.message);
                ImGui::PopTextWrapPos();
            } else if constexpr (std::is_same_v<T, SelfUpdateUpToDate>) {
                std::string t(tr("✔ You are on the latest version ({current}; latest release: {rel})."));
                t = fill_placeholder(t, "{current}", kProgramVersion);
                colored_text(kColorGood, fill_placeholder(t, "{rel}", st.latest));
            } else if constexpr (std::is_same_v<T, ReleaseNotice>) {
                draw_new_version_notice(st);
            } else if constexpr (std::is_same_v<T, SelfUpdateNoRelease>) {
                text_view(tr("This repo has no release yet."));
            }
        },
        page.self_update);
    small_text(tr("VORDA never replaces itself: you download the new version from the browser."));
}

void draw_about() {
    ImGui::PushFont(ui_font(FontRole::Strong));
    text_view(kProgramTitle);
    ImGui::PopFont();
    text_view(fmt::format("{}: {}", tr("Version"), kProgramVersion));
    // The names are keys for tr and are translated in the loop below; the paths are worked out
    // again in each frame.
    const std::pair<const char*, fs::path> rows[] = {
        {"Settings", config_dir() / "config.json"}, {"Profiles folder", data_dir() / "profiles"},
        {"Cache", cache_dir()},                     {"Log", cache_dir() / "vorda.log"},
        {"Gale data", gale_dir()},
    };
    for (const auto& [name, path] : rows) {
        text_view(std::string(tr(name)) + ":");
        ImGui::SameLine();
        copyable_text(path_display(path));
    }
}

}  // namespace

// Runs the autostart as a background task and brings its messages back as log lines. The task
// itself doesn't touch AppState; only the function it returns does, when it is called with the
// state.
void start_mcp_autostart(Jobs& jobs) {
    start_task(jobs, "mcp:autostart", []() -> JobResult {
        std::vector<std::string> lines;
        // The callback holds a reference to the local list, so it may be called only until this
        // call returns.
        autostart_mcp_server(true, [&lines](std::string text) { lines.push_back(std::move(text)); });
        // The list moves into the returned function, which outlives the task's locals. It is
        // mutable because it moves the lines on into the log, so a second call would have no text
        // left to give.
        return [lines = std::move(lines)](AppState& s, PageStates&) mutable {
            for (std::string& line : lines) push_log(s, std::move(line));
        };
    });
}

// Draws the two entries inside a combo or menu opened by the caller. It changes only the flag
// passed in; applying and saving the language is up to the caller.
bool draw_language_items(bool& hungarian) {
    bool changed = false;
    // Selectable also reports a click on the entry that is already chosen; the second condition
    // keeps that from counting as a change.
    if (ImGui::Selectable("English", !hungarian) && hungarian) {
        hungarian = false;
        changed = true;
    }
    if (ImGui::Selectable("Magyar", hungarian) && !hungarian) {
        hungarian = true;
        changed = true;
    }
    return changed;
}

// Draws a filled box with the version text and, below it, a button for the release's page. The box
// has to be drawn before the text to lie behind it, so the text is measured first.
void draw_new_version_notice(const ReleaseNotice& notice) {
    std::string text = notice.version;
    std::string name(trim_unicode(notice.name));
    // The title is added only when it says more than the version: "Spring" gives "1.3.0 (Spring)",
    // while a title of "1.3.0" gives just "1.3.0".
    if (!name.empty() && notice.name != notice.version) text = fmt::format("{} ({})", notice.version, name);
    std::string label = fmt::format("New VORDA version: {}", text);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float pad = pt(8);
    float width = ImGui::GetContentRegionAvail().x;
    ImVec2 start = ImGui::GetCursorScreenPos();
    // Room for the padding on both sides: a width of 400 with a padding of 8 leaves 384. Measuring
    // and drawing must use the same wrap width, or the text would not fit the box.
    float wrap = width - 2 * pad;
    ImVec2 size = ImGui::CalcTextSize(label.c_str(), nullptr, false, wrap);
    dl->AddRectFilled(start, ImVec2(start.x + width, start.y + size.y + 2 * pad), IM_COL32(25, 70, 40, 255), pt(4));
    ImGui::SetCursorScreenPos(ImVec2(start.x + pad, start.y + pad));
    // The wrap position counts from the window's left edge, not from the screen's, so it is built
    // from the window-relative cursor.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    text_view(label);
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    // Continues below the box at the original left edge, since the text alone would leave the
    // cursor inside the lower padding.
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + size.y + 2 * pad));
    ImGui::Dummy(ImVec2(width, pt(4)));
    if (ImGui::Button(std::string(tr("Open the download page")).c_str())) {
        auto opened = open_in_browser(notice.url);
        if (!opened.ok()) {
            // When no browser can be started, the address goes to the clipboard so the user can
            // paste it, and the reason goes to the log.
            ImGui::SetClipboardText(notice.url.c_str());
            log_line(fmt::format("Browser: {}", opened.error().full()));
        }
    }
    // Passed through "%s" because a percent sign in the address would otherwise be read as a
    // format.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", notice.url.c_str());
}

// Stores the override, or removes it when `choice` is empty, and starts a new search for the game
// folder. The old result is cleared before the search starts, so the page doesn't show a folder
// that belongs to the previous setting.
void apply_game_dir_setting(AppState& s, Jobs& jobs, std::optional<fs::path> choice) {
    s.config.settings.game_dir_override = choice;
    // Saved first: a failed save and this line are one line.
    save_settings(s);
    set_status(s, tr(choice ? "Game folder saved." : "Searching for the game folder automatically again."));
    s.game_dir.reset();
    s.game_dir_error.reset();
    // The choice is moved away here, so this has to stay the last use of it.
    start_task_game_dir(jobs, std::move(choice));
}

void draw_settings_page(SettingsPageState& page, AppState& s, Jobs& jobs) {
    // Done only once: copying in each frame would overwrite what the user is typing or dragging.
    if (!page.initialised) {
        page.initialised = true;
        const Settings& st = s.config.settings;
        page.game_dir_text = st.game_dir_override ? path_display(*st.game_dir_override) : std::string();
        page.zoom = st.zoom;
        page.update_repo_text = st.update_repo.value_or("");
    }
    heading_text(tr("⚙ Settings"));
    gap(8);
    section_heading(tr("Updates"));
    draw_updates(s, jobs);
    gap(10);
    section_heading(tr("Game folder"));
    draw_game_folder(page, s, jobs);
    gap(10);
    section_heading(tr("Appearance"));
    draw_appearance(page, s);
    gap(10);
    section_heading(tr("Logins"));
    draw_logins(page, s, jobs);
    gap(10);
    // Needs a known game folder, so this section is absent while a search is running and can
    // appear when it ends.
    if (proton_hint_needed(s.game_dir, s.config.profiles)) {
        section_heading("Proton");
        ImGui::PushTextWrapPos(0);
        text_view(tr("One of your profiles is the game folder itself. If you start the game from Steam, this has to go "
                     "into Steam's launch options:"));
        ImGui::PopTextWrapPos();
        ImGui::PushFont(ui_font(FontRole::Mono));
        text_view(kProtonOverride);
        ImGui::PopFont();
        ImGui::SameLine();
        if (ImGui::Button(std::string(tr("📋 Copy")).c_str())) ImGui::SetClipboardText(kProtonOverride);
        gap(10);
    }
    section_heading(tr("Downloads"));
    draw_downloads(s);
    gap(10);
    section_heading(tr("Updating VORDA"));
    draw_self_update(page, s, jobs);
    gap(10);
    section_heading(tr("About"));
    draw_about();
}

}  // namespace vorda
