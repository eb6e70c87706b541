/*
 * Draws the Mod browser for the selected profile and starts the background tasks that fill it.
 * Each frame draw_browse_page first brings the page state up to date, then draws the filter row,
 * the list and the details, and last the install confirmation. Tasks are only started here; the
 * state they fill is looked at again in later frames, so each part must cope with data that is not
 * there yet. Every new listing raises list_request, which tells its stored pages from those of
 * earlier listings. An install takes two steps: the button resolves the dependencies, and the
 * confirmed plan is then installed.
 */
#include "gui/browse/browse_page.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fmt/format.h>

#include "gui/jobs/browse_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/fonts.hpp"
#include "gui/shell/status.hpp"
#include "gui/shell/widgets.hpp"
#include "gui/mods/links.hpp"
#include "gui/mods/mods_page.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

// Returns an owned string, so that c_str() can be handed to ImGui: the temporary lives until the
// end of the calling statement.
std::string t(std::string_view english) { return std::string(tr(english)); }
std::string trf(std::string_view english, std::string_view ph, std::string_view value) {
    return fill_placeholder(tr(english), ph, value);
}
void gap(float points) { ImGui::Dummy(ImVec2(0, pt(points))); }
void weak_text(std::string_view s) { colored_text(kColorNote, s); }

// Asks for up to three following pages, leaving out those already stored: on page 4 with 5 and 6
// stored, only 7 is fetched. The request number goes along so that the result can be matched to
// its listing.
void prefetch_browse_pages(BrowsePageState& page, AppState& s, Jobs& jobs) {
    for (uint32_t p : prefetch_page_numbers(page.query.page, page.prefetched))
        start_task_browse_prefetch(jobs, s.ts, page.query, page.list_request, p);
}

// The flag is cleared when the task starts, not when it ends: a change noticed meanwhile sets it
// again and brings another read. The old map stays in use until then.
void refresh_browse_installed(BrowsePageState& page, Jobs& jobs, const Profile& profile) {
    page.installed_stale = false;
    start_task_browse_installed(jobs, profile.id, profile.path);
}

// Everything held for the previous package is dropped before the new tasks start, so the details
// never show one package's data under another's name. README and changelog are not fetched here:
// emptying their "for" keys makes draw_browse_details load them once their header is open.
void select_package(BrowsePageState& page, AppState& s, Jobs& jobs, const std::string& ns, const std::string& name) {
    page.selected = std::make_pair(ns, name);
    page.detail.reset();
    page.versions.reset();
    page.detail_error.reset();
    page.chosen_version.reset();
    page.readme_for.reset();
    page.readme = ReadmeLoading{};
    page.changelog_for.reset();
    page.changelog = ReadmeLoading{};
    start_task_browse_detail(jobs, s.ts, ns, name);
    start_task_browse_versions(jobs, s.ts, ns, name);
}

// Draws nothing while the installed map is unread or the mod is absent. A local mod is tested
// first, because comparing its version with Thunderstore's would be meaningless. When the latest
// version is unknown, the badge is the plain "Installed".
void draw_install_state_badges(const BrowsePageState& page, const Profile& profile, const std::string& key,
                          const std::optional<std::string>& latest) {
    auto v = installed_version_of(page.installed, profile, key);
    if (!v) return;
    if (!listed_package_is_installed_one(page.installed, key)) {
        draw_badge(t("Local mod"), kColorNote);
        hover_tip(t(kLocalModOfTheName));
    } else if (latest && is_newer_semantic_version(*latest, *v)) {
        draw_badge(t("Updatable"), kColorWarning);
        if (ImGui::IsItemHovered()) {
            std::string tip = trf("Installed: {v}, latest: {latest}", "{v}", *v);
            ImGui::SetTooltip("%s", fill_placeholder(tip, "{latest}", *latest).c_str());
        }
    } else {
        draw_badge(t("Installed"), kColorGood);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", trf("Installed: {v}", "{v}", *v).c_str());
    }
    const InstalledState* e = installed_entry(page.installed, key);
    if (e && !e->enabled) {
        ImGui::SameLine();
        ImGui::TextDisabled("%s", t("Disabled").c_str());
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", t("You can enable it on the Mods page.").c_str());
    }
}

// ---- The contents of the page's choice boxes ----

// Another ordering asks for a new listing.
void ordering_choice_list(ListOrdering& ordering, bool& filters_changed) {
    // Selectable has to come first in the condition: it draws the entry, and a false test before
    // it would leave the current ordering out of the list. Choosing the current one again changes
    // nothing.
    for (ListOrdering o : kOrderingMenu)
        if (ImGui::Selectable(t(ordering_label_english(o)).c_str(), o == ordering) && o != ordering) {
            ordering = o;
            filters_changed = true;
        }
}

