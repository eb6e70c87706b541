/*
 * Draws the program's main window anew each frame: a top bar with the profile's name, launch panel
 * and page tabs, a status bar, the profile list on the left and the current page in the middle.
 * draw_main_window sets the order and the sizes, and the other draw functions fill the panels.
 * They meet in app.state: tabs, buttons and profile rows change its page, selection or pending
 * actions, and what is drawn later in the frame already follows the change. The heights of the two
 * bars are needed before their content is drawn, so the top bar's is remembered from the frame
 * before and the status bar's is worked out in advance.
 */
#include "gui/shell/main_window.hpp"

#include "gui/debug/debug_page.hpp"
#include "gui/launch/launch_panel.hpp"
#include "gui/profiles/profiles_page.hpp"
#include "gui/settings/settings_page.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "gui/browse/browse_page.hpp"
#include "gui/shell/app.hpp"
#include "gui/mods/mods_page.hpp"
#include "gui/shell/crash_banner.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/imgui_compat.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/history/history_page.hpp"
#include "gui/join/join_page.hpp"
#include "gui/publish/publish_page.hpp"
#include "gui/update/update_page.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"

namespace vorda {

namespace {

// Raised by the left panel's button in the same click that turns to the Profiles page; it holds
// until take_new_profile_request clears it.
bool g_new_profile_request = false;

// The tabs from left to right, which is also the order the shoulder buttons step in. visible_pages
// filters this list, so a page left out of it gets no tab.
constexpr Page kTabOrder[] = {Page::Update, Page::Mods,     Page::ModBrowser, Page::Publish, Page::History,
                              Page::Debug,  Page::Profiles, Page::Join,       Page::Settings};

bool is_subscriber(const Profile& p) { return p.link && p.link->role == Role::Subscriber; }

void vspace(float points) { ImGui::Dummy(ImVec2(0, pt(points))); }

// The frame is filled first, since the draw list paints in call order and the text must lie on
// top. Afterwards the cursor goes back and a Dummy claims the whole frame with its padding;
// without it the item would be the bare text, and the next badge's SameLine would start inside
// this one's right padding.
void badge(const std::string& text) {
    ImGui::PushFont(ui_font(FontRole::Small));
    ImVec2 size = ImGui::CalcTextSize(text.c_str());
    ImVec2 pad(pt(6), pt(2));
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + size.x + pad.x * 2, pos.y + size.y + pad.y * 2),
                                              ImGui::GetColorU32(ImGuiCol_FrameBg), pt(8));
    ImGui::SetCursorScreenPos(ImVec2(pos.x + pad.x, pos.y + pad.y));
    text_view(text);
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(size.x + pad.x * 2, size.y + pad.y * 2));
    ImGui::PopFont();
}

// The room the status bar's message leaves for its close button.
float message_close_room() { return pt(30); }

// A message box of the status bar: white text on a filled rounded frame.
void message_box(const std::string& text, ImU32 fill, float width) {
    // The same box as error_label's, so that text_box_height measures both.
    float pad = pt(8);
    // How tall the wrapped text gets is known only once it is drawn, yet the fill has to lie
    // beneath it. So the text goes into channel 1, the fill into channel 0 afterwards, and the
    // merge puts channel 0 at the bottom.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 start = ImGui::GetCursorScreenPos();
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + pad, start.y + pad));
    // The wrap position is in the window's coordinates, and the cursor already stands one pad in:
    // with a width of 300 and a pad of 8 the text wraps 284 further right, which leaves 8 free on
    // the right as well.
    ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + width - pad * 2);
    colored_text(IM_COL32(255, 255, 255, 255), text);
    ImGui::PopTextWrapPos();
    ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + pad);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(start, end, fill, pt(4));
    dl->ChannelsMerge();
    // Back to the corner, so that the layout counts the whole box as one item and not just the
    // text in it.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, end.y - start.y));
}

