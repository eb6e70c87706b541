// State of the Profiles page.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "profiles/snapshots.hpp"

namespace vorda {

struct ProfilesPageState {
    // Snapshots of one profile, read again when empty or for another profile.
    std::optional<std::pair<std::string, std::vector<Snapshot>>> snapshots;
};

}  // namespace vorda
