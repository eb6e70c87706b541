/*
 * Draws one profile's mod list with its toolbar, the details panel, the config file editor and the
 * removal question, and starts the jobs behind their buttons. draw_mods_page drives a frame: it
 * starts a scan when one is due, rebuilds the rows when their inputs changed, draws the list and
 * details, then the editor, and last carries out the collected clicks. ModsPageState carries what
 * must last between frames, while slow results arrive through tasks started on Jobs. Work on the
 * installed mods passes check_mods_editable before it starts. The config editor keeps its own text
 * and asks before unsaved edits are dropped.
 */
#include "gui/mods/mods_page.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <fmt/format.h>

#include "gui/jobs/mods_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/path_prompt.hpp"
#include "gui/shell/pending.hpp"
#include "gui/shell/imgui_compat.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/mods/icon_texture.hpp"
#include "gui/mods/links.hpp"
#include "gui/mods/markdown_view.hpp"
#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/game_running.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "ts/fetch.hpp"
#include "ts/version_order.hpp"

namespace vorda {

namespace {

// In points, scaled by pt() where it is used. draw_mod_list spaces the rows by this height and
// draw_mod_row_content ends each row at it, so a row whose content grows past 46 points runs into
// the next one.
constexpr float kRowHeight = 46.0f;

// Declared ahead because draw_mod_details calls both helpers, while their bodies stand in a later
// block of the unnamed namespace, after changelog_request.
void draw_mod_changelog(ModsPageState& page, AppState& s, Jobs& jobs, const ModRef& mod, const InstalledMod* inst,
                        const std::string& shown_version);
void draw_local_mod_details(const InstalledMod& m);

std::string t(std::string_view english) { return std::string(tr(english)); }
std::string trf(std::string_view english, std::string_view ph, std::string_view value) {
    return fill_placeholder(tr(english), ph, value);
}

// A profile without a link, or with a link in another role, does not count as subscribed and so
// stays editable unless it is a Gale profile.
bool is_subscribed(const Profile& p) { return p.link && p.link->role == Role::Subscriber; }
// Decides which controls are drawn. check_mods_editable asks it again at the time of the click, so
// a control shown by mistake still changes nothing.
bool is_editable(const Profile& p) { return !p.kind.is_gale() && !is_subscribed(p); }

void gap(float points) { ImGui::Dummy(ImVec2(0, pt(points))); }

ChooserRequest mod_zip_request() {
    ChooserRequest req;
    req.title = t("Which mod zip should I install?");
    req.filters.push_back(ChooserFilter{"zip", {"*.zip"}});
    return req;
}

void weak_text(std::string_view s) { colored_text(kColorNote, s); }

void small_text(std::string_view s) {
    ImGui::PushFont(ui_font(FontRole::Small));
    text_view(s);
    ImGui::PopFont();
}

void strong_text(std::string_view s) {
    ImGui::PushFont(ui_font(FontRole::Strong));
    text_view(s);
    ImGui::PopFont();
}

// Refills the shared font table just before draw_readme draws, so the markdown uses the faces
// ui_font gives at that moment.
void setup_markdown_fonts() {
    MarkdownFonts& f = markdown_fonts();
    f.bold = ui_font(FontRole::Strong);
    f.italic = ui_font(FontRole::Italic);
    f.mono = ui_font(FontRole::Mono);
}

// Also handed to draw_markdown as its link callback. The result is dropped, so a link that does
// not open gives no message here.
void open_link(const std::string& url) { (void)open_web_address(url); }

// ---- Mods page pieces ----

void reset_page(ModsPageState& page, const std::string& id) {
    // A fresh state drops what belonged to the previous profile in one step: rows, filters,
    // details and the open editor. The two flags set below then make this frame start a scan and
    // let the first rows build look up known updates.
    page = ModsPageState{};
    page.profile_key = id;
    page.rescan = true;
    page.quiet_check = true;
}

// `rescan` is the page's own flag. draw_mods_page tests it before it draws this header, so a click
// takes effect in the next frame.
void draw_mods_header(bool& rescan) {
    ImGui::PushFont(ui_font(FontRole::Heading));
    ImGui::TextUnformatted(t("Mods").c_str());
    ImGui::PopFont();
    ImGui::SameLine();
    if (ImGui::SmallButton("🔄##mods-rescan")) rescan = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", t("Rescan the profile folder").c_str());
}

void draw_mods_totals(const ModTotals& totals) {
    text_view(mods_totals_text(totals));
    if (totals.problems > 0)
        colored_text(kColorWarning, trf("⚠ {n} with a missing or disabled dependency", "{n}", std::to_string(totals.problems)));
}

// Drawn for a subscribed profile until its modpack's list is known. The click only queues an
// action, and the button stays disabled while the check task of this profile runs, which keeps a
// second check from being queued meanwhile.
void draw_modpack_list_hint(Jobs& jobs, const Profile& profile, AppState& s) {
    text_view(t("You see the installed mods. Check the modpack to see its mod list."));
    bool running = task_running(jobs, fmt::format("check:{}", profile.id));
    ImGui::BeginDisabled(running || !profile.link);
    if (ImGui::Button(t("Verify").c_str())) s.pending_actions.push_back(CheckModpack{profile.id});
    ImGui::EndDisabled();
    if (running) {
        ImGui::SameLine();
        spinner();
    }
}

// A newer version of the profile's modpack is known.
void draw_update_banner(AppState& s) {
    colored_text(kColorWarning, t("A new version is available, not installed yet."));
    if (ImGui::Button(t("⬇ Go to the update").c_str())) s.pending_actions.push_back(OpenPage{Page::Update});
}

void draw_mods_scanning() {
    spinner();
    ImGui::SameLine();
    text_view(t("Scanning mods…"));
}

// Chooses one of three notices. A profile found in Gale's list with its rows taken from there gets
// the plain note. If Gale's database was read but gave no rows, the folder is shown, and the
// warning is left out when the modpack supplies the list. Without a readable database the last
// warning stands.
void draw_gale_list_notice(ListSource source, bool gale_found, const std::optional<std::vector<GaleProfile>>& gale) {
    if (gale_found && source == ListSource::Gale) {
        text_view(t("Gale profile: the list is read from Gale's database. Manage the mods in Gale."));
        return;
    }
    // One profile that came from the database proves that it could be read. An empty optional and
    // a list with no such profile both give false and lead to the "cannot be read" warning.
    bool db = gale && std::any_of(gale->begin(), gale->end(), [](const GaleProfile& g) { return g.from_database; });
    if (db) {
        if (source != ListSource::Modpack) colored_text(kColorWarning, t("This profile is not in Gale's list, so its folder is shown."));
        return;
    }
    colored_text(kColorWarning, t("Gale's data cannot be read, so the profile folder is shown."));
}

// The toolbar wraps: each item goes on the next line when it would pass the
// right edge, so every one of them stays reachable in a narrow window.
void draw_mods_toolbar(ModsPageState& page, size_t updatable, size_t problems, const Profile& profile, Jobs& jobs,
                       AppState& s) {
    // Each item announces its width to `row` before it is drawn, because the decision to wrap has
    // to be made while the cursor can still move to the next line.
    FlowRow row;
    float filter_w = FlowRow::fitted(pt(200));
    row.item(filter_w);
    ImGui::SetNextItemWidth(filter_w);
    // The field works on a fixed buffer of 511 bytes and a closing zero. The page's text is
    // replaced only when the field reports a change, so drawing alone leaves the stored filter as
    // it is.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s", page.filter.c_str());
    if (ImGui::InputTextWithHint("##mods-filter", t("Filter…").c_str(), buf, sizeof buf)) page.filter = buf;
    if (!page.filter.empty()) {
        row.item(small_button_width("✖"));
        if (ImGui::SmallButton("✖##mods-filter-clear")) page.filter.clear();
    }
    float sort_w = FlowRow::fitted(pt(210));
    row.item(sort_w);
    ImGui::SetNextItemWidth(sort_w);
    if (ImGui::BeginCombo("##mods-sort", sort_label(page.sort).c_str())) {
        for (ModSortOrder o : kSortMenuOrder)
            if (ImGui::Selectable(sort_label(o).c_str(), o == page.sort)) page.sort = o;
        ImGui::EndCombo();
    }
    // A box stands while it has rows to keep, and while ticked so that it can be cleared.
    for (auto [label, flag, count] : {std::tuple{t("Only with updates"), &page.only_updates, updatable},
                                      std::tuple{t("Only with problems"), &page.only_problems, problems}}) {
        if (count == 0 && !*flag) continue;
        row.item(checkbox_width(label));
        ImGui::Checkbox(label.c_str(), flag);
    }
    std::string check_label = t("Check for updates");
    // The bar separates the button from the filters before it on its line;
    // a button that starts a line needs none.
    if (row.item(text_width("|") + pt(6) + button_width(check_label), pt(6))) {
        ImGui::TextDisabled("|");
        ImGui::SameLine(0, pt(6));
    }
    std::string key = fmt::format("mods:updates:{}", profile.id);
    bool checking = task_running(jobs, key);
    // The button needs at least one mod Thunderstore can be asked about. With only local mods, or
    // before the first scan, there is nothing to send and it stays disabled.
    bool any_valid = std::any_of(page.rows.begin(), page.rows.end(),
                                 [](const ModRow& r) { return is_thunderstore_package(r.mod, r.local); });
    ImGui::BeginDisabled(checking || !page.scan || !any_valid);
    if (ImGui::Button(check_label.c_str())) {
        // The list is built at the click and moved into the task, so a later rebuild of the page's
        // rows does not touch what the running check works on.
        std::vector<ModRef> mods = update_check_refs(page.rows);
        // A new counter object per check, so figures left from an earlier check cannot show up in
        // this one's progress.
        page.check_progress = std::make_shared<CheckProgress>();
        page.check_error.reset();
        start_task_mods_updates(jobs, profile.id, s.ts, std::move(mods), page.check_progress);
        // Asked again after the start, so the spinner already shows in the frame of the click.
        checking = task_running(jobs, key);
    }
    ImGui::EndDisabled();
    if (checking) {
        row.item(ImGui::GetTextLineHeight());
        spinner();
        uint64_t total = page.check_progress->total.load(std::memory_order_relaxed);
        if (total != 0) {
            std::string count = fmt::format("{} / {}", page.check_progress->done.load(std::memory_order_relaxed), total);
            row.item(text_width(count));
            text_view(count);
        }
        // While a check runs, "Update all" and the last-check line are left out: both would speak
        // of results that are about to be replaced.
        return;
    }
    if (updatable > 0 && !jobs.operation) {
        // The number in the label is the size of this list, which is also what is handed to the
        // operation, so the button promises exactly the mods it will update.
        auto ups = updatable_mods(page.rows, page.latest_versions.get(), page.held.get());
        // Two texts with one count: the title names the operation, and the label adds the arrow
        // for the button.
        std::string title = trf("Update all ({n})", "{n}", std::to_string(ups.size()));
        std::string label = trf("⬆ Update all ({n})", "{n}", std::to_string(ups.size()));
        row.item(button_width(label));
        if (ImGui::Button(label.c_str())) {
            if (check_mods_editable(s, jobs.operation.has_value(), profile)) {
                if (!start_op_update_all(jobs, title, s.ts, profile, std::move(ups)))
                    set_status(s, tr("Wait for the running operation to finish."));
            }
        }
    }
    std::optional<int64_t> age;
    if (page.last_check) {
        // Measured on the steady clock, so a change of the system time does not shift the age.
        // With an age of 130 seconds the next frame is asked for at 130 / 60 + 1 = 3 minutes after
        // the check, when the text changes from two minutes to three.
        age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *page.last_check).count();
        // The line counts whole minutes: it changes at the next one.
        if (*age >= 0) request_frame_at(*page.last_check + std::chrono::minutes(*age / 60 + 1));
    }
    CheckLine line = last_check_line(page.check_error, age, updatable, page.check_failed);
    // A line longer than the page wraps inside its own width.
    auto wrapped = [&](ImU32 colour, const std::string& text) {
        float w = std::min(text_width(text), ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x);
        // Has to come before the wrap position is set: it may move the cursor to a new line, and
        // the wrap position is counted from the cursor.
        row.item(w);
        // The extra pixel keeps a text that is exactly `w` wide from breaking at its own edge.
        ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + w + 1);
        colored_text(colour, text);
        ImGui::PopTextWrapPos();
    };
    if (line.error) {
        wrapped(kColorError, *line.error);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", page.check_error->c_str());
    }
    if (line.good) wrapped(kColorGood, *line.good);
    if (line.failed) {
        wrapped(kColorWarning, *line.failed);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", t("The errors are in the log on the Debug page. Try again later!").c_str());
    }
}

