// The Mod browser page: search, filters, listing pages with read-ahead, the
// selected package's details, versions and README, and the install with its
// dependencies after a confirmation.
#pragma once

#include <string>

#include "gui/browse/browse_state.hpp"
#include "gui/jobs/jobs.hpp"

namespace vorda {

struct AppState;

void draw_browse_page(BrowsePageState& page, AppState& s, Jobs& jobs);
// Points the browser at one package (a BrowseMod action).
void open_mod_in_browser(BrowsePageState& page, const std::string& profile_id, AppState& s, Jobs& jobs,
                         const std::string& ns, const std::string& name);
void reset_browse_page(BrowsePageState& page, const std::string& profile_id);
void fetch_browse_list(BrowsePageState& page, AppState& s, Jobs& jobs);

// The install confirmation while a plan waits.
void draw_install_confirmation(BrowsePageState& page, AppState& s, Jobs& jobs, const Profile& profile);

}  // namespace vorda
