/*
 * Turns the profile's installed mods into a map with lower-cased keys, from which the installed
 * version, the badges and the row filter are then answered. The map comes in as an optional, and
 * one not read yet counts as nothing installed. Nothing is kept between calls: search_delay_step
 * writes the edit time and query text it is handed, and sort_categories reorders its argument. The
 * install texts are filled into translated templates, one placeholder at a time.
 */
#include "gui/browse/browse_logic.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "lib/i18n.hpp"
#include "lib/semver.hpp"
#include "lib/text.hpp"
#include "ts/mod_folders.hpp"

namespace vorda {

// Returns untranslated text; the page passes it through tr. All leaves the switch, so the final
// return also serves a value outside the enum.
const char* browse_show_label_english(BrowseShow s) {
    switch (s) {
    case BrowseShow::Installed: return "Show: installed";
    case BrowseShow::Updatable: return "Show: updatable";
    case BrowseShow::All: break;
    }
    return "Show: all";
}

const char* ordering_label_english(ListOrdering o) {
    switch (o) {
    case ListOrdering::MostDownloaded: return "Most downloaded";
    case ListOrdering::Newest: return "Newest";
    case ListOrdering::TopRated: return "Top rated";
    case ListOrdering::LastUpdated: break;
    }
    return "Last updated";
}

InstalledMap installed_state_map(std::vector<InstalledMod> mods) {
    InstalledMap out;
    // Two mods whose keys differ only in the case of A-Z share one entry, and the later one in the
    // list wins.
    for (auto& m : mods)
        out[ascii_lower(m.mod.key())] = InstalledState{std::move(m.mod.version), m.mod.enabled, m.local};
    return out;
}

// The pointer leads into the map and holds only while the map is neither replaced nor loses that
// entry. Null means either not installed or not read yet.
const InstalledState* installed_entry(const std::optional<InstalledMap>& installed, std::string_view key) {
    if (!installed) return nullptr;
    auto it = installed->find(ascii_lower(key));
    return it == installed->end() ? nullptr : &it->second;
}

std::optional<std::string> installed_version_of(const std::optional<InstalledMap>& installed, const Profile& profile,
                                                std::string_view key) {
    const InstalledState* e = installed_entry(installed, key);
    if (!e) return std::nullopt;
    // A version of "?" is unknown. For the BepInEx pack the profile's own record fills it in: with
    // bepinex_pack at "5.4.2100" that is the answer, and without a record it stays "?".
    if (e->version == "?" && key.rfind("BepInEx-BepInExPack", 0) == 0)
        return profile.bepinex_pack ? *profile.bepinex_pack : std::string("?");
    return e->version;
}

bool listed_package_is_installed_one(const std::optional<InstalledMap>& installed, std::string_view key) {
    const InstalledState* e = installed_entry(installed, key);
    return e && !e->local;
}

// Text that does not parse makes the answer false, so an unknown version never counts as older.
// Parts compare as numbers: 1.10.0 is newer than 1.9.0.
bool is_newer_semantic_version(std::string_view a, std::string_view b) {
    auto va = parse_semver(a);
    auto vb = parse_semver(b);
    if (!va || !vb) return false;
    return compare_semver(*va, *vb) > 0;
}

bool browse_row_visible(BrowseShow show, const std::optional<InstalledMap>& installed, const Profile& profile,
                        const ListItem& item, const std::vector<ListItem>& items) {
    std::string key = fmt::format("{}-{}", item.namespace_, item.name);
    // Blocked packages are dropped before the filter is looked at, so they get no row under any
    // choice, not even when installed.
    if (is_blocked_package(key)) return false;
    switch (show) {
    case BrowseShow::All: return true;
    case BrowseShow::Installed: return installed_version_of(installed, profile, key).has_value();
    case BrowseShow::Updatable: {
        auto v = installed_version_of(installed, profile, key);
        // A local mod may share the key, but a Thunderstore version says nothing about it, so it
        // is never updatable.
        if (!v || !listed_package_is_installed_one(installed, key)) return false;
        for (const auto& other : items) {
            // The first item of the page with this key decides; if its version cannot be told, the
            // row is hidden.
            if (fmt::format("{}-{}", other.namespace_, other.name) != key) continue;
            auto listed = version_from_icon_name(other);
            return listed && is_newer_semantic_version(*listed, *v);
        }
        return false;
    }
    }
    return true;
}

// The pointers lead into items, which must outlive them and stay unchanged. The list page also
// relies on this to turn them back into indexes.
std::vector<const ListItem*> visible_browse_items(const std::vector<ListItem>& items, BrowseShow show,
                                                  const std::optional<InstalledMap>& installed, const Profile& profile) {
    std::vector<const ListItem*> out;
    for (const auto& item : items)
        if (browse_row_visible(show, installed, profile, item, items)) out.push_back(&item);
    return out;
}

// Rounds up: 41 results give (41 + 19) / 20 = 3 pages. None at all still counts as one page.
uint64_t browse_page_count(uint64_t total) { return std::max<uint64_t>(1, (total + kBrowsePageSize - 1) / kBrowsePageSize); }

std::optional<float> browse_list_width(float w) {
    if (w < 640.0f) return std::nullopt;
    // The early return also keeps the bounds in order, as std::clamp requires: at 640 they are 280
    // and 340, and the half, 320, lies between them.
    return std::clamp(w / 2.0f, 280.0f, w - 300.0f);
}

// Runs once a frame. Without a pending edit it does nothing; 150 ms after an edit it asks for a
// frame in 250 ms; from 400 ms on it settles the edit.
SearchDelay search_delay_step(std::chrono::steady_clock::time_point now,
                              std::optional<std::chrono::steady_clock::time_point>& edited_at,
                              std::string_view search_text, std::string& query_text) {
    SearchDelay out;
    if (!edited_at) return out;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *edited_at);
    if (elapsed >= kSearchDelay) {
        // The edit is settled even when the trimmed text equals the query, so typing a letter and
        // deleting it again starts no new listing.
        edited_at.reset();
        std::string t(trim_unicode(search_text));
        if (t != query_text) {
            query_text = std::move(t);
            out.submit = true;
        }
    } else {
        out.repaint_after = kSearchDelay - elapsed;
    }
    return out;
}