// The hover card of the row's name. It reads only the row, so nothing is fetched while the pointer
// moves over the list.
void draw_mod_row_card(const ModRow& row) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + pt(420));
    ImGui::TextUnformatted(row.mod.full_name().c_str());
    ImGui::TextUnformatted(t(row.mod.enabled ? "Enabled" : "Disabled").c_str());
    if (!row.description.empty()) ImGui::TextUnformatted(row.description.c_str());
    if (!row.dependencies.empty()) {
        gap(4);
        ImGui::TextUnformatted(t("Dependencies:").c_str());
        for (const auto& d : row.dependencies) {
            // The whole dependency text is compared with the row's two problem lists. "Missing" is
            // tested first, so a dependency that stood in both would be shown as missing.
            bool missing = std::find(row.missing.begin(), row.missing.end(), d) != row.missing.end();
            bool off = !missing && std::find(row.disabled.begin(), row.disabled.end(), d) != row.disabled.end();
            if (missing || off) colored_text(kColorWarning, fmt::format("{} – {}", d, t(missing ? "missing" : "disabled")));
            else ImGui::TextUnformatted(d.c_str());
        }
    }
    if (!row.website.empty()) {
        gap(4);
        weak_text(fmt::format("{} ({})", row.website, t("right-click: open")));
    }
    gap(4);
    weak_text(t("Show details"));
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

// Does nothing when the config files are not listed yet or none belongs to the mod. If the file
// cannot be read, the editor still opens with the error and an empty path, and
// draw_config_editor_body tries the first file again.
void open_config_editor(ModsPageState& page, const ModRow& row) {
    if (!page.config_files) return;
    auto files = filter_config_entries(*page.config_files, row.mod, page.plugin_index.get());
    if (files.empty()) return;
    ConfigEditorState ed;
    ed.mod_ref = row.mod;
    load_config_file(ed, *files.front());
    page.config_editor = std::move(ed);
    page.config_file_index = 0;
}

// What the row functions share during one draw_mod_list call. It holds references to that call's
// arguments and to its action list, so it must not be kept past the call.
struct RowCtx {
    ModsPageState& page;
    AppState& s;
    Jobs& jobs;
    const Profile& profile;
    bool editable;
    bool op_running;
    std::vector<ModRowAction>& actions;
};

// What is wrong with the mod, or a short description.
void draw_mod_status_cell(const ModRow& row, const Profile& profile) {
    // The text and its kind come from mod_status_cell, and here they only get their look. Short
    // descriptions are cut to 120 characters to stay on the row's single status line, and a row
    // with nothing to say still ends its line.
    StatusCell cell = mod_status_cell(row, is_subscribed(profile));
    switch (cell.kind) {
    case StatusCell::Kind::Warning:
        colored_text(kColorWarning, cell.text);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", cell.tooltip.c_str());
        break;
    case StatusCell::Kind::Plain: text_view(cell.text); break;
    case StatusCell::Kind::Small: small_text(truncate_chars(cell.text, 120)); break;
    case StatusCell::Kind::None: ImGui::NewLine(); break;
    }
}

void draw_mod_row_content(const ModRow& row, RowCtx& c, float y0);

// The row's icon, and beside it the row's content.
void draw_mod_icon_cell(const ModRow& row, RowCtx& c) {
    float icon = pt(36);
    float h = pt(kRowHeight);
    float y0 = ImGui::GetCursorPosY();
    // Centres the icon in the row: at 46 points for the row and 36 for the icon, it starts (46 -
    // 36) / 2 = 5 points below the row's top.
    ImGui::SetCursorPosY(y0 + (h - icon) * 0.5f);
    // A local mod's name may be another package's on Thunderstore: no icon is asked for.
    auto url = row.local ? std::nullopt : package_icon_url(row.mod);
    if (url) {
        draw_mod_icon(c.s, c.jobs, *url, 36);
    } else {
        // The corner is read before the Dummy, which moves the cursor on. The grey square takes
        // the same space as an icon, so the names stay in one column.
        ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(icon, icon));
        ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + icon, p.y + icon), IM_COL32(60, 60, 60, 255), pt(4));
    }
    ImGui::SameLine();
    // The row's own top is passed on, since the cursor has been moved down to centre the icon.
    draw_mod_row_content(row, c, y0);
}

void draw_mod_row(const ModRow& row, RowCtx& c) {
    // The rows reuse the same widget labels, such as "⚙" and "Remove". The mod's key in the ID
    // stack keeps them apart; without it, a click could be taken for another row's button.
    ImGui::PushID(row.mod.key().c_str());
    draw_mod_icon_cell(row, c);
    ImGui::PopID();
}

// The row's name line, status cell and controls; the row starts at y0.
void draw_mod_row_content(const ModRow& row, RowCtx& c, float y0) {
    // Draws the row in two passes: name line and status as one group from the left, then the
    // controls from the right edge inwards. Clicks on the controls are added to the context's
    // action list and carried out after the whole page is drawn.
    float h = pt(kRowHeight);
    ImGui::SetCursorPosY(y0 + pt(4));
    ImGui::BeginGroup();
    // Name line.
    std::string shown = row.mod.name;
    // Only the shown name gets blanks. The actions and lookups below use row.mod, whose name keeps
    // its underscores.
    std::replace(shown.begin(), shown.end(), '_', ' ');
    ImGui::PushFont(ui_font(FontRole::Strong));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(row.mod.enabled ? ImGuiCol_Text : ImGuiCol_TextDisabled));
    // A button without background or padding: it looks like plain text but can be clicked and
    // hovered. The two colours, the padding and the font are popped right after it, so nothing
    // later in the row inherits them.
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    bool open = ImGui::SmallButton(fmt::format("{}##name", shown).c_str());
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    if (ImGui::IsItemHovered()) draw_mod_row_card(row);
    // Both the hover card and this right-click menu belong to the last item drawn, the name
    // button. Another widget placed between them would take over the menu. A website text that is
    // not a web address gets no menu.
    if (is_web_address(row.website) && ImGui::BeginPopupContextItem("mod-website")) {
        if (ImGui::Button(t("Open website").c_str())) {
            open_link(row.website);
            // A plain button does not close the pop-up it stands in, so it is closed by hand.
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    if (open) show_mod_details(c.page, c.s, c.jobs, row.mod);
    ImGui::SameLine();
    small_text(fmt::format("· {}", row.mod.namespace_));
    if (row.local) {
        ImGui::SameLine();
        draw_badge(t("local"), kColorNote);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", t("Installed from a zip file: Thunderstore offers no updates for it.").c_str());
    }
    if (c.page.config_files) {
        // Uses the same filter as open_config_editor, so the gear appears only when the editor
        // would have a file to open.
        size_t n = filter_config_entries(*c.page.config_files, row.mod, c.page.plugin_index.get()).size();
        if (n > 0) {
            ImGui::SameLine();
            if (ImGui::SmallButton("⚙")) open_config_editor(c.page, row);
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("%s", trf("Edit {n} config file(s) of this mod", "{n}", std::to_string(n)).c_str());
        }
    }
    ImGui::SameLine();
    ImGui::PushFont(ui_font(FontRole::Mono));
    ImGui::TextUnformatted(row.mod.version.c_str());
    ImGui::PopFont();
    if (is_mod_held(c.page.held.get(), row.mod)) {
        ImGui::SameLine();
        ImGui::TextUnformatted("📌");
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", t("Held at this version: updates and \"Update all\" skip it. Release it in the mod's details.").c_str());
    }
    // Null for a held or local mod and when nothing newer is known. The Update button further down
    // relies on the same answer, so the arrow and the button agree.
    const std::string* newer = mod_update_available(c.page.latest_versions.get(), c.page.held.get(), row);
    if (newer) {
        ImGui::SameLine();
        colored_text(kColorGood, fmt::format("➡ {}", *newer));
    }
    // Status line.
    draw_mod_status_cell(row, c.profile);
    ImGui::EndGroup();
    // Controls at the right end.
    float right = ImGui::GetWindowContentRegionMax().x;
    // `x` is the left edge of the last control placed, and `place` moves it left by a control's
    // width plus the spacing. From a right edge of 800 with a spacing of 8, a control 60 wide
    // starts at 732 and a next one 90 wide at 634. The first control placed is therefore the
    // rightmost.
    float x = right;
    auto place = [&](float w) {
        x -= w + ImGui::GetStyle().ItemSpacing.x;
        ImGui::SameLine(x);
        ImGui::SetCursorPosY(y0 + (h - ImGui::GetFrameHeight()) * 0.5f);
    };
    // The mod loader gets neither the Remove button nor the checkbox. request_mod_toggle and
    // draw_remove_mod_confirm repeat this test, so an action that reaches them another way is
    // dropped as well.
    bool loader = row.mod.key().rfind("BepInEx-BepInExPack", 0) == 0;
    if (c.editable && !loader) {
        std::string remove = t("Remove");
        place(ImGui::CalcTextSize(remove.c_str()).x + ImGui::GetStyle().FramePadding.x * 2);
        ImGui::BeginDisabled(c.op_running);
        if (ImGui::Button(remove.c_str())) c.actions.push_back({ModRowAction::Kind::Remove, row.mod, false, {}});
        ImGui::EndDisabled();
        std::string label = t(row.mod.enabled ? "Enabled" : "Disabled");
        place(ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label.c_str()).x);
        // The checkbox works on a copy. The row keeps its state until a new scan shows the change,
        // and the action carries the wanted state.
        bool on = row.mod.enabled;
        ImGui::BeginDisabled(c.op_running);
        if (ImGui::Checkbox(fmt::format("{}##toggle", label).c_str(), &on))
            c.actions.push_back({ModRowAction::Kind::Toggle, row.mod, on, {}});
        ImGui::EndDisabled();
    }
    // A name that is not a well-formed Thunderstore name cannot be asked for there, so the button
    // is left out even when a newer version is listed under its key.
    if (c.editable && newer && is_valid_ts_name(row.mod)) {
        std::string update = t("Update");
        place(ImGui::CalcTextSize(update.c_str()).x + ImGui::GetStyle().FramePadding.x * 2);
        ImGui::BeginDisabled(c.op_running);
        // The version text is copied into the action, because the action is carried out after the
        // list is drawn.
        if (ImGui::Button(update.c_str())) c.actions.push_back({ModRowAction::Kind::Update, row.mod, false, *newer});
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", fmt::format("{} ➡ {}", row.mod.version, *newer).c_str());
    }
    if (row.size) {
        std::string size = format_size(*row.size);
        place(ImGui::CalcTextSize(size.c_str()).x);
        weak_text(size);
    }
    // The controls were centred by moving the cursor up and down. This puts it at the row's lower
    // end whatever was drawn last.
    ImGui::SetCursorPosY(y0 + h);
}