void draw_page_tabs(GuiApp& app) {
    AppState& s = app.state;
    const Profile* selected = s.selected_profile();
    // The gamepad's shoulder buttons step through the tabs, unless a dialog is up.
    if (int step = shoulder_step(); step != 0 && !ImGui::GetTopMostPopupModal())
        s.page = neighbour_page(visible_pages(selected), s.page, step);
    bool first = true;
    // The list is built again here, after the shoulder step, and a click on a tab takes effect at
    // once: the page drawn later in this frame is the new one.
    for (Page p : visible_pages(selected)) {
        std::string label(page_label(p));
        // The dot has to be in the label before the measuring below, or the tab would be too
        // narrow for it.
        if (p == Page::Update && selected && s.update_available.count(selected->id)) label += " •";
        ImVec2 size = ImGui::CalcTextSize(label.c_str());
        if (!first) {
            // Where this tab would end if it stayed on the row, going by the last item drawn,
            // which is the tab before. If that one ends at 500, with a spacing of 8 and a label 60
            // wide, it is 568: it stays while the content's right edge lies beyond that, else it
            // starts a new row. No other item may be drawn between two tabs.
            float right = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + size.x;
            if (right < ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
        }
        first = false;
        ImGui::PushID(static_cast<int>(p));
        // The size is given because a Selectable of width 0 stretches over the rest of the row and
        // would leave no room for the next tab.
        if (ImGui::Selectable(label.c_str(), s.page == p, 0, size)) s.page = p;
        ImGui::PopID();
    }
}

void no_profile_view(AppState& s) {
    ImGui::PushFont(ui_font(FontRole::Heading));
    text_view(tr("No profile selected"));
    ImGui::PopFont();
    vspace(6);
    ImGui::TextWrapped("%s", std::string(tr("Pick a profile on the left, join a modpack, or create a profile.")).c_str());
    vspace(6);
    if (ImGui::Button(std::string(tr("Join with an invite code")).c_str())) s.page = Page::Join;
    ImGui::SameLine();
    if (ImGui::Button(std::string(tr("Profiles")).c_str())) s.page = Page::Profiles;
}

// Height of the top bar's content in the previous frame (its tabs wrap).
float g_top_height = 0;

// Before the first measurement this is an estimate of two rows and some margin; draw_main_window
// then replaces it with the height really used.
float top_bar_height() {
    if (g_top_height <= 0) g_top_height = pt(8) + ImGui::GetFrameHeightWithSpacing() * 2 + pt(18);
    return g_top_height;
}

// Must take the same branches, in the same order, as draw_status_bar, or the panel's height won't
// match its content. Call it in the main window after the top bar: the room left there gives the
// messages' width and their limit.
float status_bar_height(const GuiApp& app) {
    const ImGuiStyle& st = ImGui::GetStyle();
    float row = ImGui::GetFrameHeight();
    float h = pt(8) + st.WindowPadding.y * 2;
    if (app.jobs.operation) {
        h += row;
        if (app.state.progress.second != 0) h += st.ItemSpacing.y + row;
    } else if (app.state.error || app.state.status) {
        // The messages' boxes as draw_status_bar draws them, each as tall as
        // its wrapped text, together up to a third of the window.
        const float width = ImGui::GetContentRegionAvail().x - message_close_room();
        float boxes = 0;
        if (app.state.error) boxes += text_box_height(error_line(*app.state.error), width);
        if (app.state.error && app.state.status) boxes += st.ItemSpacing.y;
        if (app.state.status) boxes += text_box_height(*app.state.status, width);
        // With 600 left below the top bar and pt(16) being 16, the limit is 216: boxes of 120 in
        // all keep their height, boxes of 300 get 216 and scroll.
        h += std::min(boxes, ImGui::GetContentRegionAvail().y / 3 + pt(16));
    } else {
        h += row;
    }
    return h;
}

// The profile an install link that came without a selection is for.
void draw_link_profile_dialog(AppState& s) {
    // The waiting link is what keeps this dialog up: it is called each frame, and the link is
    // cleared in every way out, by a profile chosen here or on the left, or by cancelling.
    if (!s.link_waiting_for_profile) return;
    if (s.selected_profile()) {
        // Chosen meanwhile on the left: the link goes there.
        s.pending_actions.push_back(InstallFromLink{*s.link_waiting_for_profile});
        s.link_waiting_for_profile.reset();
        return;
    }
    if (!begin_modal_dialog("vorda-link-profile", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar))
        return;
    modal_settling();
    // A reference into the optional: not to be used after the resets below.
    const ModRef& mod = *s.link_waiting_for_profile;
    heading_text(fmt::format("{}: {}", tr("Install"), mod.full_name()));
    vspace(4);
    // The click is only noted in the loop and acted on after it, so that no switch happens while
    // the profiles are being walked through.
    std::optional<std::string> chosen;
    bool any = false;
    for (const Profile& p : s.config.profiles) {
        if (!may_install_into(p)) continue;
        if (!any) text_view(tr("Which profile should it go into?"));
        any = true;
        ImGui::PushID(p.id.c_str());
        if (ImGui::Button(p.name.c_str())) chosen = p.id;
        ImGui::PopID();
    }
    if (!any) text_view(tr("No profile of your own can take it: create one on the Profiles page first."));
    vspace(6);
    // The button comes first in the condition, so that it is drawn in each frame; the other way
    // round, a dismissal would skip it.
    bool cancel = ImGui::Button(std::string(tr("Cancel")).c_str()) || modal_dismissed();
    // When the switch fails, the link stays and so does the dialog, for another choice, unless it
    // was cancelled in the same frame.
    if (chosen && switch_profile(s, *chosen)) {
        s.pending_actions.push_back(InstallFromLink{*s.link_waiting_for_profile});
        s.link_waiting_for_profile.reset();
        ImGui::CloseCurrentPopup();
    } else if (cancel) {
        s.link_waiting_for_profile.reset();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace

std::string_view page_label(Page p) {
    switch (p) {
        case Page::Update: return tr("⬇ Update");
        case Page::Mods: return tr("Mods");
        case Page::ModBrowser: return tr("Mod browser");
        case Page::Publish: return tr("⬆ Publish");
        case Page::History: return tr("History");
        case Page::Debug: return tr("Debug");
        case Page::Profiles: return tr("Profiles");
        case Page::Settings: return tr("⚙ Settings");
        case Page::Join: return tr("Join");
    }
    // Reached only by a value that is none of the cases above.
    return tr("⬇ Update");
}

// Without a profile, the pages that need none. With one, Publish is for unlinked profiles and
// owners, and the mod browser for those too, except Gale's. A subscriber thus gets seven of the
// nine tabs. The current page isn't checked here, so it may be one that has no tab.
std::vector<Page> visible_pages(const Profile* selected) {
    std::vector<Page> pages;
    for (Page p : kTabOrder) {
        if (!selected) {
            if (!page_needs_profile(p)) pages.push_back(p);
            continue;
        }
        bool may_publish = !selected->link || selected->link->role == Role::Owner;
        if (p == Page::Publish && !may_publish) continue;
        if (p == Page::ModBrowser && (!may_publish || selected->kind.is_gale())) continue;
        pages.push_back(p);
    }
    return pages;
}

// Steps around the ends. A remainder in C++ keeps the sign of the dividend, hence the signed count
// and the correction: of 7 pages, one step back from index 0 gives -1, which becomes 6, and one
// step on from 6 gives 7 % 7 = 0. A current page that isn't in the list leads to the first one,
// whichever way the step goes.
Page neighbour_page(const std::vector<Page>& pages, Page current, int step) {
    if (pages.empty()) return current;
    auto at = std::find(pages.begin(), pages.end(), current);
    if (at == pages.end()) return pages.front();
    auto n = static_cast<long>(pages.size());
    long i = ((at - pages.begin()) + step) % n;
    return pages[static_cast<size_t>(i < 0 ? i + n : i)];
}

// Never empty: a subscriber's Gale profile gets two badges, any other profile one.
std::vector<std::string> profile_badges(const Profile& p) {
    std::vector<std::string> b;
    if (is_subscriber(p)) b.push_back("Feliratkozva");
    if (p.kind.is_gale())
        b.push_back("Gale");
    else if (!is_subscriber(p))
        b.push_back(std::string(tr("Own")));
    return b;
}

// One tag at most, the first that fits: a subscriber's Gale profile shows the subscription and not
// Gale. An unlinked profile of neither special kind gets an empty string, which draw_profile_list
// leaves out.
std::string profile_tag(const Profile& p) {
    if (is_subscriber(p)) return "feliratkozva";
    // The tags are the same in every language; only the badges beside the name are translated.
    if (p.kind.is_gale()) return "Gale";
    if (p.kind.is_folder()) return "mappa";
    return p.link ? "tulaj" : "";
}

// A total up to 10000 is shown as a plain count, a larger one as a size. The total decides for
// both numbers, so they don't change form midway: 30 of 120 reads "30 / 120".
std::string progress_text(uint64_t done, uint64_t total) {
    if (total <= 10000) return fmt::format("{} / {}", done, total);
    return format_size(done) + " / " + format_size(total);
}

void raise_new_profile_request() { g_new_profile_request = true; }

// Reads and clears in one step, so one raise is answered once; several raises before it count as
// one.
bool take_new_profile_request() {
    bool r = g_new_profile_request;
    g_new_profile_request = false;
    return r;
}

void draw_top_bar(GuiApp& app) {
    AppState& s = app.state;
    vspace(4);
    const Profile* selected = s.selected_profile();
    // Grouped, so that the SameLine below continues from the name and badges as one item.
    ImGui::BeginGroup();
    if (selected) {
        ImGui::PushFont(ui_font(FontRole::Strong));
        text_view(selected->name);
        ImGui::PopFont();
        for (const std::string& b : profile_badges(*selected)) {
            ImGui::SameLine();
            badge(b);
        }
    } else {
        ImGui::PushFont(ui_font(FontRole::Large));
        colored_text(ImGui::GetColorU32(ImGuiCol_TextDisabled), tr("No profile selected"));
        ImGui::PopFont();
    }
    ImGui::EndGroup();
    // The launch panel ends at the row's right edge, measured from the labels
    // it is about to draw (a language switch changes them); where the name
    // leaves it no room, it goes under the name instead of covering it.
    float right = ImGui::GetWindowContentRegionMax().x;
    float panel = launch_panel_width();
    ImGui::SameLine();
    // With the right edge at 1000 and a panel of 300, the panel starts at 700. A name that ends at
    // 760 sends it to the next row, at 700 again. The maximum below keeps a panel wider than the
    // window from starting left of it.
    if (ImGui::GetCursorPosX() > right - panel) ImGui::NewLine();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - panel));
    ImGui::BeginGroup();
    draw_launch_panel(app.pages.launch, s, app.jobs);
    ImGui::EndGroup();
    vspace(2);
    draw_page_tabs(app);
    vspace(2);
}

// Shows one thing at a time, by rank: the running operation, then messages, then the count of
// background jobs, then the program's name and version. A message that arrives during an operation
// is thus seen once the operation is gone.
void draw_status_bar(GuiApp& app) {
    AppState& s = app.state;
    vspace(4);
    float full = ImGui::GetContentRegionAvail().x;
    if (app.jobs.operation) {
        OperationHandle& op = *app.jobs.operation;
        spinner();
        ImGui::SameLine();
        const std::string& title = s.operation_title.empty() ? op.title : s.operation_title;
        ImGui::PushFont(ui_font(FontRole::Strong));
        text_view(title);
        ImGui::PopFont();
        bool cancelling = is_cancelled(op.cancel);
        std::string label = cancelling ? std::string(tr("Cancelling…")) : std::string(tr("Cancel"));
        // Measured from the label in use, so that the button ends at the right edge under either
        // text.
        float w = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - w);
        ImGui::BeginDisabled(cancelling);
        // This only raises the flag; the operation stays in app.jobs and the bar goes on showing
        // it, with the button disabled. Without a flag to raise, the click does nothing.
        if (ImGui::Button(label.c_str()) && op.cancel) op.cancel->store(true);
        ImGui::EndDisabled();
        // A total of 0 means there is no progress to show, so no bar; it also keeps the division
        // below from dividing by zero.
        auto [done, total] = s.progress;
        if (total != 0) {
            float frac = done >= total ? 1.0f : static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
            ImGui::ProgressBar(frac, ImVec2(-1, 0), progress_text(done, total).c_str());
        }
    } else if (s.error || s.status) {
        // Both when a notice came beside a success line (a set-aside made by
        // the step that succeeded).
        ImGui::BeginGroup();
        if (s.error) error_label(*s.error, full - message_close_room());
        if (s.status) message_box(*s.status, IM_COL32(25, 70, 40, 255), full - message_close_room());
        ImGui::EndGroup();
        ImGui::SameLine();
        if (ImGui::SmallButton("✖")) {
            s.error.reset();
            s.status.reset();
        }
    } else if (!app.jobs.tasks.empty()) {
        text_view(fill_placeholder(tr("{n} background jobs"), "{n}", std::to_string(app.jobs.tasks.size())));
    } else {
        text_view(fmt::format("{} · {}", kProgramTitle, kProgramVersion));
    }
    vspace(4);
}