void sort_categories(std::vector<Category>& categories) {
    std::vector<std::pair<std::string, Category>> keyed;
    keyed.reserve(categories.size());
    // The lower-cased name is worked out once per category, before emplace_back moves the category
    // into the pair.
    for (auto& c : categories) keyed.emplace_back(to_lower_unicode(c.name), std::move(c));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    categories.clear();
    for (auto& [k, c] : keyed) categories.push_back(std::move(c));
}

std::string install_button_text(const std::optional<std::string>& installed, std::string_view chosen) {
    if (!installed) return std::string(tr("Install"));
    if (*installed == chosen) return std::string(tr("Reinstall"));
    if (*installed == "?") return std::string(tr("Install"));
    std::string s = fill_placeholder(tr("Install: {chosen} (now: {v})"), "{chosen}", chosen);
    return fill_placeholder(s, "{v}", *installed);
}

// The install count is shown even at zero; the other two parts appear only when they have
// something to count.
std::string install_plan_summary(const Resolution& plan) {
    std::vector<std::string> parts;
    parts.push_back(fill_placeholder(tr("{n} to install"), "{n}", std::to_string(plan.packages.size())));
    if (!plan.installed.empty())
        parts.push_back(fill_placeholder(tr("{n} already present"), "{n}", std::to_string(plan.installed.size())));
    if (!plan.missing.empty())
        parts.push_back(fill_placeholder(tr("{n} not found"), "{n}", std::to_string(plan.missing.size())));
    return fmt::format("{}", fmt::join(parts, ", "));
}

std::string install_result_message(const ModRef& requested, const std::vector<ModRef>& planned,
                                   const std::vector<InstallOutcome>& entries, const std::optional<Error>& error) {
    uint64_t kept = 0;
    for (const auto& e : entries) kept += e.kept.size();
    std::string kept_text =
        kept > 0 ? fill_placeholder(tr(" ({n} existing config files kept)"), "{n}", std::to_string(kept)) : "";
    std::string installed = fill_placeholder(tr("Installed: {v}"), "{v}", requested.full_name());
    if (entries.empty()) return error ? error->full() : installed;
    if (!error) {
        std::string s = installed;
        // One entry is the requested mod itself: four entries read "and 3 dependencies".
        if (entries.size() > 1)
            s += fill_placeholder(tr(" and {n} dependencies"), "{n}", std::to_string(entries.size() - 1));
        return s + kept_text;
    }
    std::vector<std::string> names;
    // Entries carry no name here; the finished mods are taken to be the first of planned, so both
    // lists must be in the same order.
    for (size_t i = 0; i < entries.size() && i < planned.size(); ++i) names.push_back(planned[i].full_name());
    std::vector<std::string> first(names.begin(), names.begin() + std::min<size_t>(5, names.size()));
    std::string shown = fmt::format("{}", fmt::join(first, ", "));
    // At most five names are listed: with seven, five are shown and "and 2 more" follows.
    std::string more =
        names.size() >= 6 ? fill_placeholder(tr(" and {n} more"), "{n}", std::to_string(names.size() - 5)) : "";
    std::string s(tr("{err}\nThese were already installed: {shown}{more}{kept}. The rest is not; if you install "
                     "again, I skip the ones already present."));
    s = fill_placeholder(s, "{err}", error->full());
    s = fill_placeholder(s, "{shown}", shown);
    s = fill_placeholder(s, "{more}", more);
    return fill_placeholder(s, "{kept}", kept_text);
}

}  // namespace vorda