// Below "This profile has no mods." when the mods may be edited.
void draw_mods_empty(AppState& s) {
    text_view(t("You can install mods in the Mod browser."));
    if (ImGui::Button(t("Mod browser").c_str())) s.pending_actions.push_back(OpenPage{Page::ModBrowser});
}

// The list has rows, but the filters leave none.
void draw_mods_no_match(std::string& filter, bool& only_updates, bool& only_problems) {
    text_view(t("No mod matches the filter."));
    if (ImGui::Button(t("Clear filters").c_str())) {
        filter.clear();
        only_updates = only_problems = false;
    }
}

std::vector<ModRowAction> draw_mod_list(ModsPageState& page, AppState& s, Jobs& jobs, const Profile& profile,
                                        bool editable) {
    // Clicks are collected here and returned. draw_mods_page acts on them once the drawing is
    // done, so no operation starts while the rows are still being walked.
    std::vector<ModRowAction> actions;
    if (page.rows.empty()) {
        italic_text(t("This profile has no mods."));
        if (editable) draw_mods_empty(s);
        return actions;
    }
    std::string needle = filter_needle(page.filter);
    const RowInputs inputs = row_inputs(page);
    // The positions from an earlier frame are used again while the row inputs, search words, two
    // filters and sort order are all unchanged. A new setting that affects the list must join this
    // comparison, or the list would go on showing the old result.
    const ShownRows* shown = page.shown ? &*page.shown : nullptr;
    if (!shown || shown->inputs != inputs || shown->needle != needle || shown->only_updates != page.only_updates ||
        shown->only_problems != page.only_problems || shown->sort != page.sort) {
        ShownRows next{inputs, needle, page.only_updates, page.only_problems, page.sort, {}};
        next.positions = visible_mod_rows(page.rows, needle, page.only_updates, page.only_problems,
                                          page.latest_versions.get(), page.held.get());
        // Only the positions are put in order; page.rows keeps its own order. The positions are
        // indexes into that vector and mean nothing for a later build of it.
        sort_mod_rows(next.positions, page.rows, page.sort, page.latest_versions.get(), page.held.get());
        page.shown = std::move(next);
    }
    const std::vector<size_t>& pos = page.shown->positions;
    // Clearing the filters changes the compared values, so the next frame finds the kept result
    // out of date and computes the positions again.
    if (pos.empty()) {
        draw_mods_no_match(page.filter, page.only_updates, page.only_problems);
        return actions;
    }
    // Takes the height that is left but at least 260 points, so a low window still shows several
    // rows and the page scrolls instead.
    float height = std::max(ImGui::GetContentRegionAvail().y - pt(8), pt(260));
    begin_child("mods-list", ImVec2(0, height), false);
    RowCtx ctx{page, s, jobs, profile, editable, jobs.operation.has_value(), actions};
    // Only the rows in view are drawn; the toolkit's own clipper is not used
    // because it draws every row while its text log is on.
    float row_h = pt(kRowHeight) + ImGui::GetStyle().ItemSpacing.y;
    float start = ImGui::GetCursorPosY();
    // The scroll offset becomes a list coordinate by taking off where the first row starts. With a
    // start of 8, a scroll of 500 and rows 50 high, the band begins at 492, so the first row drawn
    // is index 9, which covers 450 to 500.
    RowSpan span = visible_row_span(pos.size(), row_h, ImGui::GetScrollY() - start, ImGui::GetWindowHeight());
    for (size_t i = span.first; i < span.end; ++i) {
        // Each row is set at the place its index gives, so the rows skipped above it still take up
        // their height.
        ImGui::SetCursorPosY(start + row_h * static_cast<float>(i));
        draw_mod_row(page.rows[pos[i]], ctx);
    }
    // The list's full height, so the scroll bar covers every row.
    ImGui::SetCursorPosY(start + span.total);
    ImGui::Dummy(ImVec2(1, 0));
    ImGui::EndChild();
    return actions;
}

void request_mod_toggle(ModsPageState& page, AppState& s, Jobs& jobs, const Profile& profile, const ModRef& mod,
                        bool enable) {
    // Asked again even though the controls are greyed out during an operation: the game may have
    // started since, or the profile may not allow edits. The check shows its own message, so a
    // plain return is enough.
    if (!check_mods_editable(s, jobs.operation.has_value(), profile)) return;
    if (mod.key().rfind("BepInEx-BepInExPack", 0) == 0) return;
    std::string title = fmt::format("{}: {}", tr(enable ? "Enable" : "Disable"), mod.name);
    std::string warning;
    if (!enable) {
        // Only enabled dependents count, because a disabled mod does not miss a dependency that is
        // switched off. The names go into the text handed to the operation; they do not stop it.
        auto names = enabled_dependents(page.rows, mod);
        if (!names.empty())
            warning = trf(" ⚠ Warning: these mods depend on it: {list}.", "{list}", fmt::format("{}", fmt::join(names, ", ")));
    }
    (void)start_op_toggle_mod(jobs, title, profile.path, mod, enable, warning);
}

void request_mod_update(AppState& s, Jobs& jobs, const Profile& profile, const ModRef& mod, const std::string& version) {
    // The version comes from the action and not from a new lookup, so the version installed is the
    // one the row offered when it was clicked.
    if (!check_mods_editable(s, jobs.operation.has_value(), profile)) return;
    std::string title = fmt::format("{}: {} {}", tr("Update"), mod.name, version);
    (void)start_op_update_mod(jobs, title, s.ts, profile, mod, version);
}

// Called in each frame that draws the list; it does nothing until a Remove click has set
// pending_remove. The removal itself starts only from the dialog's confirm button.
void draw_remove_mod_confirm(ModsPageState& page, AppState& s, Jobs& jobs, const Profile& profile) {
    if (!page.pending_remove) return;
    // A copy, because pending_remove is cleared below as soon as the dialog closes, before the
    // operation is started with this mod.
    ModRef mod = *page.pending_remove;
    // Disabled dependents are named too, unlike in the warning for switching a mod off: once the
    // mod is gone, they could not be enabled again without it.
    auto deps = dependent_names(page.rows, mod);
    std::string text = trf("Remove this mod: {name} {version}?\nIts settings (config files) are kept.", "{name}", mod.name);
    text = fill_placeholder(text, "{version}", mod.version);
    if (!deps.empty())
        text += trf("\n\nWarning: these mods depend on it: {list}.", "{list}", fmt::format("{}", fmt::join(deps, ", ")));
    bool confirmed = confirm_dialog("mods-uninstall", page.remove_dialog_open, tr("Remove mod"), text, tr("Remove"));
    // A closed dialog clears the request whether it was confirmed or not, so the question does not
    // come back in the next frame.
    if (!page.remove_dialog_open) page.pending_remove.reset();
    if (!confirmed) return;
    // The dialog may have stood open for a while. An operation or the game may have started since
    // the Remove click, so the conditions are checked at the moment of confirming.
    if (!check_mods_editable(s, jobs.operation.has_value(), profile)) return;
    if (mod.key().rfind("BepInEx-BepInExPack", 0) == 0) return;
    (void)start_op_remove_mod(jobs, fmt::format("{}: {}", tr("Remove"), mod.name), profile.path, mod);
}

// ---- Details panel ----

// The plugin GUIDs of an installed mod: the index is local, so they show
// before Thunderstore's details arrive, and when they cannot.
void draw_plugin_guids(const ModsPageState& page, const ModRef& mod, const InstalledMod* inst) {
    std::string guids = mod_plugin_guids(page.plugin_index.get(), mod);
    // A mod the profile does not have shows no GUIDs, even when the index knows some under its
    // name.
    if (!inst || guids.empty()) return;
    weak_text(fmt::format("{} {}", tr("Plugin GUIDs:"), guids));
    gap(4);
}

