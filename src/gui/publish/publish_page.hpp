// The Publish page: the owner's profile turned into a published modpack, its
// repository set up, reviewed, pushed, shared by invite code, scheduled and
// announced on Discord.
#pragma once

#include "config/config.hpp"
#include "lib/localtime.hpp"
#include "gui/publish/publish_state.hpp"

namespace vorda {

struct AppState;
struct Jobs;

void draw_publish_page(PublishPageState& page, AppState& s, Jobs& jobs);

// "⏰ Schedule" (with the local time now), "Cancel the schedule" and the
// webhook's "Save": schedule.json or webhooks.json changed and the page's
// copy with it; on a failure (the file's lock busy past a moment, a time or
// address refused) the error line says why and the page keeps what was typed.
void schedule_publish(PublishPageState& page, AppState& s, const Profile& profile, const LocalDateTime& now);
void cancel_scheduled_publish(PublishPageState& page, AppState& s, const Profile& profile);
void save_webhook(PublishPageState& page, AppState& s, const Profile& profile);

// Back from "Another repo" to the linked repository.
void return_to_linked_repo(PublishPageState& page, const RemoteConfig& linked);

}  // namespace vorda