void draw_profile_list(GuiApp& app) {
    AppState& s = app.state;
    vspace(6);
    ImGui::PushFont(ui_font(FontRole::Large));
    text_view(tr("Profiles"));
    ImGui::PopFont();
    vspace(4);
    // While something runs the other rows can't be chosen; the selected one stays enabled, so it
    // isn't dimmed.
    bool busy = app.jobs.operation.has_value() || s.busy;
    float list_h = ImGui::GetContentRegionAvail().y - pt(40);
    std::optional<std::string> clicked;
    // The toolkit takes a height of 0 as all the room left and a negative one as counted from the
    // bottom, so a window too low for the list gets 1 instead.
    begin_child("profile-list", ImVec2(0, list_h > 0 ? list_h : 1), false);
    if (s.config.profiles.empty()) {
        text_view(tr("No profiles yet."));
    }
    const Profile* selected = s.selected_profile();
    for (const Profile& p : s.config.profiles) {
        bool is_selected = selected && selected->id == p.id;
        bool enabled = is_selected || !busy;
        ImGui::PushID(p.id.c_str());
        ImGui::BeginDisabled(!enabled);
        ImVec2 start = ImGui::GetCursorPos();
        // The row is an empty Selectable across the full width, and the name and tags are drawn
        // over it from the same start. Whether it is hovered must be asked before that, while it
        // is still the last item, and also when disabled, since the tooltip then says why.
        if (ImGui::Selectable("##row", is_selected) && !is_selected)
            clicked = p.id;
        bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
        ImGui::SetCursorPos(start);
        text_view(p.name);
        std::string tag = profile_tag(p);
        if (!tag.empty()) {
            ImGui::SameLine(0, pt(6));
            ImGui::SetWindowFontScale(0.8f);
            colored_text(ImGui::GetColorU32(is_selected ? ImGuiCol_Text : ImGuiCol_TextDisabled), tag);
            // The scale applies to the whole child window, so it has to go back before the next
            // row.
            ImGui::SetWindowFontScale(1.0f);
        }
        if (s.update_available.count(p.id)) {
            ImGui::SameLine(0, pt(6));
            colored_text(kColorGood, "•");
        }
        ImGui::EndDisabled();
        // After EndDisabled, so that the tooltip is outside the disabled block that dims the row.
        if (hovered) {
            ImGui::BeginTooltip();
            if (!enabled) {
                text_view(tr("An operation is running – wait for it to finish."));
            } else {
                text_view(p.name);
                colored_text(ImGui::GetColorU32(ImGuiCol_TextDisabled), path_display(p.path));
                if (s.update_available.count(p.id)) colored_text(kColorGood, tr("Update available"));
                if (p.kind.is_gale() && !p.allow_write) colored_text(kColorNote, tr("Read-only (Gale)"));
            }
            ImGui::EndTooltip();
        }
        ImGui::PopID();
    }
    ImGui::EndChild();
    // Left until the list is finished, so that all its rows are drawn with the same selection.
    if (clicked) switch_profile(s, *clicked);
    vspace(6);
    if (ImGui::Button(std::string(tr("+ New profile")).c_str())) {
        s.page = Page::Profiles;
        raise_new_profile_request();
    }
}