// The header of fetched details: icon, name, installed line, description,
// counters and links.
void draw_mod_details_head(ModsPageState& page, AppState& s, Jobs& jobs, const ModRef& mod, const InstalledMod* inst) {
    // The caller must have seen to it that the details are there: draw_mod_details comes here only
    // when they have arrived and no error stands in their place.
    const PackageDetail& d = *page.details;
    draw_mod_icon(s, jobs, d.icon_url, 72);
    ImGui::SameLine();
    ImGui::BeginGroup();
    strong_text(d.name);
    weak_text(fmt::format("{}: {}", tr("by"), mod.namespace_));
    if (!inst) {
        text_view(t("Not installed in this profile."));
    } else {
        std::string v = inst->mod.version;
        // The first listed version is taken as the newest. While the versions are not loaded, or
        // when the list is empty, the line names only the installed version.
        if (page.versions && !page.versions->empty() && is_newer_version(v, page.versions->front().version_number)) {
            std::string txt = trf("Installed: {v}, latest: {l}", "{v}", v);
            colored_text(kColorWarning, fill_placeholder(txt, "{l}", page.versions->front().version_number));
        } else {
            colored_text(kColorGood, trf("Installed: {v}", "{v}", v));
        }
    }
    if (d.is_deprecated) {
        ImGui::SameLine();
        draw_badge(t("Deprecated"), kColorError);
    }
    ImGui::EndGroup();
    gap(6);
    if (!d.description.empty()) {
        text_view(d.description);
        gap(4);
    }
    draw_plugin_guids(page, mod, inst);
    std::string stats = trf("⬇ {downloads} downloads · ★ {ratings} · {size}", "{downloads}", format_count(d.download_count));
    stats = fill_placeholder(stats, "{ratings}", format_count(d.rating_count));
    weak_text(fill_placeholder(stats, "{size}", format_size(d.size)));
    if (d.website_url.size() > 3 && is_web_address(d.website_url)) {
        if (ImGui::SmallButton(t("Website").c_str())) open_link(d.website_url);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", d.website_url.c_str());
        ImGui::SameLine();
    }
    // Offered only when the website is a GitHub repository. The two parts found are its owner and
    // repository name, from which the address of the issues page is put together.
    if (auto gh = parse_github_repo_url(d.website_url)) {
        std::string issues = fmt::format("https://github.com/{}/{}/issues", gh->first, gh->second);
        if (ImGui::SmallButton(t("🐞 Bug reports (GitHub)").c_str())) open_link(issues);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", t("Known bugs and fixes, reported by other players").c_str());
    }
    // The Website button leaves the cursor on its own line for a second button. This ends that
    // line, with or without the GitHub button.
    ImGui::NewLine();
}

void draw_mod_details(ModsPageState& page, AppState& s, Jobs& jobs, const ModRef& mod) {
    ImGui::PushFont(ui_font(FontRole::Large));
    ImGui::TextUnformatted(t("Mod details").c_str());
    ImGui::PopFont();
    std::string close = t("✖ Close");
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(close.c_str()).x -
                    ImGui::GetStyle().FramePadding.x * 2);
    if (ImGui::Button(close.c_str())) {
        // Clears the results and the identities they were fetched for. show_mod_details would
        // start nothing for a mod that still counts as open, so without the first reset the same
        // mod could not be opened again.
        page.details_mod.reset();
        page.details.reset();
        page.versions.reset();
        page.details_error.reset();
        page.versions_error.reset();
        page.readme_for.reset();
        page.readme = ReadmeLoading{};
        page.changelog_for.reset();
        page.changelog = ReadmeLoading{};
        return;
    }
    // A mod installed from a file is described from the scan alone. Its name may belong to a
    // different package on Thunderstore, so everything below is skipped.
    const InstalledMod* local = find_local_mod(page, mod);
    if (local) {
        draw_local_mod_details(*local);
        return;
    }
    // Stays null when the mod is not in this profile or no scan has finished. The keys are
    // compared without regard to ASCII case, as in find_local_mod.
    const InstalledMod* inst = nullptr;
    if (page.scan)
        for (const auto& im : *page.scan)
            if (ascii_lower(im.mod.key()) == ascii_lower(mod.key())) {
                inst = &im;
                break;
            }
    // Waits until one of the two has arrived. The GUIDs are shown meanwhile because they need no
    // answer from Thunderstore.
    if (!page.details && !page.details_error) {
        spinner();
        ImGui::SameLine();
        text_view(t("Loading details…"));
        gap(4);
        draw_plugin_guids(page, mod, inst);
        return;
    }
    // A failed detail fetch takes the header's place; the versions, the
    // browser link and the README do not need it.
    if (page.details_error) {
        error_label(*page.details_error);
        draw_plugin_guids(page, mod, inst);
    } else {
        draw_mod_details_head(page, s, jobs, mod, inst);
    }
    gap(6);
    if (ImGui::Button(t("🌐 Open in the Mod browser").c_str())) s.pending_actions.push_back(BrowseMod{mod.namespace_, mod.name});
    gap(6);
    // Version area.
    const Profile* selected = s.selected_profile();
    if (page.versions_error) {
        error_label(fmt::format("{}: {}", tr("The versions cannot be loaded"), *page.versions_error));
        gap(6);
    }
    // The picker needs an installed mod to change and at least one version to offer, since the
    // first entry of the list is read below as the latest.
    if (selected && inst && page.versions && !page.versions->empty()) {
        Profile profile = *selected;
        ImGui::Separator();
        strong_text(t("Version"));
        if (is_bepinex_pack_entry(inst->mod)) {
            small_text(t("BepInExPack changes with the modpack (or a new profile), not on its own."));
        } else if (!is_editable(profile)) {
            small_text(t("This profile's mods are managed elsewhere (modpack owner or Gale), so the version cannot be changed here."));
        } else {
            const std::string latest = page.versions->front().version_number;
            bool held = is_mod_held(page.held.get(), inst->mod);
            // Starts from the installed version and takes the remembered choice only if the list
            // contains it. Installed 1.2.0 with a remembered 1.1.0 shows 1.1.0 while that is
            // listed, and 1.2.0 otherwise.
            std::string pick = inst->mod.version;
            if (page.version_choice)
                for (const auto& v : *page.versions)
                    if (v.version_number == *page.version_choice) pick = v.version_number;
            std::string shown = pick == inst->mod.version ? trf("{v} (installed)", "{v}", pick) : pick;
            ImGui::SetNextItemWidth(pt(220));
            if (ImGui::BeginCombo("##mods-version-pick", shown.c_str())) {
                for (const auto& v : *page.versions) {
                    std::string label = fmt::format("{} · {}", v.version_number, format_local_date(v.datetime_created));
                    if (v.version_number == inst->mod.version) label += fmt::format(" · {}", tr("installed"));
                    if (v.version_number == latest) label += fmt::format(" · {}", tr("latest"));
                    if (ImGui::Selectable(fmt::format("{}##{}", label, v.version_number).c_str(), v.version_number == pick))
                        pick = v.version_number;
                }
                ImGui::EndCombo();
            }
            ImGui::SameLine();
            VersionButton b = version_button(pick, inst->mod.version, latest);
            ImGui::BeginDisabled(jobs.operation.has_value());
            // The check runs only on a click, because it sets a status message when it refuses.
            if (ImGui::Button(b.label.c_str()) && check_mods_editable(s, jobs.operation.has_value(), profile)) {
                std::string title = fmt::format("{}: {} {}", tr("Version"), inst->mod.name, pick);
                (void)start_op_version_pick(jobs, title, s.ts, profile, inst->mod, pick, latest);
            }
            ImGui::EndDisabled();
            // Refers to the change button, the last item drawn. The flag lets the explanation
            // appear while the button is greyed out by a running operation.
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", b.tooltip.c_str());
            page.version_choice = pick;
            if (held) {
                colored_text(kColorWarning, trf("📌 Held at {v}: updates and \"Update all\" skip it.", "{v}", inst->mod.version));
                ImGui::SameLine();
                if (ImGui::Button(t("Release hold").c_str())) release_mod_hold(page, s, profile, inst->mod);
            }
        }
    }
    // README.
    std::string v;
    // Picks the version whose texts are shown: the installed one, unless it is the unknown "?",
    // then the first listed one, then the one named in the details. If none is known, README and
    // changelog are left out.
    if (inst && inst->mod.version != "?") v = inst->mod.version;
    else if (page.versions && !page.versions->empty()) v = page.versions->front().version_number;
    else if (page.details) v = page.details->latest_version_number;
    if (!v.empty()) {
        std::string identity = fmt::format("{}-{}-{}", mod.namespace_, mod.name, v);
        std::string title = trf("Description (README) – {v}", "{v}", v);
        // The part after "###" alone makes the header's ID. The title changes with the version,
        // and without the fixed part a header the user had opened would close again.
        if (ImGui::CollapsingHeader(fmt::format("{}###mods-readme", title).c_str())) {
            // The README is fetched only while its header is open, and only once per package and
            // version. The identity is set before the task starts, so the following frames do not
            // start it again.
            if (!page.readme_for || *page.readme_for != identity) {
                page.readme_for = identity;
                page.readme = ReadmeLoading{};
                start_task_mods_readme(jobs, s.ts, mod.namespace_, mod.name, v, identity);
            }
            draw_readme(page.readme, page.readme_view);
        }
        gap(4);
        draw_mod_changelog(page, s, jobs, mod, inst, v);
    }
    // Versions.
    if (page.versions) {
        std::string title = trf("Versions ({n})", "{n}", std::to_string(page.versions->size()));
        if (ImGui::CollapsingHeader(fmt::format("{}###mods-versions", title).c_str(), ImGuiTreeNodeFlags_DefaultOpen)) {
            // At most 12 versions are listed. The box is as high as its lines need plus 8 points,
            // up to 220 points, and scrolls beyond that.
            float rows = static_cast<float>(std::min<size_t>(12, page.versions->size()));
            begin_child("mods-versions-list", ImVec2(0, std::min(pt(220), rows * ImGui::GetTextLineHeightWithSpacing() + pt(8))));
            for (size_t i = 0; i < page.versions->size() && i < 12; ++i) {
                const VersionInfo& vi = (*page.versions)[i];
                ImGui::PushFont(ui_font(FontRole::Strong));
                ImGui::TextUnformatted(vi.version_number.c_str());
                ImGui::PopFont();
                ImGui::SameLine();
                weak_text(fmt::format("· {} · ⬇ {}", format_local_date(vi.datetime_created), format_count(vi.download_count)));
            }
            ImGui::EndChild();
        }
    }
}

// ---- Config editor ----

int text_resize(ImGuiInputTextCallbackData* data) {
    // Lets ImGui's text fields grow a std::string. Each field passes the string's capacity plus
    // one as the buffer size and the string itself as user data. ImGui calls back when the text
    // needs another length.
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* str = static_cast<std::string*>(data->UserData);
        str->resize(static_cast<size_t>(data->BufTextLen));
        // Resizing may move the string's memory, so ImGui must be given the new address; it would
        // otherwise go on writing into the old buffer.
        data->Buf = str->data();
    }
    return 0;
}

std::string setting_value_in(const std::string& edited, const CfgEntry& setting) {
    // Looks the setting up again by its line in the edited text. If no setting stands on that
    // line, the value it was parsed with is used.
    for (const auto& e : parse_bepinex_cfg(edited))
        if (e.line_index == setting.line_index) return e.value;
    return setting.value;
}

// The true/false choice; a pick is returned even when it is the shown word.
void bool_choice_list(std::string& current, bool& changed) {
    for (const char* w : {"true", "false"})
        if (ImGui::Selectable(w, current == w)) {
            current = w;
            changed = true;
        }
}

