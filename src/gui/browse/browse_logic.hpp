// The Mod browser's rules without a window: which listing rows are shown,
// what the profile has installed, the delayed search and the read-ahead of
// listing pages, the column widths, and the texts of an install plan and of
// an install's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/modref.hpp"
#include "lib/error.hpp"
#include "mods/mods.hpp"
#include "ts/fetch.hpp"
#include "ts/install.hpp"
#include "ts/records.hpp"
#include "ts/resolve.hpp"

namespace vorda {

enum class BrowseShow : uint8_t { All = 0, Installed = 1, Updatable = 2 };
const char* browse_show_label_english(BrowseShow s);
const char* ordering_label_english(ListOrdering o);
inline constexpr ListOrdering kOrderingMenu[] = {ListOrdering::LastUpdated, ListOrdering::MostDownloaded,
                                                 ListOrdering::Newest, ListOrdering::TopRated};

// One installed package as the browser keeps it.
struct InstalledState {
    std::string version;
    bool enabled = true;
    bool local = false;  // installed from a zip file: Thunderstore's package of the name is not it
};
// Key: "namespace-name" with A-Z lower-cased.
using InstalledMap = std::map<std::string, InstalledState>;

InstalledMap installed_state_map(std::vector<InstalledMod> mods);

std::optional<std::string> installed_version_of(const std::optional<InstalledMap>& installed, const Profile& profile,
                                                std::string_view key);
// The installed entry of a key (lower-cased as above), or null.
const InstalledState* installed_entry(const std::optional<InstalledMap>& installed, std::string_view key);

// The tip of a listed package whose key is the profile's local mod's.
inline constexpr const char* kLocalModOfTheName =
    "Installed from a file, as a local mod: to install Thunderstore's package of this name, remove the local mod "
    "first.";

// Whether the profile's mod of a listed package's key is that package: not
// when it is a local mod, which no Thunderstore version updates.
bool listed_package_is_installed_one(const std::optional<InstalledMap>& installed, std::string_view key);

// a is newer than b, both strict semantic versions.
bool is_newer_semantic_version(std::string_view a, std::string_view b);

bool browse_row_visible(BrowseShow show, const std::optional<InstalledMap>& installed, const Profile& profile,
                        const ListItem& item, const std::vector<ListItem>& items);
// The packages of a listed page that get a row, in list order.
std::vector<const ListItem*> visible_browse_items(const std::vector<ListItem>& items, BrowseShow show,
                                                  const std::optional<InstalledMap>& installed, const Profile& profile);

// Results per listing page, for the page count.
inline constexpr uint64_t kBrowsePageSize = 20;
uint64_t browse_page_count(uint64_t total);

// Width of the list column beside the details, or none below 640.
std::optional<float> browse_list_width(float w);

// The delayed search. Returns true when the query text changed and a new
// listing is due; sets repaint_after when the page must wake up later.
inline constexpr std::chrono::milliseconds kSearchDelay{400};
struct SearchDelay {
    bool submit = false;
    std::optional<std::chrono::milliseconds> repaint_after;
};
SearchDelay search_delay_step(std::chrono::steady_clock::time_point now,
                              std::optional<std::chrono::steady_clock::time_point>& edited_at,
                              std::string_view search_text, std::string& query_text);

// The pages to read ahead after page (at least 1) that the store lacks.
template <typename Store>
std::vector<uint32_t> prefetch_page_numbers(uint32_t page, const Store& prefetched) {
    std::vector<uint32_t> out;
    uint64_t p0 = page < 1 ? 1 : page;
    if (p0 + 3 > UINT32_MAX) return out;
    for (uint64_t p = p0 + 1; p <= p0 + 3; ++p)
        if (prefetched.find(static_cast<uint32_t>(p)) == prefetched.end()) out.push_back(static_cast<uint32_t>(p));
    return out;
}

// Categories by lower-cased name, stable.
void sort_categories(std::vector<Category>& categories);

// The install button's label after "⬇ ".
std::string install_button_text(const std::optional<std::string>& installed, std::string_view chosen);

// A plan waiting for confirmation.
struct InstallPreview {
    std::string profile_id;
    ModRef requested;
    Resolution plan;
};

std::string install_plan_summary(const Resolution& plan);
std::string install_result_message(const ModRef& requested, const std::vector<ModRef>& planned,
                                   const std::vector<InstallOutcome>& entries, const std::optional<Error>& error);

}  // namespace vorda