// The show filter works on the listed page only.
void quick_filter_choice_list(BrowseShow& show) {
    for (BrowseShow v : {BrowseShow::All, BrowseShow::Installed, BrowseShow::Updatable})
        if (ImGui::Selectable(t(browse_show_label_english(v)).c_str(), v == show)) show = v;
}

// No category or exactly one; another choice asks for a new listing.
void category_choice_list(std::vector<std::string>& included, const std::vector<Category>* categories,
                          bool& filters_changed) {
    // As in the ordering list, the entry is drawn before the test whether it changes anything.
    if (ImGui::Selectable(t("All categories").c_str(), included.empty()) && !included.empty()) {
        included.clear();
        filters_changed = true;
    }
    if (!categories) return;
    for (const auto& c : *categories) {
        bool is = !included.empty() && included.front() == c.id;
        // The id after ## keeps two categories of the same name apart for ImGui and is not
        // displayed.
        if (ImGui::Selectable(fmt::format("{}##cat{}", c.name, c.id).c_str(), is) && !is) {
            included = {c.id};
            filters_changed = true;
        }
    }
}

// The versions of the selected package; the latest is chosen as none.
void version_choice_list(const std::optional<std::vector<VersionInfo>>& versions, const std::string& shown,
                         const std::string& latest, std::optional<std::string>& chosen) {
    // The box can be opened before the version list has arrived.
    if (!versions) {
        spinner();
        return;
    }
    for (const auto& v : *versions) {
        std::string l = fmt::format("{} · {}##{}", v.version_number, format_local_date(v.datetime_created), v.version_number);
        if (ImGui::Selectable(l.c_str(), v.version_number == shown)) {
            // Storing none rather than the number lets the choice follow the package's latest
            // version; draw_browse_details puts that number back with value_or.
            if (v.version_number == latest) chosen.reset();
            else chosen = v.version_number;
        }
    }
}

// What the details column's head shows of the selected package.
struct PackageHead {
    // These are references, so a head can be used only while the strings it was built from live.
    // draw_browse_details binds them to its local copy of the details and its key for the length
    // of one call.
    const std::string& icon_url;
    const std::string& key;
    const std::string& name;
    const std::string& namespace_;
    const std::string& website;
    const std::string& latest_version;
    bool deprecated;
};

void draw_package_header(const BrowsePageState& page, AppState& s, Jobs& jobs, const Profile& profile,
                         const PackageHead& p) {
    draw_mod_icon(s, jobs, p.icon_url, 96);
    ImGui::SameLine();
    ImGui::BeginGroup();
    ImGui::PushFont(ui_font(FontRole::Heading));
    ImGui::TextUnformatted(p.name.c_str());
    ImGui::PopFont();
    weak_text(fmt::format("{}: {}", tr("by"), p.namespace_));
    draw_install_state_badges(page, profile, p.key, p.latest_version);
    if (p.deprecated) {
        // Only when an install badge was drawn is there something to stand beside; otherwise
        // SameLine would put this badge on the author's line.
        if (installed_version_of(page.installed, profile, p.key)) ImGui::SameLine();
        draw_badge(t("Deprecated"), kColorError);
    }
    // The address comes with the package's details, so the button appears only if is_web_address
    // accepts it.
    if (is_web_address(p.website)) {
        if (ImGui::SmallButton(t("Website").c_str())) (void)open_web_address(p.website);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", p.website.c_str());
    }
    ImGui::EndGroup();
}

// Draws one row's contents, whose height depends on the text and badges. The caller measures it
// afterwards, so nothing here may assume a fixed row height.
void draw_browse_row_content(BrowsePageState& page, AppState& s, Jobs& jobs, const ListItem& item, const Profile& profile) {
    draw_mod_icon(s, jobs, item.icon_url, 48);
    ImGui::SameLine();
    ImGui::BeginGroup();
    ImGui::PushFont(ui_font(FontRole::Strong));
    ImGui::TextUnformatted(item.name.c_str());
    ImGui::PopFont();
    ImGui::SameLine();
    weak_text(fmt::format("– {}", item.namespace_));
    ImGui::SameLine();
    std::string key = fmt::format("{}-{}", item.namespace_, item.name);
    draw_install_state_badges(page, profile, key, version_from_icon_name(item));
    if (item.is_deprecated) {
        ImGui::SameLine();
        draw_badge(t("Deprecated"), kColorError);
    }
    if (item.is_nsfw) {
        ImGui::SameLine();
        draw_badge("NSFW", kColorError);
    }
    if (item.is_pinned) {
        ImGui::SameLine();
        draw_badge(t("Pinned"), ImGui::GetColorU32(ImGuiCol_TextDisabled));
    }
    // Back onto the name's line first: a badge drawn last has already ended
    // it, and a bare NewLine would then add an empty line.
    ImGui::SameLine();
    ImGui::NewLine();
    // Long descriptions are cut at 110 characters, which keeps the rows from growing without
    // limit.
    text_view(truncate_chars(item.description, 110));
    std::string line = fmt::format("⬇ {} · ★ {} · {} · {}: {}", format_count(item.download_count),
                                   format_count(item.rating_count), format_size(item.size), tr("updated"),
                                   format_local_date(item.last_updated));
    weak_text(line);
    ImGui::EndGroup();
}

