// State of the modpack Update page.
#pragma once

#include <optional>

#include "gui/settings/self_update.hpp"

namespace vorda {

struct UpdatePageState {
    // A newer release of the program, found by the self-update check.
    std::optional<ReleaseNotice> new_release;
};

}  // namespace vorda