// The acceptable values in their order, the current one marked.
void acceptable_value_choice_list(const std::vector<std::string>& values, std::string& current, bool& changed) {
    for (const auto& a : values)
        if (ImGui::Selectable(a.c_str(), a == current)) {
            current = a;
            changed = true;
        }
}

std::optional<std::string> config_setting_editor(const CfgEntry& setting, const std::string& edited, float width) {
    std::string value = setting_value_in(edited, setting);
    // Treated as a yes/no choice when the type says so in whatever case, or when the acceptable
    // values are exactly "true" and "false" in either order.
    bool boolean = (setting.setting_type && ascii_lower(*setting.setting_type) == "boolean") ||
                   (setting.acceptable_values.size() == 2 &&
                    ((setting.acceptable_values[0] == "true" && setting.acceptable_values[1] == "false") ||
                     (setting.acceptable_values[0] == "false" && setting.acceptable_values[1] == "true")));
    std::string id = fmt::format("##cfg-setting{}", setting.line_index);
    bool changed = false;
    if (boolean) {
        // "True" is shown as true, and a text such as "yes" as false. That is only the display:
        // the file's text stays as it is until one of the two words is picked.
        std::string shown = ascii_lower(value) == "true" ? "true" : "false";
        ImGui::SetNextItemWidth(std::min(width, pt(120)));
        if (ImGui::BeginCombo(id.c_str(), shown.c_str())) {
            bool_choice_list(shown, changed);
            ImGui::EndCombo();
        }
        if (changed) return shown;
    } else if (!setting.acceptable_values.empty()) {
        ImGui::SetNextItemWidth(std::min(width, pt(200)));
        if (ImGui::BeginCombo(id.c_str(), value.c_str())) {
            acceptable_value_choice_list(setting.acceptable_values, value, changed);
            ImGui::EndCombo();
        }
        if (changed) return value;
    } else {
        // The field edits a copy of the whole value, however long it is.
        ImGui::SetNextItemWidth(std::max(width - pt(10), pt(80)));
        if (ImGui::InputText(id.c_str(), value.data(), value.capacity() + 1, ImGuiInputTextFlags_CallbackResize,
                             text_resize, &value)) {
            // " 5 " is stored as "5". An emptied field returns nothing, so the edited text keeps
            // its last value while the user clears the field to type a new one.
            std::string trimmed(trim_unicode(value));
            if (!trimmed.empty()) return trimmed;
        }
    }
    return std::nullopt;
}

// The settings the search keeps (the query is trimmed and lower-cased).
std::vector<const CfgEntry*> filter_config_settings(const std::vector<CfgEntry>& all, std::string_view query) {
    // The pointers refer to the parsed vector, which must outlive them; draw_config_form holds it
    // for the whole frame.
    std::vector<const CfgEntry*> shown;
    for (const auto& e : all)
        if (cfg_entry_matches(query, e)) shown.push_back(&e);
    return shown;
}

void draw_config_search_row(ConfigEditorState& ed, std::string_view query, size_t shown, size_t all) {
    std::string buf = ed.search;
    ImGui::SetNextItemWidth(pt(260));
    if (ImGui::InputTextWithHint("##cfg-search", t("🔍 Search settings…").c_str(), buf.data(), buf.capacity() + 1,
                                 ImGuiInputTextFlags_CallbackResize, text_resize, &buf))
        ed.search = buf;
    // The query is trimmed already, so a search of blanks alone counts as none and shows neither
    // the count nor the clear button.
    if (query.empty()) return;
    ImGui::SameLine();
    weak_text(fmt::format("{} / {}", shown, all));
    ImGui::SameLine();
    if (ImGui::SmallButton("✖##cfg-search-clear")) ed.search.clear();
}

// Key and type, description and default of one setting, `width` wide.
void draw_setting_text(const CfgEntry& e, float width) {
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::PushFont(ui_font(FontRole::Strong));
    ImGui::TextUnformatted(e.key.c_str());
    ImGui::PopFont();
    if (e.setting_type) {
        ImGui::SameLine();
        small_text(*e.setting_type);
    }
    if (!e.description.empty()) weak_text(e.description);
    if (e.default_value) weak_text(trf("Default: {d}", "{d}", *e.default_value));
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
}

// The text beside the value editor from 520 points on, above it below that.
std::optional<std::string> draw_setting_columns(const CfgEntry& e, const std::string& edited, float w) {
    // At a width of 600 points the text gets 600 - 252 = 348, and the editor starts at 600 - 240 =
    // 360, which leaves 12 between them. Below 520 points the two are stacked instead.
    if (w >= pt(520)) {
        float x = ImGui::GetCursorPosX();
        draw_setting_text(e, w - pt(252));
        ImGui::SameLine();
        ImGui::SetCursorPosX(x + w - pt(240));
        return config_setting_editor(e, edited, pt(240));
    }
    draw_setting_text(e, w);
    gap(4);
    return config_setting_editor(e, edited, std::min(w, pt(240)));
}

// One setting, its content `w` wide, in a rounded frame of the theme's
// frame colour with an inner margin of 8 points.
std::optional<std::string> draw_config_setting_row(const CfgEntry& e, const std::string& edited, float w) {
    // The line index is unique within the file, so two settings with the same key in different
    // sections keep separate widgets.
    ImGui::PushID(static_cast<int>(e.line_index));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The frame lies behind the content, but its height is known only once the content is drawn.
    // The content therefore goes into channel 1 first and the frame into channel 0 after it;
    // merging puts channel 0 underneath.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImVec2 start = ImGui::GetCursorScreenPos();
    float margin = pt(8);
    ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
    ImGui::BeginGroup();
    std::optional<std::string> v = draw_setting_columns(e, edited, w);
    ImGui::EndGroup();
    // Reads the rectangle of the group just ended, so no other item may come between EndGroup and
    // this line.
    ImVec2 end(start.x + w + 2 * margin, ImGui::GetItemRectMax().y + margin);
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(start, end, ImGui::GetColorU32(ImGuiCol_FrameBg), pt(6));
    dl->ChannelsMerge();
    // The content was placed by moving the cursor, which does not count the margin. Going back and
    // laying one Dummy over the whole frame makes the next setting start below its lower edge.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
    ImGui::PopID();
    return v;
}

void draw_config_form(ConfigEditorState& ed, float height) {
    // The edited text is the only copy of the settings. The form parses it anew in each frame, so
    // changes typed in the raw view appear here without any extra step.
    std::vector<CfgEntry> all = parse_bepinex_cfg(ed.edited_text);
    std::string query = to_lower_unicode(trim_unicode(ed.search));
    std::vector<const CfgEntry*> shown = filter_config_settings(all, query);
    draw_config_search_row(ed, query, shown.size(), all.size());
    if (!query.empty() && shown.empty()) italic_text(t("No setting matches the search."));
    // The path is part of the child's ID, so each file keeps its own scroll position.
    begin_child(fmt::format("config-editor-form{}", ed.path).c_str(), ImVec2(0, std::max(height - pt(34), pt(100))));
    float w = ImGui::GetContentRegionAvail().x - pt(16);
    std::string section;
    // Edits are collected during the loop and applied after it. The rows are found by line index,
    // so all of them have to be drawn from the same text.
    std::vector<std::pair<size_t, std::string>> edits;
    for (const CfgEntry* e : shown) {
        // A heading is drawn where the section changes from one shown setting to the next, so
        // sections emptied by the search have none. Settings that stand before the first section
        // have an empty name and get no heading.
        if (e->section != section) {
            section = e->section;
            gap(6);
            ImGui::PushFont(ui_font(FontRole::Strong));
            colored_text(IM_COL32(126, 231, 135, 255), section);
            ImGui::PopFont();
            ImGui::Separator();
        }
        if (auto v = draw_config_setting_row(*e, ed.edited_text, w)) edits.emplace_back(e->line_index, *v);
        gap(4);
    }
    ImGui::EndChild();
    for (auto& [line, value] : edits) ed.edited_text = apply_cfg_edits(ed.edited_text, {{line, value}});
}

// A code editor's field: the mono face, Tab typed into the text, 24 rows.
void draw_config_text_view(ConfigEditorState& ed) {
    ImGui::PushFont(ui_font(FontRole::Mono));
    float rows = ImGui::GetTextLineHeight() * 24 + ImGui::GetStyle().FramePadding.y * 2;
    // Edits the text in place, unlike the search field, which works on a copy. Each keystroke
    // therefore already counts for the unsaved-changes test.
    ImGui::InputTextMultiline("##cfg-raw", ed.edited_text.data(), ed.edited_text.capacity() + 1, ImVec2(-1, rows),
                              ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_AllowTabInput, text_resize,
                              &ed.edited_text);
    ImGui::PopFont();
}

void draw_config_header(const ConfigEditorState& ed, bool& close_request) {
    ImGui::PushFont(ui_font(FontRole::Heading));
    ImGui::TextUnformatted(t("Config files").c_str());
    ImGui::PopFont();
    std::string close = t("✖ Close");
    float button = ImGui::CalcTextSize(close.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - button, ImGui::GetCursorPosX()));
    if (ImGui::Button(close.c_str())) close_request = true;
    ImGui::PushFont(ui_font(FontRole::Mono));
    weak_text(ed.display_path);
    ImGui::PopFont();
}

// The toolbar only reports clicks on a tab or "Reload". Both would replace the edited text, so
// draw_config_editor_body first sends them through unless_unsaved.
struct ConfigToolbarClicks {
    std::optional<size_t> file;
    bool reload = false;
};

// File tabs, view choice, "Format JSON" and "Reload"; gives what was clicked.
ConfigToolbarClicks draw_config_toolbar(ConfigEditorState& ed, const std::vector<const ConfigFileEntry*>& files,
                                        std::optional<size_t> index) {
    ConfigToolbarClicks clicked;
    if (files.size() > 1) {
        size_t sel = index.value_or(0);
        ImGui::PushFont(ui_font(FontRole::Mono));
        for (size_t i = 0; i < files.size(); ++i) {
            if (i) ImGui::SameLine();
            // The tabs sit in the modal itself: a plain selectable there would close it.
            if (ImGui::Selectable(fmt::format("{}##file{}", files[i]->display_path, i).c_str(), i == sel,
                                  ImGuiSelectableFlags_DontClosePopups,
                                  ImVec2(ImGui::CalcTextSize(files[i]->display_path.c_str()).x, 0)))
                clicked.file = i;
        }
        ImGui::PopFont();
        ImGui::Separator();
    }
    if (!ed.is_json) {
        if (ImGui::RadioButton(t("Form view").c_str(), !ed.raw_view)) ed.raw_view = false;
        ImGui::SameLine();
    }
    if (ImGui::RadioButton(t("Raw text").c_str(), ed.raw_view)) ed.raw_view = true;
    if (ed.is_json) {
        ImGui::SameLine();
        if (ImGui::Button(t("Format JSON").c_str())) {
            // On an error the text is left untouched and the message is shown. A text that was
            // reformatted counts as an unsaved edit like one that was typed.
            auto r = reformat_json(ed.edited_text);
            if (r.ok()) ed.edited_text = r.value();
            else ed.error = r.error().full();
        }
    }
    ImGui::SameLine();
    if (ImGui::Button(t("Reload").c_str()) && !ed.path.empty()) clicked.reload = true;
    return clicked;
}

