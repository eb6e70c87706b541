// The launch buttons of the top bar with the pre-launch check and its popup.
#pragma once

#include <filesystem>

namespace vorda {

struct LaunchPanelState;
struct AppState;
struct Jobs;
struct Profile;

void draw_launch_panel(LaunchPanelState& panel, AppState& s, Jobs& jobs);
// The width draw_launch_panel takes, from the labels it draws this frame.
float launch_panel_width();
void start_launch(LaunchPanelState& panel, Jobs& jobs, AppState& s, const Profile& profile,
                  const std::filesystem::path& game_dir, bool vanilla);

}  // namespace vorda
