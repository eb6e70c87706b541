/*
 * Shows the banner about the last game session's errors and records when the user hides it. The
 * text and the install buttons are both derived from the same CrashReport. Open and Install only
 * queue actions in pending_actions, whereas Hide writes its mark to disk before the banner goes.
 * The report lives in AppState, and the drawing holds references into it until its last statement.
 */
#include "gui/shell/crash_banner.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "lib/applog.hpp"
#include "lib/i18n.hpp"
#include "lib/state_file.hpp"

namespace vorda {

// Needs at least one suspect, as the first is read without a test. The first suspect goes into the
// main sentence and the next three at most into "Also": with five suspects, entries 1 to 3 are
// listed and the fifth is left out.
std::string crash_banner_text(const CrashReport& report) {
    std::string others;
    for (size_t i = 1; i < report.suspects.size() && i <= 3; ++i) {
        if (!others.empty()) others += ", ";
        others += fmt::format("{} ({})", report.suspects[i].first.name, report.suspects[i].second);
    }
    const auto& first = report.suspects.front();
    std::string text = others.empty()
                           ? tr_owned("Last game session: {errors} error(s); {n} of them name {mod}.")
                           : tr_owned("Last game session: {errors} error(s); {n} of them name {mod}. Also: {others}.");
    text = fill_placeholder(text, "{errors}", std::to_string(report.error_count));
    text = fill_placeholder(text, "{n}", std::to_string(first.second));
    text = fill_placeholder(text, "{mod}", first.first.name);
    if (!others.empty()) text = fill_placeholder(text, "{others}", others);
    std::string missing;
    // The same bound of three as in crash_banner_installs, so no button is offered for a
    // dependency the text leaves out.
    for (size_t i = 0; i < report.missing_dependencies.size() && i < 3; ++i) {
        if (!missing.empty()) missing += ", ";
        const MissingDependency& d = report.missing_dependencies[i];
        // A disabled provider comes first: the mod is already there, so no install is suggested.
        // Next comes a known package, worded as probable unless confirmed, and last the bare
        // dependency name.
        if (d.provider && !d.provider->enabled)
            missing += fill_placeholder(fill_placeholder(tr_owned("{dependency} (in {mod}, disabled)"), "{dependency}",
                                                         d.dependency),
                                        "{mod}", d.provider->name);
        else if (!d.package.empty())
            missing += fill_placeholder(
                fill_placeholder(d.package_confirmed ? tr_owned("{dependency} (install {package})")
                                                     : tr_owned("{dependency} (install {package}, which probably provides it)"),
                                 "{dependency}", d.dependency),
                "{package}", d.package);
        else
            missing += d.dependency;
    }
    if (!missing.empty()) text += " " + fill_placeholder(tr_owned("Missing dependencies: {list}."), "{list}", missing);
    return text;
}

// Gives fewer entries than the text has dependencies when one has a provider, when its package
// name does not parse, or when two need the same package, which then gets one button.
std::vector<ModRef> crash_banner_installs(const CrashReport& report) {
    std::vector<ModRef> out;
    for (size_t i = 0; i < report.missing_dependencies.size() && i < 3; ++i) {
        const MissingDependency& d = report.missing_dependencies[i];
        if (d.provider) continue;
        auto ref = parse_full_name(d.package);
        if (!ref) continue;
        if (std::none_of(out.begin(), out.end(), [&](const ModRef& m) { return m.key() == ref->key(); }))
            out.push_back(*ref);
    }
    return out;
}

void hide_crash_report(AppState& s) {
    if (!s.crash_report) return;
    // The mark is written first and the banner removed only if that succeeded, so a hidden report
    // is one that was recorded. The wait for the file's lock is the drawing thread's, since this
    // runs while a frame is drawn.
    Status marked = mark_crash_seen(s.crash_report->first, s.crash_report->second.log_mtime_ns, kDrawingThreadLockWait);
    const std::string busy = fill_placeholder(tr(kStateFileBusyMessage), "{file}", "crash_seen.json");
    const std::string failed = tr_owned(kCrashHideFailedMessage);
    // The failure text up to its variable reason. An earlier message can carry any reason, so it
    // is recognised by this beginning, while the busy message is compared whole.
    const std::string failed_lead = failed.substr(0, failed.find("{error}"));
    if (!marked) {
        // Nothing was recorded: the banner stays, for a Hide that will be,
        // and the line says why.
        log_line("crash report dismiss: " + marked.error().full());
        set_error_string(s, is_state_file_busy(marked.error())
                                ? busy
                                : fill_placeholder(failed, "{error}", marked.error().full()));
        return;
    }
    s.crash_report.reset();
    // An earlier Hide's line said nothing was recorded: no longer true.
    if (s.error && (*s.error == busy || s.error->starts_with(failed_lead))) s.error.reset();
}

// Needs s.crash_report to be set and to have a suspect. The height is known only after the text
// has wrapped and the buttons are placed, so the content is drawn first on the upper channel and
// the background afterwards on the lower one.
void draw_crash_banner(AppState& s) {
    const CrashReport& report = s.crash_report->second;
    const ModRef& mod = report.suspects.front().first;
    std::string text = crash_banner_text(report);

    float pad = pt(8);
    float width = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 start = ImGui::GetCursorScreenPos();
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + pad, start.y + pad));
    ImGui::BeginGroup();
    // The cursor is already indented by pad, hence twice pad here: with width 400 and pad 8 the
    // text ends 392 from the banner's left edge.
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + width - pad * 2);
    colored_text(IM_COL32(255, 255, 255, 255), text);
    ImGui::PopTextWrapPos();
    // Refers to the last item, the text, so it has to come before the first button.
    if (ImGui::IsItemHovered()) {
        std::string lines;
        for (const std::string& l : report.error_lines) {
            if (!lines.empty()) lines += "\n";
            lines += l;
        }
        // Passed through "%s", as a log line may contain percent signs.
        ImGui::SetTooltip("%s", lines.c_str());
    }
    // Only noted here: hiding resets s.crash_report, which `report` and `mod` still refer to.
    bool hide = false;
    std::string open_label = fill_placeholder(tr("Open {mod}"), "{mod}", mod.name);
    if (ImGui::Button(open_label.c_str())) s.pending_actions.push_back(ShowMod{mod});
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(tr("Details, README, versions to roll back to")).c_str());
    // The buttons after the first go on its line while they fit in the banner.
    auto same_line_if_it_fits = [&](const std::string& label) {
        float w = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
        if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + w < start.x + width - pad) ImGui::SameLine();
    };
    // A missing dependency's package opens in the Mod browser, whose Install adds it.
    for (const ModRef& package : crash_banner_installs(report)) {
        std::string label = fill_placeholder(tr("⬇ Install {mod}…"), "{mod}", package.name);
        same_line_if_it_fits(label);
        // Two packages can share a name under different namespaces and so have the same label; the
        // full key keeps their button ids apart.
        ImGui::PushID(package.key().c_str());
        if (ImGui::Button(label.c_str())) s.pending_actions.push_back(BrowseMod{package.namespace_, package.name});
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", fill_placeholder(tr("{package} in the Mod browser"), "{package}", package.key()).c_str());
        ImGui::PopID();
    }
    same_line_if_it_fits(std::string(tr("Hide")));
    if (ImGui::Button(std::string(tr("Hide")).c_str())) hide = true;
    ImGui::EndGroup();
    ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + pad);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(start, end, IM_COL32(110, 75, 20, 255), pt(4));
    dl->ChannelsMerge();
    // Goes back to the start and reserves the whole rectangle, lower padding included, so the next
    // widget begins below the banner.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, end.y - start.y));
    if (hide) hide_crash_report(s);
}

}  // namespace vorda