// Compares the texts and keeps no flag, so typing a change and taking it back leaves nothing to
// save.
bool has_unsaved_edits(const ConfigEditorState& ed) { return ed.edited_text != ed.saved_text; }

// An error shown stays until a file is loaded again: a reload that reads
// does not take back what an earlier save or reformat said.
void reload_config_file(ConfigEditorState& ed) {
    // Setting both texts to what was read leaves no unsaved edits. If the file cannot be read,
    // both stay as they were.
    auto r = read_mod_config_file(ed.path);
    if (r.ok()) {
        ed.saved_text = ed.edited_text = r.value();
        ed.notice.reset();
    } else {
        ed.error = r.error().full();
    }
}

void open_config_file_tab(ConfigEditorState& ed, ModsPageState& page, const std::vector<const ConfigFileEntry*>& files,
                          size_t i) {
    // The index may come from an earlier frame, remembered while the question was shown, and the
    // list may have become shorter since.
    if (i >= files.size()) return;
    load_config_file(ed, *files[i]);
    page.config_file_index = i;
}

// Runs a step that would drop the edits, or asks first when there are some.
void unless_unsaved(ConfigEditorState& ed, DiscardThen then, size_t file, const std::function<void()>& step) {
    // Without edits the step runs at once. Otherwise it is not kept, since it refers to locals of
    // this frame: only its kind and the file index are noted, and apply_discard_answer carries out
    // the matching action after the answer. A new kind of step needs a case there too.
    if (!has_unsaved_edits(ed)) return step();
    ed.confirm_discard = true;
    ed.discard_then = then;
    ed.discard_file = file;
    // The question replaces the dialog from the next frame on: draw it without waiting for input.
    request_another_frame();
}

void draw_config_status_line(const ConfigEditorState& ed, const std::optional<std::string>& json_error) {
    // Unsaved changes hide the notice of the last save, which would no longer describe the text on
    // screen.
    bool dirty = has_unsaved_edits(ed);
    if (dirty) colored_text(kColorWarning, t("Unsaved changes"));
    else if (ed.notice) colored_text(kColorGood, *ed.notice);
    if (ed.is_json) {
        if (dirty || ed.notice) ImGui::SameLine();
        if (json_error) colored_text(kColorError, t("Not valid JSON"));
        else colored_text(kColorGood, t("Valid JSON"));
    }
    // With nothing to report the line is still taken up, so the form below does not jump when the
    // first edit is made.
    if (!dirty && !ed.notice && !ed.is_json) ImGui::NewLine();
}

}  // namespace

void save_config_edit(ConfigEditorState& ed, const Profile& profile) {
    // The outcome of the previous save is cleared first, so the message shown afterwards belongs
    // to this attempt.
    ed.error.reset();
    ed.notice.reset();
    // A read-only Gale profile is Gale's: nothing is written into it, and
    // the edits stay for a save once writing is allowed.
    if (is_read_only(profile)) {
        ed.error = t(kReadOnlyProfileMessage);
        return;
    }
    auto st = write_mod_config_file(ed.path, ed.edited_text);
    if (!st.ok()) {
        ed.error = st.error().full();
        return;
    }
    // Reached only after a successful write. A failed save returns earlier, so the edits still
    // count as unsaved and closing the editor asks about them.
    ed.saved_text = ed.edited_text;
    // What the save did: the file may hold this text already (written elsewhere meanwhile).
    switch (st.value()) {
        case ConfigFileSave::Unchanged:
            ed.notice = t("Nothing was written: the file already holds this text.");
            log_line(fmt::format("Config edit: {} already held the text ({})", ed.display_path, profile.name));
            break;
        case ConfigFileSave::Created:
            ed.notice = t("Saved (the file is new: there was nothing to back up).");
            log_line(fmt::format("Config edit saved: {} ({})", ed.display_path, profile.name));
            break;
        case ConfigFileSave::BackedUp:
            ed.notice = t("Saved (a timestamped .bak backup was written next to the file).");
            log_line(fmt::format("Config edit saved: {} ({})", ed.display_path, profile.name));
            break;
    }
}

