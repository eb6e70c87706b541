// State of the Join page: the pasted invite, what its modpack holds, and
// where the modpack should go.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "gui/join/join_logic.hpp"

namespace vorda {

struct JoinPageState {
    std::string invite_code;
    std::string preview_key;  // "{server}/{owner}/{repo}" of the last preview asked for
    std::string new_profile_name;
    std::optional<RemoteConfig> invite;
    std::optional<std::string> invite_error;
    PreviewSlot preview = PreviewPending{};
    JoinTarget target = JoinTarget::NewProfile;
    ExistingTarget existing;
    std::optional<std::filesystem::path> gale_source;
    bool name_edited = false;
    bool confirm_open = false;
};

}  // namespace vorda
