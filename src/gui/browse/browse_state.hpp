// State of the Mod browser: the listing query and its pages, the filters,
// the profile's installed packages, the selected package and a pending
// install plan. GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/browse/browse_logic.hpp"
#include "gui/mods/mods_state.hpp"
#include "ts/fetch.hpp"
#include "ts/records.hpp"

namespace vorda {

struct BrowsePageState {
    std::optional<std::string> profile_key;
    std::string search_text;
    std::optional<std::chrono::steady_clock::time_point> search_edited_at;
    ListQuery query = [] {
        ListQuery q;
        q.page = 0;
        return q;
    }();
    bool list_started = false;
    uint64_t list_request = 0;
    bool list_loading = false;
    std::optional<ListPage> list;
    std::optional<std::string> list_error;
    std::map<uint32_t, std::pair<uint64_t, ListPage>> prefetched;
    // The drawn height of each listed package's row (0: not drawn yet), for
    // the list that `row_heights_for` names (request number and page).
    std::vector<float> row_heights;
    std::pair<uint64_t, uint32_t> row_heights_for{0, 0};
    BrowseShow show = BrowseShow::All;
    std::optional<std::pair<std::vector<Category>, std::vector<Section>>> filters;
    bool filters_loading = false;
    std::optional<std::string> filters_error;
    std::optional<InstalledMap> installed;
    bool installed_stale = false;
    std::optional<uint64_t> last_pass;
    bool operation_was_running = false;
    std::optional<std::pair<std::string, std::string>> selected;
    std::optional<PackageDetail> detail;
    std::optional<std::vector<VersionInfo>> versions;
    std::optional<std::string> detail_error;
    std::optional<std::string> chosen_version;
    std::optional<std::string> readme_for;
    ReadmeState readme = ReadmeLoading{};
    MarkdownView readme_view;
    std::optional<std::string> changelog_for;
    ReadmeState changelog = ReadmeLoading{};  // "" when Thunderstore has none
    MarkdownView changelog_view;
    std::optional<InstallPreview> install_preview;
    bool install_confirm_open = false;
};

}  // namespace vorda