void draw_page(GuiApp& app) {
    AppState& s = app.state;
    const Profile* selected = s.selected_profile();
    // The page can outlast the selection it needs; s.page is kept, so choosing a profile brings it
    // back.
    if (page_needs_profile(s.page) && !selected) {
        no_profile_view(s);
        return;
    }
    // The report carries its profile's id: it shows above whichever page is open, but only while
    // that profile is selected and there are suspects to name.
    if (selected && s.crash_report && s.crash_report->first == selected->id &&
        !s.crash_report->second.suspects.empty()) {
        draw_crash_banner(s);
        vspace(6);
    }
    // Each page's draw call is wired in here as the page lands.
    switch (s.page) {
        case Page::Mods: draw_mods_page(app.pages.mods, s, app.jobs); break;
        case Page::ModBrowser: draw_browse_page(app.pages.browse, s, app.jobs); break;
        case Page::Publish: draw_publish_page(app.pages.publish, s, app.jobs); break;
        case Page::History: draw_history_page(app.pages.history, s, app.jobs); break;
        case Page::Join: draw_join_page(app.pages.join, s, app.jobs); break;
        case Page::Debug: draw_debug_page(app.pages.debug, s, app.jobs); break;
        case Page::Profiles: draw_profiles_page(app.pages.profiles, s, app.jobs); break;
        case Page::Settings: draw_settings_page(app.pages.settings, s, app.jobs); break;
        case Page::Update: draw_update_page(app.pages.update, s, app.jobs); break;
        default: break;
    }
}

