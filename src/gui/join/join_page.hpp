// The Join page: an invite code turned into a subscribed profile, into a new
// profile, a copy of a Gale profile or an existing profile.
#pragma once

#include <string>

#include "config/config.hpp"
#include "gui/join/join_state.hpp"

namespace vorda {

struct AppState;
struct PageStates;
struct Jobs;

void draw_join_page(JoinPageState& page, AppState& s, Jobs& jobs);

// Reads the invite code and starts its preview when needed.
void start_join_preview(JoinPageState& page, Jobs& jobs);
// Joins the invite's modpack into the page's chosen target.
void start_join(JoinPageState& page, AppState& s, Jobs& jobs, const RemoteConfig& invite);
// Links the profile to the modpack and finishes the join.
void link_joined_profile(JoinPageState& page, AppState& s, const std::string& profile_id, const Link& link,
                         bool allow_write, const std::string& pack_name);
// Saves, selects the joined profile, shows the Update page and the joined status.
void show_joined_profile(AppState& s, const std::string& profile_id, const std::string& pack_name);
// Takes the invite's client id for its server (when the configuration has
// none) and logs that it did.
void adopt_pack_client_id_logged(AppState& s, const RemoteConfig& remote);

// The preview task's answer.
// `kind` is the server kind the task found; the invite keeps it when it named none.
void apply_invite_preview(AppState& s, JoinPageState& page, const std::string& key, PreviewSlot answer,
                          std::optional<ServerKind> kind = std::nullopt);

}  // namespace vorda
