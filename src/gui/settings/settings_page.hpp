// The Settings page, the language row and the new-release notice.
#pragma once

#include <optional>
#include <filesystem>

#include "gui/settings/self_update.hpp"

namespace vorda {

struct SettingsPageState;
struct AppState;
struct Jobs;

void draw_settings_page(SettingsPageState& page, AppState& s, Jobs& jobs);
// Stores a game folder choice (none: automatic) and searches for the game again.
void apply_game_dir_setting(AppState& s, Jobs& jobs, std::optional<std::filesystem::path> choice);
// The two language entries, bound to the caller's Hungarian flag; true when it changed.
bool draw_language_items(bool& hungarian);
// The frame announcing a newer release with its "Open the download page" button.
void draw_new_version_notice(const ReleaseNotice& notice);
// Starts vorda-mcp unless one runs, as the task "mcp:autostart" (the spawn
// and the wait for a server that ends at once stay off the drawing thread);
// its one line goes to the log.
void start_mcp_autostart(Jobs& jobs);

}  // namespace vorda
