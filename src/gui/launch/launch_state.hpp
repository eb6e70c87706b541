// State of the launch panel in the top bar.
#pragma once

#include <memory>

#include "gui/jobs/game_watcher.hpp"

namespace vorda {

struct LaunchPanelState {
    // The game watcher thread, once the panel has started it.
    std::shared_ptr<GameWatcher> watcher;
};

}  // namespace vorda