namespace {

void draw_config_save_bar(ConfigEditorState& ed, const Profile& profile, bool& close_request) {
    bool dirty = has_unsaved_edits(ed);
    // Invalid JSON blocks saving, while an invalid .cfg text does not. The tooltip below names the
    // JSON error before the missing changes.
    bool invalid = ed.is_json && json_syntax_error(ed.edited_text).has_value();
    bool can_save = dirty && !invalid;
    ImGui::BeginDisabled(!can_save);
    ImGui::PushFont(ui_font(FontRole::Strong));
    bool save = ImGui::Button(t("💾 Save").c_str());
    ImGui::PopFont();
    ImGui::EndDisabled();
    if (!can_save && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", t(invalid ? "Fix the JSON error first" : "No changes").c_str());
    if (save) save_config_edit(ed, profile);
    ImGui::SameLine();
    if (ImGui::Button(t("Cancel").c_str())) close_request = true;
    if (ed.error) colored_text(kColorError, *ed.error);
}

void draw_config_editor_body(ConfigEditorState& ed, ModsPageState& page, const Profile& profile, ImVec2 size,
                             bool& close_request) {
    // The starting height is kept to measure what header, toolbar and status line take. With 700
    // available and 150 used, the text area gets 700 - 150 - 44 = 506, where the 44 points are
    // left for the save bar; it gets at least 120.
    float top = ImGui::GetCursorPosY();
    draw_config_header(ed, close_request);
    gap(6);
    std::vector<const ConfigFileEntry*> files;
    if (page.config_files) files = filter_config_entries(*page.config_files, ed.mod_ref, page.plugin_index.get());
    ConfigToolbarClicks clicked = draw_config_toolbar(ed, files, page.config_file_index);
    gap(6);
    if (clicked.file && *clicked.file < files.size())
        unless_unsaved(ed, DiscardThen::OpenFile, *clicked.file,
                       [&] { open_config_file_tab(ed, page, files, *clicked.file); });
    if (clicked.reload) unless_unsaved(ed, DiscardThen::Reload, 0, [&] { reload_config_file(ed); });
    // The question has to replace this dialog, so the rest of the body is not drawn once it is
    // pending.
    if (ed.confirm_discard) return;
    // No file has been loaded, so the first one is tried. A mod without config files ends here
    // with its message and without a save bar.
    if (ed.path.empty()) {
        if (files.empty()) {
            text_view(t("This mod has no config files."));
            return;
        }
        load_config_file(ed, *files.front());
        page.config_file_index = 0;
    }
    std::optional<std::string> json_error;
    if (ed.is_json) json_error = json_syntax_error(ed.edited_text);
    draw_config_status_line(ed, json_error);
    gap(4);
    float used = ImGui::GetCursorPosY() - top;
    float h = std::max(size.y - used - pt(44), pt(120));
    if (!ed.raw_view) {
        draw_config_form(ed, h);
    } else {
        begin_child(fmt::format("config-editor-text{}", ed.path).c_str(), ImVec2(0, h));
        draw_config_text_view(ed);
        ImGui::EndChild();
    }
    gap(6);
    draw_config_save_bar(ed, profile, close_request);
}

enum class DiscardAnswer { None, Discard, KeepEditing };

// The unsaved-changes question; without an answer it stays.
DiscardAnswer draw_discard_question() {
    // An invisible item 420 points wide: the dialog sizes itself to its content, and this sets its
    // least width.
    ImGui::Dummy(ImVec2(pt(420), 0));
    ImGui::PushFont(ui_font(FontRole::Heading));
    ImGui::TextUnformatted(t("Unsaved changes").c_str());
    ImGui::PopFont();
    ImGui::TextUnformatted(t("Discard the changes to this config file?").c_str());
    gap(10);
    DiscardAnswer answer = DiscardAnswer::None;
    if (ImGui::Button(t("Discard").c_str())) answer = DiscardAnswer::Discard;
    ImGui::SameLine();
    if (ImGui::Button(t("Keep editing").c_str())) answer = DiscardAnswer::KeepEditing;
    return answer;
}

// The modal at the top of the popup stack, with no other pop-up above it.
bool modal_is_topmost() {
    // Uses ImGui's internal stacks: one lists the pop-ups that are open, the other those being
    // drawn at this point. Equal sizes inside the modal mean that nothing is open above it. With a
    // drop-down list open the first is longer, and a click or Escape meant for the list does not
    // close the editor.
    ImGuiContext& g = *GImGui;
    return g.OpenPopupStack.Size == g.BeginPopupStack.Size;
}

}  // namespace

void release_mod_hold(ModsPageState& page, AppState& s, const Profile& profile, const ModRef& mod) {
    // Runs on the drawing thread, hence the lock wait named for it. On failure the page's holds
    // are left as they were.
    auto r = set_mod_hold(profile.id, profile.name, mod.key(), false, "released in the Mods screen", kDrawingThreadLockWait);
    if (!r.ok()) return set_error_string(s, state_file_failure_text(r.error(), "holds.json"));
    // The holds are read back from the store and not just edited here, so changes made by another
    // program show up as well.
    page.held.edit() = held_mods(profile.id);
    // Another program may have released it meanwhile: then nothing was done here.
    set_status_string(s, trf(*r ? "{name}: hold released." : "{name} was not held: nothing to release.", "{name}",
                             mod.name));
}

bool check_mods_editable(AppState& s, bool operation_running, const Profile& profile) {
    // The conditions are tested in this order, and the first that fails sets its message, so a
    // refused click gives one reason. A running operation comes first because it passes by itself.
    if (operation_running) {
        set_status(s, tr("Wait for the running operation to finish."));
        return false;
    }
    if (!is_editable(profile)) {
        set_error(s, tr("You cannot edit the mods in this profile (subscribed modpack or Gale profile). Make your own copy!"));
        return false;
    }
    if (is_game_running()) {
        set_error(s, kGameRunningMessage);
        return false;
    }
    return true;
}

void show_mod_details(ModsPageState& page, AppState& s, Jobs& jobs, ModRef mod) {
    // Opening the mod that is already shown keeps its loaded texts and starts no new request.
    if (page.details_mod && page.details_mod->key() == mod.key()) return;
    page.details_mod = mod;
    // The previous mod's results are cleared before the new request, so the panel shows "Loading
    // details…" and not another mod's data under the new name.
    page.details.reset();
    page.versions.reset();
    page.details_error.reset();
    page.versions_error.reset();
    page.readme_for.reset();
    page.version_choice.reset();
    page.readme = ReadmeLoading{};
    page.changelog_for.reset();
    page.changelog = ReadmeLoading{};
    // Thunderstore's record of the same name would be another package's.
    if (find_local_mod(page, mod)) return;
    start_task_mods_detail(jobs, s.ts, mod.namespace_, mod.name);
}

// Gives the scan's record of a mod that came from a file, or null. The pointer leads into
// page.scan and must not be kept once a new scan replaces it.
const InstalledMod* find_local_mod(const ModsPageState& page, const ModRef& mod) {
    if (!page.scan) return nullptr;
    for (const auto& im : *page.scan)
        if (im.local && ascii_iequals(im.mod.key(), mod.key())) return &im;
    return nullptr;
}

// Decides which changelog to ask for. With 1.2.0 installed and 1.4.0 known as the latest, it asks
// for 1.4.0 with 1.2.0 as the start, and the identity ends in "1.2.0..1.4.0". Otherwise it asks
// for the shown version alone. The caller fetches again when the identity differs.
std::optional<ChangelogRequest> changelog_request(const ModRef& mod, const InstalledMod* inst,
                                                  const std::map<std::string, std::string>& latest_versions,
                                                  const std::string& shown_version) {
    if (shown_version.empty()) return std::nullopt;
    ChangelogRequest r{shown_version, std::nullopt, fmt::format("{}-{}", mod.key(), shown_version)};
    // A local mod has no counterpart on Thunderstore, and the unknown version "?" cannot be
    // compared, so neither gets a range.
    if (inst && !inst->local && inst->mod.version != "?") {
        auto it = latest_versions.find(inst->mod.key());
        if (it != latest_versions.end() && is_newer_version(inst->mod.version, it->second)) {
            r.version = it->second;
            r.installed = inst->mod.version;
            r.identity = fmt::format("{}-{}..{}", mod.key(), inst->mod.version, it->second);
        }
    }
    return r;
}

namespace {

void draw_mod_changelog(ModsPageState& page, AppState& s, Jobs& jobs, const ModRef& mod, const InstalledMod* inst,
                        const std::string& shown_version) {
    auto req = changelog_request(mod, inst, page.latest_versions.get(), shown_version);
    if (!req) return;
    std::string span = req->installed ? fmt::format("{} → {}", *req->installed, req->version) : req->version;
    std::string title = trf("Changelog – {v}", "{v}", span);
    // Opens by itself when the text covers a pending update, and stays closed when it describes
    // only the shown version. The fixed ID after "###" keeps the user's choice when the range in
    // the title changes.
    if (ImGui::CollapsingHeader(fmt::format("{}###mods-changelog", title).c_str(),
                                req->installed ? ImGuiTreeNodeFlags_DefaultOpen : 0)) {
        if (!page.changelog_for || *page.changelog_for != req->identity) {
            page.changelog_for = req->identity;
            page.changelog = ReadmeLoading{};
            start_task_mods_changelog(jobs, s.ts, mod.namespace_, mod.name, req->version, req->installed,
                                      req->identity);
        }
        draw_changelog(page.changelog, page.changelog_view);
    }
    gap(4);
}

void draw_local_mod_details(const InstalledMod& m) {
    strong_text(m.mod.name);
    ImGui::SameLine();
    draw_badge(t("local"), kColorNote);
    weak_text(fmt::format("{}: {}", tr("by"), m.mod.namespace_));
    colored_text(kColorGood, trf("Installed: {v}", "{v}", m.mod.version));
    gap(6);
    // A wrap position of 0 breaks the text at the right edge of the window's content.
    ImGui::PushTextWrapPos(0.0f);
    if (!m.description.empty()) {
        text_view(m.description);
        gap(4);
    }
    text_view(t("Installed from a zip file: Thunderstore has no details, versions, changelog or updates for it. "
                "Install a newer zip of it to update it."));
    ImGui::PopTextWrapPos();
    if (!m.dependencies.empty()) {
        gap(4);
        strong_text(t("Dependencies:"));
        for (const auto& d : m.dependencies) text_view(d);
    }
}

}  // namespace

void draw_changelog(const ReadmeState& changelog, MarkdownView& view) {
    // Only a blank text is handled here, because draw_readme would report it as a missing
    // description. Loading, errors and real text are drawn the same way for both.
    if (auto* text = std::get_if<std::string>(&changelog); text && trim_unicode(*text).empty()) {
        italic_text(t("No changelog."));
        return;
    }
    draw_readme(changelog, view);
}

void draw_mod_icon(AppState& s, Jobs& jobs, const std::string& url, float size) {
    float px = pt(size);
    ImVec2 box(px, px);
    // An empty address is treated as not found, so it gets the placeholder and, further down,
    // returns before a request is considered.
    auto it = url.empty() ? s.icon_states.end() : s.icon_states.find(url);
    if (it != s.icon_states.end()) {
        if (auto* ready = std::get_if<IconReady>(&it->second)) {
            // An icon that is ready but gives no texture falls through to the placeholder. Its
            // state stays ready, so it is not requested again.
            if (void* tex = icon_texture(ready->path)) {
                ImGui::Image(tex, box);
                return;
            }
        }
    }
    ImVec2 p = ImGui::GetCursorScreenPos();
    // Tested before the Dummy, since the test starts at the cursor, which the Dummy moves. An icon
    // out of view keeps its space but starts no download, so a long list asks only for what is
    // scrolled into sight.
    bool visible = ImGui::IsRectVisible(box);
    ImGui::Dummy(box);
    if (!visible) return;
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + px, p.y + px), IM_COL32(70, 70, 70, 255), pt(4));
    if (url.empty()) return;
    // An address without a state is requested at once. A failed one waits 60 seconds from its
    // recorded failure: failed at second 100, it is tried again from second 160 on. A failure with
    // no recorded time is not retried.
    bool request = it == s.icon_states.end();
    if (!request && std::holds_alternative<IconFailed>(it->second)) {
        // The lock is held only while the failure time is looked up and ends before the request
        // below is started.
        std::lock_guard lock(icon_failures().mutex);
        auto f = icon_failures().at.find(url);
        if (f != icon_failures().at.end()) {
            auto retry_at = f->second + std::chrono::seconds(60);
            request = monotonic_now() >= retry_at;
            // Shown and waiting: the retry comes at its time without input.
            if (!request) request_frame_at(retry_at);
        }
    }
    if (!request) return;
    if (is_thunderstore_url(url)) {
        // Marked as loading before the task starts, so the next frame finds a state and does not
        // start the same download again.
        s.icon_states[url] = IconLoading{};
        start_task_mod_icon(jobs, s.ts, url);
    } else {
        push_log(s, fill_placeholder("Skipped the icon (not a Thunderstore address): {}", "{}", url));
        // Marked as failed without recording a time here, so the refusal is logged once and not in
        // each frame.
        s.icon_states[url] = IconFailed{};
    }
}

void load_config_file(ConfigEditorState& ed, const ConfigFileEntry& entry) {
    auto r = read_mod_config_file(entry.path);
    // A file that cannot be read leaves the one already loaded in place, with its path and edits,
    // and only the error is added.
    if (!r.ok()) {
        ed.error = r.error().full();
        return;
    }
    ed.path = entry.path.string();
    ed.display_path = entry.display_path;
    ed.is_json = entry.kind == ConfigFileKind::Json;
    ed.saved_text = ed.edited_text = r.value();
    ed.error.reset();
    ed.notice.reset();
}

namespace {

// The answer's step: false when the editor closes.
bool apply_discard_answer(ConfigEditorState& ed, ModsPageState& page) {
    // Taken back before the step runs, so the editor and not the question is drawn in the next
    // frame.
    ed.confirm_discard = false;
    switch (ed.discard_then) {
        case DiscardThen::Close:
            return false;
        case DiscardThen::OpenFile: {
            std::vector<const ConfigFileEntry*> files;
            // The list is built again, because the pointers from the frame of the click are gone.
            // Only the file's index was kept.
            if (page.config_files) files = filter_config_entries(*page.config_files, ed.mod_ref, page.plugin_index.get());
            open_config_file_tab(ed, page, files, ed.discard_file);
            break;
        }
        case DiscardThen::Reload:
            reload_config_file(ed);
            break;
    }
    ed.discard_then = DiscardThen::Close;
    return true;
}

// A text field that is being edited at the start of the frame.
bool text_field_active() {
    // True only when the active widget is a text input. Has to be asked before this frame's fields
    // are drawn, because a field that handles Escape gives up being active.
    ImGuiID id = ImGui::GetActiveID();
    return id != 0 && ImGui::GetInputTextState(id) != nullptr;
}

}  // namespace

