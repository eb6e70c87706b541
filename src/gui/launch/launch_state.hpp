// State of the launch panel in the top bar.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "gui/jobs/game_watcher.hpp"
#include "gui/launch/launch_logic.hpp"

namespace vorda {

struct LaunchPanelState {
    std::optional<LaunchCheckResult> pending_check;
    std::optional<LaunchPopup> popup;
    // The Steam launch options last copied, shown until closed.
    std::optional<std::string> steam_options;
    // The watcher start is tried once per run.
    bool watcher_tried = false;
    // The game watcher thread, once the panel has started it.
    std::shared_ptr<GameWatcher> watcher;
    // The theme's backdrop colour while the popup's own one is in the style.
    std::optional<std::array<float, 4>> saved_backdrop;
};

}  // namespace vorda
