// The modpack Update page: whether the selected profile matches the latest
// published version of its modpack, the update itself, the change lists and
// the kept own files; and the application of modpack check results.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui/jobs/pack_jobs.hpp"
#include "gui/update/update_state.hpp"

namespace vorda {

struct AppState;
struct PageStates;
struct Jobs;

void draw_update_page(UpdatePageState& page, AppState& s, Jobs& jobs);

// Applies a check result; a result requested before the profile's last
// change is dropped and a new check asked for.
void apply_pack_status(AppState& s, PageStates& pages, const std::string& profile_id,
                       std::chrono::steady_clock::time_point requested, PackCheckOutcome outcome, bool show_error);
// The page checks the profile again on its next frame.
void request_pack_recheck(UpdatePageState& page, const std::string& profile_id);
// A link made, changed or dropped since the last call, here or in config.json
// by another program (its installed version too: a push or an update made
// elsewhere): the profile's cached modpack data is forgotten, the Update page
// checks it again and the History page reloads it. A profile seen for the
// first time is only noted. True when something was forgotten.
bool follow_link_changes(AppState& s, PageStates& pages);
// Starts the "Update" operation for the shown status.
void start_pack_update(Jobs& jobs, const Profile& profile, std::shared_ptr<const RemoteState> shown);
// Adds a kept-own-files pattern (once), saves, and has the plan worked out again.
void add_kept_pattern(UpdatePageState& page, AppState& s, const std::string& profile_id, const std::string& pattern);

}  // namespace vorda