// An error replaces the list and offers a retry; the spinner stands alone only before the first
// listing. While another page loads, the previous list stays visible with its paging buttons
// disabled, so no second page change can be started over it.
void draw_browse_list(BrowsePageState& page, AppState& s, Jobs& jobs, const Profile& profile, float height) {
    if (page.list_error) {
        error_label(*page.list_error);
        if (ImGui::Button(t("Retry").c_str())) fetch_browse_list(page, s, jobs);
        return;
    }
    if (!page.list) {
        spinner();
        ImGui::SameLine();
        text_view(t("Loading…"));
        return;
    }
    const ListPage& shown = *page.list;
    uint32_t n = std::max<uint32_t>(1, page.query.page);
    uint64_t pages = browse_page_count(shown.count);
    // Both buttons only note the wanted page, and the change is made once after them. Previous is
    // disabled on page 1, so n - 1 stays at least 1.
    std::optional<uint32_t> chosen;
    ImGui::BeginDisabled(n < 2 || page.list_loading);
    if (ImGui::Button(t("◀ Previous").c_str())) chosen = n - 1;
    ImGui::EndDisabled();
    ImGui::SameLine();
    std::string label = trf("Page {n} of {pages} · {count} results", "{n}", std::to_string(n));
    label = fill_placeholder(label, "{pages}", std::to_string(pages));
    text_view(fill_placeholder(label, "{count}", std::to_string(shown.count)));
    ImGui::SameLine();
    // Whether there is a next page is decided by the listing's own has_more, not by the page count
    // worked out above for the label.
    ImGui::BeginDisabled(!shown.has_more || page.list_loading);
    if (ImGui::Button(t("Next ▶").c_str())) chosen = n + 1;
    ImGui::EndDisabled();
    if (chosen) {
        page.query.page = *chosen;
        auto it = page.prefetched.find(*chosen);
        // A stored page is used only if it was fetched for the current listing; one with another
        // request number may belong to a different search or filter.
        if (it != page.prefetched.end() && it->second.first == page.list_request) {
            page.list = std::move(it->second.second);
            page.prefetched.erase(it);
            page.list_error.reset();
            // Fills the read-ahead up again: going from page 3 to 4 with 5 and 6 stored fetches
            // only 7. The request number stays the same, so those two remain usable.
            prefetch_browse_pages(page, s, jobs);
        } else {
            if (it != page.prefetched.end()) page.prefetched.erase(it);
            fetch_browse_list(page, s, jobs);
        }
    }
    gap(4);
    if (shown.items.empty()) {
        italic_text(t("No results."));
        return;
    }
    std::vector<size_t> rows;
    // The rows are kept as indexes into the page's items, not as positions in the filtered list,
    // so the measured heights still fit after the show filter changes.
    for (const ListItem* item : visible_browse_items(shown.items, page.show, page.installed, profile))
        rows.push_back(static_cast<size_t>(item - shown.items.data()));
    // Leaves room for 34 points below the list but never goes under 120: with 500 left and a
    // height of 600 the area is 466.
    float area = std::max(std::min(ImGui::GetContentRegionAvail().y, height) - pt(34), pt(120));
    // With the request number in its id, each new listing gets a child window of its own and so
    // does not take over the old one's scroll position.
    begin_child(ImGui::GetID(fmt::format("browse-list-{}", page.list_request).c_str()), ImVec2(0, area));
    std::optional<size_t> clicked;
    ImVec4 sel = ImGui::GetStyleColorVec4(ImGuiCol_Header);
    // All four parts are scaled, alpha too, so the selected row gets a fainter fill than ImGui's
    // usual header colour.
    ImU32 sel_fill = ImGui::GetColorU32(ImVec4(sel.x * 0.35f, sel.y * 0.35f, sel.z * 0.35f, sel.w * 0.35f));
    // Only the rows in view are drawn. Rows differ in height, so each row's
    // drawn height is kept; one not drawn yet counts as the average so far.
    std::pair<uint64_t, uint32_t> list_id{page.list_request, page.query.page};
    // The heights belong to the items by index, so they are dropped when the items change. The
    // page number is part of the test because a page taken from the store keeps the request
    // number.
    if (page.row_heights_for != list_id || page.row_heights.size() != shown.items.size()) {
        page.row_heights.assign(shown.items.size(), 0.0f);
        page.row_heights_for = list_id;
    }
    float measured = 0, measured_n = 0;
    // Zero marks a row not measured yet. If only two rows are known, at 80 and 100, the others
    // count as 90; before the first one is drawn, a fixed guess is used.
    for (float v : page.row_heights)
        if (v > 0) measured += v, ++measured_n;
    float estimate = measured_n > 0 ? measured / measured_n : pt(56) + ImGui::GetStyle().ItemSpacing.y;
    std::vector<float> heights;
    heights.reserve(rows.size());
    for (size_t i : rows) heights.push_back(page.row_heights[i] > 0 ? page.row_heights[i] : estimate);
    float top = ImGui::GetCursorPosY();
    // The rows start at top within the scrolled contents, so top is taken off the scroll position
    // to measure it from the first row.
    RowSpan span = visible_row_span(heights, ImGui::GetScrollY() - top, ImGui::GetWindowHeight());
    float y = top + span.offset;
    for (size_t k = span.first; k < span.end; ++k) {
        size_t i = rows[k];
        const ListItem& item = shown.items[i];
        // The rows above the span are not drawn and do not move the cursor, so each row is placed
        // by its own position.
        ImGui::SetCursorPosY(y);
        // The button below is called "row" in every row; the package in the id stack keeps them
        // apart.
        ImGui::PushID(fmt::format("browse-row{}-{}", item.namespace_, item.name).c_str());
        bool selected = page.selected && page.selected->first == item.namespace_ && page.selected->second == item.name;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // The fill behind a selected row needs the row's size, which is known only after its
        // contents are drawn. So the contents go into channel 1 first and the fill into channel 0,
        // and merging puts the fill underneath.
        dl->ChannelsSplit(2);
        dl->ChannelsSetCurrent(1);
        ImVec2 start = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(start.x + pt(4), start.y + pt(4)));
        ImGui::BeginGroup();
        draw_browse_row_content(page, s, jobs, item, profile);
        ImGui::EndGroup();
        // The row reaches to the right edge of the contents, not just to the end of its text; its
        // height is that of the group just closed plus 4 points of padding.
        ImVec2 end(ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x, ImGui::GetItemRectMax().y + pt(4));
        dl->ChannelsSetCurrent(0);
        if (selected) dl->AddRectFilled(start, end, sel_fill, pt(4));
        dl->ChannelsMerge();
        // The cursor goes back to the row's corner, so that the button covers the whole row and
        // ends up deciding where the next one starts.
        ImGui::SetCursorScreenPos(start);
        if (area_button("row", ImVec2(std::max(end.x - start.x, 1.0f), std::max(end.y - start.y, 1.0f))))
            clicked = i;
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::PopID();
        float drawn = ImGui::GetCursorPosY() - y;
        // Measured from the cursor, so the spacing after the row is included. At least 1 is
        // stored, because 0 would mean not measured.
        page.row_heights[i] = std::max(drawn, 1.0f);
        y += drawn;
    }
    // The span's total was built on the estimates. For the rows just drawn the estimate is swapped
    // for the real height: a row guessed at 90 and drawn at 100 adds 10.
    float total = span.total;
    for (size_t k = span.first; k < span.end; ++k) total += page.row_heights[rows[k]] - heights[k];
    ImGui::SetCursorPosY(top + total);
    // An empty item at the very end gives the child its full content height, and with it the right
    // scroll range, though only the rows in view were drawn.
    ImGui::Dummy(ImVec2(1, 0));
    // The page has items here, but the show filter hides them all; a listing without results has
    // already returned above.
    if (rows.empty()) italic_text(t("Nothing matches this filter on this page."));
    ImGui::EndChild();
    // The click is acted on once all rows are drawn. Clicking the selected package again is
    // ignored, since selecting it anew would throw its loaded details away.
    if (clicked) {
        const ListItem& item = shown.items[*clicked];
        bool same = page.selected && page.selected->first == item.namespace_ && page.selected->second == item.name;
        if (!same) select_package(page, s, jobs, item.namespace_, item.name);
    }
}