void draw_main_window(GuiApp& app) {
    // The closing dialog, drawn last, takes the place of any other dialog.
    set_dialogs_give_way(closing_dialog_shown(app.state));
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                             ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar;
    // Pushed around Begin alone, so that child windows and dialogs keep their own rounding.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin("##vorda", nullptr, flags);
    ImGui::PopStyleVar();

    begin_child("top-panel", ImVec2(0, top_bar_height()), false, ImGuiWindowFlags_NoScrollbar);
    draw_top_bar(app);
    // Read before EndChild, while the cursor is still the panel's own: how far its content
    // reached.
    float used = ImGui::GetCursorPosY();
    ImGui::EndChild();
    // If narrowing the window wraps the tabs and the content grows from 90 to 114, this frame
    // still cuts it at 90 and the next one gives it 114. The half pixel of tolerance keeps
    // rounding from asking for frames without end.
    if (std::abs(used - g_top_height) > 0.5f) {
        g_top_height = used;
        request_another_frame();
    }
    ImGui::Separator();

    // Of 700 left below the top bar, a status bar of 50 and a spacing of 8 leave 642 for the body.
    float status_h = status_bar_height(app);
    float body_h = ImGui::GetContentRegionAvail().y - status_h - ImGui::GetStyle().ItemSpacing.y;
    ImVec2 body_pos = ImGui::GetCursorPos();
    // The status bar is drawn before the body, right after its height was worked out, so both go
    // by the same messages; what a page changes in them shows in the next frame, with the height
    // to match.
    ImGui::SetCursorPos(ImVec2(body_pos.x, body_pos.y + body_h + ImGui::GetStyle().ItemSpacing.y));
    ImGui::Separator();
    // A message taller than the bar's limit scrolls; others fit (status_bar_height).
    begin_child("bottom-panel", ImVec2(0, 0), false);
    draw_status_bar(app);
    ImGui::EndChild();

    ImGui::SetCursorPos(body_pos);
    begin_child("left-panel", ImVec2(pt(220), body_h), false);
    draw_profile_list(app);
    ImGui::EndChild();
    ImGui::SameLine();
    begin_child("central-panel", ImVec2(0, body_h), false);
    draw_page(app);
    ImGui::EndChild();
    draw_link_profile_dialog(app.state);
    // Lifted before the closing dialog, which would otherwise have to give way as well.
    set_dialogs_give_way(false);
    draw_closing_dialog(app);
    ImGui::End();
}

}  // namespace vorda
