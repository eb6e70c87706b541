// The Publish page: the owner's profile turned into a published modpack, its
// repository set up, reviewed, pushed, shared by invite code, scheduled and
// announced on Discord.
#pragma once

#include "config/config.hpp"
#include "gui/publish/publish_state.hpp"

namespace vorda {

struct AppState;
struct Jobs;

void draw_publish_page(PublishPageState& page, AppState& s, Jobs& jobs);

// Back from "Another repo" to the linked repository.
void return_to_linked_repo(PublishPageState& page, const RemoteConfig& linked);

}  // namespace vorda