// Without details it shows either the error or a spinner and stops, so everything further down can
// rely on them being loaded.
void draw_browse_details(BrowsePageState& page, AppState& s, Jobs& jobs, const Profile& profile) {
    if (!page.selected) {
        italic_text(t("Select a mod from the list."));
        return;
    }
    if (page.detail_error) error_label(*page.detail_error);
    if (!page.detail) {
        if (!page.detail_error) spinner();
        return;
    }
    PackageDetail d = *page.detail;
    std::string key = fmt::format("{}-{}", d.namespace_, d.name);
    draw_package_header(page, s, jobs, profile,
                        {d.icon_url, key, d.name, d.namespace_, d.website_url, d.latest_version_number, d.is_deprecated});
    gap(6);
    // Position 0 wraps at the right edge of the window. The text is passed unformatted, so a
    // percent sign in a description stays plain text.
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(d.description.c_str());
    ImGui::PopTextWrapPos();
    gap(6);
    std::string stats = trf("⬇ {downloads} downloads · {ratings} ratings · {size} · {deps} dependencies", "{downloads}",
                             std::to_string(d.download_count));
    stats = fill_placeholder(stats, "{ratings}", std::to_string(d.rating_count));
    stats = fill_placeholder(stats, "{size}", format_size(d.size));
    text_view(fill_placeholder(stats, "{deps}", std::to_string(d.dependency_count)));
    if (!d.categories.empty()) {
        std::vector<std::string> names;
        for (const auto& c : d.categories) names.push_back(c.name);
        weak_text(fmt::format("{}", fmt::join(names, ", ")));
    }
    gap(8);
    std::string chosen = page.chosen_version.value_or(d.latest_version_number);
    text_view(t("Version:"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(pt(300));
    std::string shown = chosen == d.latest_version_number ? fmt::format("{} ({})", chosen, tr("latest")) : chosen;
    if (ImGui::BeginCombo("##browse-version", shown.c_str())) {
        version_choice_list(page.versions, chosen, d.latest_version_number, page.chosen_version);
        ImGui::EndCombo();
    }
    // Read again because the box above may just have changed the choice; otherwise the button and
    // the two headers would work with the old version for this frame.
    chosen = page.chosen_version.value_or(d.latest_version_number);
    auto installed = installed_version_of(page.installed, profile, key);
    if (installed) text_view(trf("Installed: {v}", "{v}", *installed));
    ModRef want = new_mod_ref(d.namespace_, d.name, chosen);
    // The installer refuses a package over a local mod of its name: the button says why first.
    const bool over_local = installed && !listed_package_is_installed_one(page.installed, key);
    // The installed map must have been read: until then over_local is false even for a local mod,
    // and the button would be offered too early. A running operation blocks it as well.
    bool enabled = is_valid_ts_name(want) && !jobs.operation && page.installed.has_value() && !over_local;
    bool pressed = primary_button("⬇ " + install_button_text(installed, chosen), enabled);
    if (over_local) hover_tip(t(kLocalModOfTheName));
    if (pressed) {
        // An earlier plan is dropped before resolving starts, so that it cannot be confirmed in
        // place of the new choice.
        page.install_preview.reset();
        std::string title = t("Resolving dependencies…");
        if (!start_op_install_resolved(jobs, title, s.ts, profile, want))
            set_status(s, tr("Wait for the running operation to finish."));
    }
    gap(10);
    if (ImGui::CollapsingHeader(fmt::format("{}###browse-readme", tr("Description (README)")).c_str())) {
        std::string identity = fmt::format("{}-{}-{}", d.namespace_, d.name, chosen);
        // Loads only while the header is open. The identity is noted before the task starts, so
        // the following frames do not start it again; choosing another version changes the
        // identity and loads anew.
        if (!page.readme_for || *page.readme_for != identity) {
            page.readme_for = identity;
            page.readme = ReadmeLoading{};
            start_task_browse_readme(jobs, s.ts, d.namespace_, d.name, chosen, identity);
        }
        draw_readme(page.readme, page.readme_view);
    }
    // The visible label changes with the chosen version, but only the part from ### on makes the
    // id, so an open header stays open. The changelog keeps an identity of its own and is fetched
    // apart from the README.
    if (ImGui::CollapsingHeader(fmt::format("{}###browse-changelog", trf("Changelog – {v}", "{v}", chosen)).c_str())) {
        std::string identity = fmt::format("{}-{}-{}", d.namespace_, d.name, chosen);
        if (!page.changelog_for || *page.changelog_for != identity) {
            page.changelog_for = identity;
            page.changelog = ReadmeLoading{};
            start_task_browse_changelog(jobs, s.ts, d.namespace_, d.name, chosen, identity);
        }
        draw_changelog(page.changelog, page.changelog_view);
    }
}

// The list and the details side by side, both `height` high.
void draw_browse_columns(float list_width, float height, BrowsePageState& page, AppState& s, Jobs& jobs,
                         const Profile& profile) {
    begin_child("browse-list-column", ImVec2(list_width, height));
    draw_browse_list(page, s, jobs, profile, height);
    ImGui::EndChild();
    ImGui::SameLine(0, pt(6));
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine(0, pt(6));
    // Width 0 gives the details whatever the list column and the separator leave over.
    begin_child("browse-details", ImVec2(0, height));
    draw_browse_details(page, s, jobs, profile);
    ImGui::EndChild();
}

// One list of the plan under its title and count; nothing when empty.
void draw_plan_section(std::string_view title, const std::vector<std::string>& list, std::optional<ImU32> colour) {
    // An empty list draws no title either; the height sum in draw_install_plan counts on that.
    if (list.empty()) return;
    gap(4);
    ImGui::PushFont(ui_font(FontRole::Strong));
    ImGui::TextUnformatted(fmt::format("{} ({})", tr(title), list.size()).c_str());
    ImGui::PopFont();
    for (const auto& e : list) {
        if (colour) colored_text(*colour, fmt::format("  • {}", e));
        else ImGui::TextUnformatted(fmt::format("  • {}", e).c_str());
    }
}

// The confirmation's contents: what the install does, and the answer.
void draw_install_plan(const InstallPreview& pv, float max_list_height, bool& install, bool& cancel) {
    // The dialog sizes itself to its contents, so this empty item sets its least width.
    ImGui::Dummy(ImVec2(pt(460), 0));
    ImGui::PushFont(ui_font(FontRole::Heading));
    ImGui::TextUnformatted(fmt::format("{}: {}", tr("Install"), pv.requested.full_name()).c_str());
    ImGui::PopFont();
    text_view(install_plan_summary(pv.plan));
    gap(4);
    std::vector<std::string> names;
    for (const auto& m : pv.plan.packages) names.push_back(m.full_name());
    // The lists scroll once they are higher than the limit; below it the
    // area is as high as they are (a group's bold title counts as 1.5 lines).
    float line = ImGui::GetTextLineHeightWithSpacing();
    float lists = ImGui::GetStyle().WindowPadding.y * 2;
    // Counts for each list that is not empty the gap, its spacing, the title and the entries. With
    // lines of 20 and a gap and spacing of 4 each, three entries need 4 + 4 + 20 * 4.5 = 98.
    for (size_t n : {names.size(), pv.plan.installed.size(), pv.plan.missing.size()})
        if (n > 0) lists += pt(4) + ImGui::GetStyle().ItemSpacing.y + line * (static_cast<float>(n) + 1.5f);
    begin_child("install-plan", ImVec2(pt(460), std::min(lists, max_list_height)));
    draw_plan_section("To install", names, std::nullopt);
    draw_plan_section("Already present (skipped)", pv.plan.installed, std::nullopt);
    draw_plan_section("Missing dependency", pv.plan.missing, kColorWarning);
    ImGui::EndChild();
    if (!pv.plan.missing.empty()) {
        gap(6);
        colored_text(kColorWarning, t("Without the missing dependencies the mod may not work."));
    }
    gap(10);
    ImGui::PushFont(ui_font(FontRole::Strong));
    // The two flags are only ever set, not cleared, so the caller has to start them as false.
    if (ImGui::Button(t("Install").c_str())) install = true;
    ImGui::PopFont();
    ImGui::SameLine();
    if (ImGui::Button(t("Cancel").c_str())) cancel = true;
}

// Compares the popups that are open with those being drawn at this moment; more open ones mean
// that another lies above. The answer is meaningful only between the dialog's begin and EndPopup.
bool modal_is_topmost() {
    ImGuiContext& g = *GImGui;
    return g.OpenPopupStack.Size == g.BeginPopupStack.Size;
}

}  // namespace

// Drops only what belongs to a profile: the installed map and a waiting plan. The listing, the
// search and the selected package do not depend on it and are kept.
void reset_browse_page(BrowsePageState& page, const std::string& profile_id) {
    page.profile_key = profile_id;
    page.installed.reset();
    page.installed_stale = false;
    page.install_preview.reset();
    page.install_confirm_open = false;
}

// Starts a new listing for page.query, whose page number the caller has already set. Raising the
// request number and emptying the store come before the tasks, so they carry the new number and
// the read-ahead finds nothing stored: page 1 also asks for 2, 3 and 4. The old list is left in
// place until the result arrives.
void fetch_browse_list(BrowsePageState& page, AppState& s, Jobs& jobs) {
    page.list_request += 1;
    page.list_loading = true;
    page.list_error.reset();
    page.prefetched.clear();
    start_task_browse_list(jobs, s.ts, page.query, page.list_request);
    prefetch_browse_pages(page, s, jobs);
}

// Fills the browser with one package's listing and its details. The box shows just the name while
// the query searches for "namespace/name"; clearing the edit time keeps the delayed search from
// replacing that query with the box's text. A fresh query also drops the earlier category and
// checkbox choices. Setting list_started stops draw_browse_page from putting its first listing
// over this one.
void open_mod_in_browser(BrowsePageState& page, const std::string& profile_id, AppState& s, Jobs& jobs,
                         const std::string& ns, const std::string& name) {
    if (!page.profile_key || *page.profile_key != profile_id) reset_browse_page(page, profile_id);
    page.search_text = name;
    page.search_edited_at.reset();
    ListQuery q;
    q.search = fmt::format("{}/{}", ns, name);
    q.page = 1;
    q.ordering = ListOrdering::LastUpdated;
    page.query = q;
    page.show = BrowseShow::All;
    page.list_started = true;
    fetch_browse_list(page, s, jobs);
    select_package(page, s, jobs, ns, name);
}

// Asks about the waiting plan, then starts the install or forgets it. A plan whose dialog is not
// open is discarded at the end, so install_preview and install_confirm_open must both be set
// before the next call.
void draw_install_confirmation(BrowsePageState& page, AppState& s, Jobs& jobs, const Profile& profile) {
    if (!page.install_preview) return;
    // The plan was resolved for one profile's mods and must not be applied to another's.
    if (page.install_preview->profile_id != profile.id) {
        page.install_preview.reset();
        page.install_confirm_open = false;
        return;
    }
    const char* id = "vorda-install-confirm";
    bool confirmed = false;
    if (page.install_confirm_open) {
        if (begin_modal_dialog(id, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar)) {
            modal_settling();  // it opens on a job's result, with nobody moving the mouse
            bool cancel = false;
            draw_install_plan(*page.install_preview, std::max(ImGui::GetIO().DisplaySize.y - pt(240), pt(100)),
                              confirmed, cancel);
            // With another popup above it, a cancel key or a click outside is meant for that one
            // and must not close this dialog.
            if (modal_is_topmost()) {
                if (modal_cancel_pressed()) cancel = true;
                // The pressed button is the active item: without the flag the
                // press on "Install" itself would count as a click outside.
                if (ImGui::IsMouseClicked(0) &&
                    !ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows |
                                            ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
                    cancel = true;
            }
            if (confirmed || cancel) {
                page.install_confirm_open = false;
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
    }
    // The install starts after the popup is closed. The plan is moved out and cleared first, so it
    // can be confirmed only once; if an operation is already running, it is gone and the status
    // asks the user to wait.
    if (confirmed) {
        InstallPreview pv = std::move(*page.install_preview);
        page.install_preview.reset();
        std::string title = fmt::format("{}: {}", tr("Install"), pv.requested.full_name());
        if (!start_op_install(jobs, title, s.ts, profile, std::move(pv)))
            set_status(s, tr("Wait for the running operation to finish."));
        return;
    }
    if (!page.install_confirm_open) page.install_preview.reset();
}

// The steps depend on their order: the profile check and the stale marks come before the installed
// map is requested, and the filters and the search before the one place that starts a new listing.
void draw_browse_page(BrowsePageState& page, AppState& s, Jobs& jobs) {
    const Profile* sel = s.selected_profile();
    if (!sel) return;
    Profile profile = *sel;
    // Gale's profiles and subscribed ones get only an explanation here; returning at this point
    // also means that no listing or other task is started for them.
    if (profile.kind.is_gale() || (profile.link && profile.link->role == Role::Subscriber)) {
        ImGui::PushFont(ui_font(FontRole::Heading));
        ImGui::TextUnformatted(t("Mod browser").c_str());
        ImGui::PopFont();
        gap(4);
        text_view(kInstallRefusedMessage);
        gap(6);
        if (ImGui::Button(t("📋 Make your own copy (Profiles)").c_str())) s.pending_actions.push_back(OpenPage{Page::Profiles});
        return;
    }
    if (!page.profile_key || *page.profile_key != profile.id) reset_browse_page(page, profile.id);
    uint64_t pass = static_cast<uint64_t>(ImGui::GetFrameCount());
    // A gap in the frame numbers means the page was not shown for a while: 100 then 101 is
    // continuous, 100 then 105 is not. Mods may have changed in that time, as they may when an
    // operation has just ended, so the installed map is read again.
    if ((page.last_pass && pass > *page.last_pass + 1) || (page.operation_was_running && !jobs.operation))
        page.installed_stale = true;
    page.last_pass = pass;
    page.operation_was_running = jobs.operation.has_value();
    if (!page.list_started) {
        page.list_started = true;
        ListQuery q;
        q.page = 1;
        q.ordering = ListOrdering::MostDownloaded;
        page.query = q;
        fetch_browse_list(page, s, jobs);
    }
    // A failed load leaves its error set, which keeps this from asking again in every frame; the
    // reload button further down clears it.
    if (!page.filters && !page.filters_loading && !page.filters_error) {
        page.filters_loading = true;
        start_task_browse_filters(jobs, s.ts);
    }
    // Until the result arrives the condition stays true, so the check for a running task is what
    // prevents one read per frame. The name has to match the one the task runs under.
    if ((!page.installed || page.installed_stale) && !task_running(jobs, fmt::format("browse:installed:{}", profile.id)))
        refresh_browse_installed(page, jobs, profile);
    bool changed = false;
    auto now = std::chrono::steady_clock::now();
    char buf[256];
    // The box edits a copy of at most 255 bytes, and longer text is cut there. search_text itself
    // is written only when the user edits.
    std::snprintf(buf, sizeof buf, "%s", page.search_text.c_str());
    ImGui::SetNextItemWidth(pt(220));
    if (ImGui::InputTextWithHint("##browse-search", t("Search… (Enter to search)").c_str(), buf, sizeof buf)) {
        page.search_text = buf;
        page.search_edited_at = now;
    }
    // Enter moves the edit time back by the whole delay, so search_delay_step below finds it due
    // in this same frame. Without a pending edit there is nothing to send.
    if (ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) && page.search_edited_at)
        page.search_edited_at = *page.search_edited_at - kSearchDelay;
    ImGui::SameLine();
    ImGui::SetNextItemWidth(pt(170));
    if (ImGui::BeginCombo("##browse-ordering", t(ordering_label_english(page.query.ordering)).c_str())) {
        ordering_choice_list(page.query.ordering, changed);
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(pt(150));
    if (ImGui::BeginCombo("##browse-quick", t(browse_show_label_english(page.show)).c_str())) {
        quick_filter_choice_list(page.show);
        ImGui::EndCombo();
    }
    if (page.list_loading) {
        ImGui::SameLine();
        spinner();
    }
    // Filter row.
    std::string cat_label = t("Categories: all");
    if (!page.query.included_categories.empty()) {
        // The id serves as the label until the loaded categories supply the name.
        cat_label = page.query.included_categories.front();
        if (page.filters)
            for (const auto& c : page.filters->first)
                if (c.id == page.query.included_categories.front()) cat_label = c.name;
    }
    ImGui::SetNextItemWidth(pt(220));
    ImGui::BeginDisabled(!page.filters);
    if (ImGui::BeginCombo("##browse-category", cat_label.c_str())) {
        category_choice_list(page.query.included_categories, page.filters ? &page.filters->first : nullptr, changed);
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    // ImGui reports no hovering over a disabled item unless asked to, and the box is disabled
    // exactly while this tip is needed.
    if (!page.filters && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", t("Loading categories…").c_str());
    if (page.filters_error) {
        ImGui::SameLine();
        if (ImGui::SmallButton("🔄##browse-filters")) page.filters_error.reset();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", t("Reload categories").c_str());
    }
    ImGui::SameLine();
    if (ImGui::Checkbox("NSFW", &page.query.nsfw)) changed = true;
    same_line_if_fits(checkbox_width(t("Include deprecated mods")));
    if (ImGui::Checkbox(t("Include deprecated mods").c_str(), &page.query.deprecated)) changed = true;
    // Writes the search text into the query itself; changed only has to bring the new listing
    // about.
    SearchDelay delay = search_delay_step(now, page.search_edited_at, page.search_text, page.query.search);
    if (delay.submit) changed = true;
    // If nobody touches the window, a frame has to be asked for, or the waiting search would not
    // be looked at again in time.
    if (delay.repaint_after) request_frame_at(now + *delay.repaint_after);
    if (changed) {
        // All changes of a frame share one request. The page goes back to 1, since the old number
        // may lie beyond the end of the new listing.
        page.query.page = 1;
        fetch_browse_list(page, s, jobs);
    }
    gap(6);
    float h = std::max(ImGui::GetContentRegionAvail().y, pt(240));
    float w = ImGui::GetContentRegionAvail().x;
    // The limit is compared without the interface scale: at scale 2, a width of 1280 counts as 640
    // and just fits two columns, with 320 for the list.
    if (auto l = browse_list_width(w / ui_scale())) {
        draw_browse_columns(pt(*l), h, page, s, jobs, profile);
    } else {
        // Too narrow for two columns, the list takes the upper 60 percent, at least 240 points,
        // and the details follow beneath: of a height of 600 it gets 360.
        begin_child("browse-list-column", ImVec2(w, std::max(0.6f * h, pt(240))));
        draw_browse_list(page, s, jobs, profile, std::max(0.6f * h, pt(240)));
        ImGui::EndChild();
        ImGui::Separator();
        draw_browse_details(page, s, jobs, profile);
    }
    draw_install_confirmation(page, s, jobs, profile);
}

}  // namespace vorda
