#include "gui/shell/closing.hpp"

#include <imgui.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/i18n.hpp"

namespace vorda {

namespace {

// The one file whose busy lock holds a change back.
constexpr const char* kHeldBackFile = "config.json";

std::string named(const char* text, const std::string& name) {
    return fill_placeholder(tr(text), "{name}", name);
}

bool link_equal_but_version(const std::optional<Link>& a, const std::optional<Link>& b) {
    if (!a || !b) return !a && !b;
    Link x = *a;
    x.installed_version = b->installed_version;
    return x == *b;
}

bool profile_equal_but_link(const Profile& a, const Profile& b) {
    Profile x = a;
    x.link = b.link;
    return x == b;
}

std::string language_name(const std::optional<std::string>& code) {
    if (code && *code == "hu") return "Magyar";
    return "English";
}

}  // namespace

std::vector<std::string> unsaved_config_changes(const AppConfig& base, const AppConfig& now) {
    std::vector<std::string> out;
    const Settings &b = base.settings, &n = now.settings;
    if (b.language != n.language)
        out.push_back(fill_placeholder(tr("the language ({language})"), "{language}", language_name(n.language)));
    if (b.zoom != n.zoom) out.emplace_back(tr("the zoom"));
    if (b.game_dir_override != n.game_dir_override) out.emplace_back(tr("the game folder"));
    if (b.check_on_start != n.check_on_start) out.emplace_back(tr("the check for updates at start"));
    if (b.update_repo != n.update_repo) out.emplace_back(tr("the address of the program's updates"));
    if (b.mcp_autostart != n.mcp_autostart) out.emplace_back(tr("the MCP server's start"));
    if (b.download_limit_kib != n.download_limit_kib) out.emplace_back(tr("the download limit"));
    for (const Profile& p : now.profiles) {
        const Profile* was = base.find_profile(p.id);
        if (!was) {
            out.push_back(named("the new profile “{name}”", p.name));
            continue;
        }
        if (*was == p) continue;
        const std::optional<std::string> before = was->link ? was->link->installed_version : std::nullopt;
        const std::optional<std::string> after = p.link ? p.link->installed_version : std::nullopt;
        if (p.link && was->link && before != after && after) {
            out.push_back(fill_placeholder(named("the installed version of “{name}” ({version})", p.name), "{version}",
                                           *after));
        }
        if (!link_equal_but_version(was->link, p.link) || (before != after && !(p.link && was->link && after)))
            out.push_back(named("the modpack link of “{name}”", p.name));
        if (!profile_equal_but_link(*was, p)) out.push_back(named("the settings of profile “{name}”", p.name));
    }
    for (const Profile& p : base.profiles)
        if (!now.find_profile(p.id)) out.push_back(named("the removal of profile “{name}”", p.name));
    if (base.active_profile != now.active_profile) {
        const Profile* p = now.active_profile ? now.find_profile(*now.active_profile) : nullptr;
        out.push_back(p ? named("the selected profile (“{name}”)", p->name) : std::string(tr("the selected profile")));
    }
    if (base.servers != now.servers) out.emplace_back(tr("the servers' sign-in settings"));
    if (base.legacy_write_token != now.legacy_write_token || base.legacy_write_server != now.legacy_write_server)
        out.emplace_back(tr("the removal of the old token"));
    return out;
}

bool ask_to_close(AppState& s) {
    if (s.closing == ClosingStep::Close) return true;
    if (!s.held_back_retry_at && unsaved_config_changes(s.config_base, s.config).empty()) {
        s.closing = ClosingStep::Close;
        return true;
    }
    // A change held back by a busy lock, or kept after a save that failed
    // otherwise: the close tries it once more. A lock that is free by now
    // lets the window close at once; a failure keeps the dialog, saying why.
    const auto now = monotonic_now();
    s.held_back_retry_at = now;
    retry_held_back_save(s, now);
    if (s.closing == ClosingStep::Open) s.closing = ClosingStep::SavingFirst;
    follow_closing(s);
    return s.closing == ClosingStep::Close;
}

void follow_closing(AppState& s) {
    if (s.closing != ClosingStep::SavingFirst && s.closing != ClosingStep::ConfirmLoss) return;
    if (s.held_back_retry_at) return;
    // Saved: nothing is lost by closing. A save that failed otherwise keeps
    // the dialog, which then says why.
    if (unsaved_config_changes(s.config_base, s.config).empty()) s.closing = ClosingStep::Close;
}

bool closing_done(const AppState& s) { return s.closing == ClosingStep::Close; }

void draw_closing_dialog(AppState& s) {
    if (s.closing != ClosingStep::SavingFirst && s.closing != ClosingStep::ConfirmLoss) return;
    const char* popup = "##closing";
    if (!ImGui::IsPopupOpen(popup)) ImGui::OpenPopup(popup);
    const float width = 440.0f * ui_scale();
    ImGui::SetNextWindowSize(ImVec2(width + ImGui::GetStyle().WindowPadding.x * 2, 0));
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(popup, nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings))
        return;
    modal_settling();
    const std::string items = fmt::format("{}", fmt::join(unsaved_config_changes(s.config_base, s.config), "; "));
    const bool saving = s.closing == ClosingStep::SavingFirst;
    ImGui::PushFont(ui_font(FontRole::Large));
    text_view(saving ? tr("Saving before closing") : tr("Quit without saving?"));
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 6.0f * ui_scale()));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    if (saving) {
        if (s.held_back_retry_at) {
            text_view(fill_placeholder(tr("{file} is busy: another vorda program is changing it. The window closes as "
                                          "soon as the change is saved."),
                                       "{file}", kHeldBackFile));
        } else if (s.error) {
            text_view(*s.error);
        }
        text_view(fill_placeholder(tr("Not saved yet: {changes}."), "{changes}", items));
    } else {
        text_view(fill_placeholder(tr("If you quit now, this is not saved: {changes}."), "{changes}", items));
    }
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 10.0f * ui_scale()));
    if (saving) {
        if (ImGui::Button(std::string(tr("Quit without saving")).c_str())) s.closing = ClosingStep::ConfirmLoss;
        ImGui::SameLine();
        if (ImGui::Button(std::string(tr("Keep the window open")).c_str())) s.closing = ClosingStep::Open;
    } else {
        if (ImGui::Button(std::string(tr("Quit")).c_str())) s.closing = ClosingStep::Close;
        ImGui::SameLine();
        if (ImGui::Button(std::string(tr("Keep waiting")).c_str())) s.closing = ClosingStep::SavingFirst;
    }
    if (s.closing == ClosingStep::Open) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

std::string report_unsaved_at_exit(const AppState& s) {
    std::vector<std::string> items = unsaved_config_changes(s.config_base, s.config);
    if (items.empty()) return {};
    log_line(fmt::format("The settings change was not saved to {} at exit: {}", kHeldBackFile, fmt::join(items, "; ")));
    return fill_placeholder(fill_placeholder(tr("Not saved to {file}: {changes}."), "{file}", kHeldBackFile),
                            "{changes}", fmt::format("{}", fmt::join(items, "; ")));
}

}  // namespace vorda