void draw_config_editor(ModsPageState& page, const Profile& profile) {
    if (!page.config_editor) return;
    // The state is moved out of the page and put back only on the paths where the editor stays
    // open. Returning without putting it back is what closes it, so a new early return must first
    // decide which of the two it means.
    ConfigEditorState ed = std::move(*page.config_editor);
    page.config_editor.reset();
    if (ed.confirm_discard) {
        const char* id = "vorda-config-discard";
        // Stays true unless the answer was to discard the edits and close. Without an answer, the
        // state goes back with the question still pending, and it is asked again in the next
        // frame.
        bool keep = true;
        if (begin_modal_dialog(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
            modal_settling();
            DiscardAnswer answer = draw_discard_question();
            // Cancelling the question means to go on editing, so a stray key press does not cost
            // the edits.
            if (answer == DiscardAnswer::None && modal_cancel_pressed()) answer = DiscardAnswer::KeepEditing;
            if (answer == DiscardAnswer::Discard) keep = apply_discard_answer(ed, page);
            if (answer == DiscardAnswer::KeepEditing) ed.confirm_discard = false;
            if (!keep || !ed.confirm_discard) ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        // The editor's dialog comes back in the next frame, which is drawn without waiting for input.
        if (keep && !ed.confirm_discard) request_another_frame();
        if (keep) page.config_editor = std::move(ed);
        return;
    }
    const std::string opened = ed.path;
    // The path is part of the ID, so each file has its own dialog with its own widget states.
    std::string id = fmt::format("vorda-config-editor##{}", opened);
    ImVec2 display = ImGui::GetIO().DisplaySize;
    // At scale 1, a display of 1280 by 720 gives 1280 - 64 = 1216, cut to 1000, by 720 - 64 = 656,
    // which lies within its limits.
    ImVec2 size(std::clamp(display.x - pt(64), pt(300), pt(1000)), std::clamp(display.y - pt(64), pt(260), pt(760)));
    bool close_request = false;
    // Escape in a field only leaves the field: the toolkit puts back the text
    // the field had when it was entered, so the edits are put back after it.
    bool escape = named_key_pressed(ImGuiKey_Escape);
    bool escape_in_field = escape && text_field_active();
    std::optional<std::pair<std::string, std::string>> kept;
    // The path is kept beside the text: it is put back only if the same file is still loaded after
    // the body was drawn, since another file's text must not be overwritten with it.
    if (escape_in_field) kept.emplace(ed.path, ed.edited_text);
    ImGui::SetNextWindowSize(size);
    // In the middle each time it opens: a dialog opened again would otherwise come back a pixel to the right.
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (begin_modal_dialog(id.c_str(), nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize)) {
        modal_settling();
        draw_config_editor_body(ed, page, profile, ImVec2(size.x - pt(16), size.y - pt(16)), close_request);
        if (modal_is_topmost()) {
            // Escape pressed inside a field is excluded here, so leaving a field does not also
            // close the editor.
            if ((escape && !escape_in_field) || modal_cancel_pressed()) close_request = true;
            if (ImGui::IsMouseClicked(0) &&
                !ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
                close_request = true;
        }
        if (kept && kept->first == ed.path) ed.edited_text = std::move(kept->second);
        // The step is empty because closing needs nothing but the missing put-back at the end. The
        // call is made for its question when there are unsaved edits.
        if (close_request) unless_unsaved(ed, DiscardThen::Close, 0, [] {});
        // The pop-up also closes when the question is pending, because the question is a modal of
        // its own that takes this one's place.
        if ((close_request && !has_unsaved_edits(ed)) || ed.confirm_discard) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    if (close_request && !ed.confirm_discard) return;
    // Another file has a dialog of its own, which replaces this one in the next frame.
    if (ed.path != opened) request_another_frame();
    page.config_editor = std::move(ed);
}

void draw_readme(const ReadmeState& readme, MarkdownView& view) {
    // Draws one of the three states: a spinner while loading, the error, or the text.
    // draw_changelog uses it as well.
    if (std::holds_alternative<ReadmeLoading>(readme)) {
        spinner();
    } else if (auto* e = std::get_if<ReadmeError>(&readme)) {
        error_label(e->text);
    } else {
        const std::string& text = std::get<std::string>(readme);
        if (trim_unicode(text).empty()) {
            italic_text(t("This mod has no description."));
        } else {
            setup_markdown_fonts();
            draw_markdown(view, text, std::max(ImGui::GetContentRegionAvail().x, pt(50)), open_link);
        }
    }
}

void draw_mods_page(ModsPageState& page, AppState& s, Jobs& jobs) {
    const Profile* sel = s.selected_profile();
    if (!sel) return;
    // The rest of the frame works on this copy and does not depend on the pointer into the
    // application's state staying valid.
    Profile profile = *sel;
    if (!page.profile_key || *page.profile_key != profile.id) reset_page(page, profile.id);
    uint64_t frame = static_cast<uint64_t>(ImGui::GetFrameCount());
    // A gap in the frame numbers means the page was not drawn for a while. From 120 to 121 nothing
    // happens; from 120 to 125 the user has been elsewhere, and the folder is scanned again.
    if (page.last_frame && frame > *page.last_frame + 1) page.rescan = true;
    page.last_frame = frame;
    auto changed = s.profile_changed_at.find(profile.id);
    if (changed != s.profile_changed_at.end()) {
        // Remembers which change has been seen, so one change starts one scan. An entry that has
        // disappeared since counts as a change too.
        if (!page.seen_change || *page.seen_change != changed->second) {
            page.seen_change = changed->second;
            page.rescan = true;
        }
    } else if (page.seen_change) {
        page.seen_change.reset();
        page.rescan = true;
    }
    // The flag stays set while a scan of this profile is running and is acted on once it has
    // finished, so a request made meanwhile is not lost.
    if (page.rescan && !task_running(jobs, fmt::format("mods:{}", profile.id))) {
        page.rescan = false;
        start_task_mods_scan(jobs, profile.id, profile.path);
        page.config_files = list_mod_config_files(profile.path);
        page.held.edit() = held_mods(profile.id);
    }
    if (page.scan) {
        // Stays null when the modpack has not been checked. The listing then has to come from
        // another source.
        const Manifest* manifest = nullptr;
        auto st = s.pack_status.find(profile.id);
        if (st != s.pack_status.end() && st->second) manifest = &st->second->manifest;
        RowsKey key = make_rows_key(profile, page.scan_generation, manifest, s.gale_profiles);
        // Building the rows is the costly part, so it is done only when one of its inputs has
        // changed. An input added to the build must be added to RowsKey as well, or its changes
        // would not show.
        if (!page.rows_key || !(*page.rows_key == key)) {
            ListedMods listed = choose_listed_mods(profile, *page.scan, manifest, s.gale_profiles);
            page.gale_found = listed.gale_found;
            page.pack_version = listed.pack_version;
            page.list_source = listed.source;
            page.rows = build_sorted_rows(listed, *page.scan, &page.folded);
            page.rows_key = key;
            ++page.rows_build;
            // Runs once per profile, after the first build, because the mods to look up are taken
            // from the rows.
            if (page.quiet_check) {
                page.quiet_check = false;
                auto& latest = page.latest_versions.edit();
                latest.clear();
                for (const auto& u : check_updates_quiet(update_check_refs(page.rows))) latest[u.mod.key()] = u.latest;
            }
        }
        // Waits for the scan, because show_mod_details has to find out whether the mod is local.
        // Without a scan, a local mod would be looked up on Thunderstore under its name.
        if (page.pending_open) {
            ModRef m = std::move(*page.pending_open);
            page.pending_open.reset();
            show_mod_details(page, s, jobs, m);
        }
    }
    bool editable = is_editable(profile);
    draw_mods_header(page.rescan);
    if (editable) {
        ImGui::SameLine();
        // Disabled during an operation. The chosen file is only queued as an action; nothing is
        // installed while the page is being drawn.
        ImGui::BeginDisabled(jobs.operation.has_value());
        if (auto chosen = path_prompt(s, "mods-install-file", tr("📦 Install from file…"), mod_zip_request(),
                                      page.install_file_prompt))
            s.pending_actions.push_back(InstallModFile{*chosen});
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", t("A mod's zip in Thunderstore's form (a friend's build, a private fix); "
                                      "a zip dropped on the window is installed too.").c_str());
    }
    gap(2);
    // With an error code the test does not throw: a folder that cannot be examined is reported
    // like a missing one, and the page goes on drawing.
    std::error_code ec;
    if (!std::filesystem::is_directory(profile.path, ec))
        colored_text(kColorError, fmt::format("{}: {}", tr("The profile folder cannot be found"), profile.path.string()));
    if (is_subscribed(profile)) {
        text_view(t("This modpack is managed by its owner."));
        // Until the modpack has been checked there is no list or version of it, so the installed
        // mods are shown with a button for checking.
        if (page.list_source != ListSource::Modpack || !page.pack_version) {
            draw_modpack_list_hint(jobs, profile, s);
        } else {
            text_view(trf("Mod list of the modpack's last checked version ({version}).", "{version}", *page.pack_version));
            if (s.update_available.count(profile.id)) draw_update_banner(s);
        }
    }
    if (profile.kind.is_gale()) draw_gale_list_notice(page.list_source, page.gale_found, s.gale_profiles);
    if (!editable) {
        bool gale = profile.kind.is_gale();
        std::string label = t(gale ? "Import as a copy" : "Make your own copy");
        ImGui::BeginDisabled(jobs.operation.has_value());
        if (ImGui::Button(label.c_str())) start_own_copy(s, jobs, profile, label);
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", t(gale ? "Creates your own VORDA profile from the Gale profile's files. You can edit the mods there."
                                           : "Creates your own profile, independent of the modpack, from this one. You can edit the mods there.")
                                        .c_str());
    }
    gap(4);
    // The totals are kept like the shown positions and counted again only when the rows, known
    // updates or holds have changed. They count all rows, so the filter does not affect them.
    const RowInputs inputs = row_inputs(page);
    if (!page.totals || page.totals->inputs != inputs)
        page.totals = ShownTotals{inputs, mod_totals(page.rows, page.latest_versions.get(), page.held.get())};
    const ModTotals& totals = page.totals->totals;
    draw_mods_totals(totals);
    draw_mods_toolbar(page, totals.updatable, totals.problems, profile, jobs, s);
    gap(6);
    // The error or the scanning note takes the list's place only. The header and toolbar are drawn
    // already, so the user can still ask for a new scan.
    if (page.scan_error) {
        error_label(fmt::format("{}: {}", tr("The profile folder cannot be read"), *page.scan_error));
        return;
    }
    if (!page.scan) {
        draw_mods_scanning();
        return;
    }
    float h = std::max(ImGui::GetContentRegionAvail().y, pt(240));
    float w = std::min(ImGui::GetContentRegionAvail().x, ImGui::GetWindowWidth() - pt(4));
    std::vector<ModRowAction> actions;
    if (!page.details_mod) {
        actions = draw_mod_list(page, s, jobs, profile, editable);
    } else if (auto list_w = mods_list_width(w / ui_scale())) {
        // With a mod open in a wide enough window, list and details stand side by side. The width
        // is worked out in points, hence the division by the scale before and pt() here. In a
        // narrow window the details take the list's place.
        begin_child("mods-list-column", ImVec2(pt(*list_w), h));
        actions = draw_mod_list(page, s, jobs, profile, editable);
        ImGui::EndChild();
        ImGui::SameLine(0, pt(6));
        ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
        ImGui::SameLine(0, pt(6));
        begin_child("mods-details", ImVec2(0, h));
        // A copy, because the panel's Close button resets details_mod while the panel is still
        // using the mod.
        ModRef m = *page.details_mod;
        draw_mod_details(page, s, jobs, m);
        ImGui::EndChild();
    } else {
        begin_child("mods-details", ImVec2(0, h));
        ModRef m = *page.details_mod;
        draw_mod_details(page, s, jobs, m);
        ImGui::EndChild();
    }
    // Comes after the list, so a click on a row's gear opens the editor in the same frame.
    draw_config_editor(page, profile);
    // The collected clicks are carried out only now, when nothing is reading the rows for drawing
    // any more.
    for (const auto& a : actions) {
        switch (a.kind) {
        case ModRowAction::Kind::Toggle: request_mod_toggle(page, s, jobs, profile, a.mod, a.enable); break;
        case ModRowAction::Kind::Update: request_mod_update(s, jobs, profile, a.mod, a.version); break;
        case ModRowAction::Kind::Remove:
            // Remove only stores the mod and opens the question; the call below draws it in this
            // same frame and starts the removal once it is confirmed.
            page.pending_remove = a.mod;
            page.remove_dialog_open = true;
            break;
        }
    }
    draw_remove_mod_confirm(page, s, jobs, profile);
}

}  // namespace vorda
