// State of the Settings page: its edit fields, which dialog is open and the
// last self-update check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "gui/shell/path_prompt.hpp"
#include "gui/settings/self_update.hpp"
#include "gui/settings/settings_logic.hpp"

namespace vorda {

struct SettingsPageState {
    std::string game_dir_text;
    std::string update_repo_text;
    std::optional<std::string> pending_logout;
    std::optional<std::filesystem::path> pending_game_dir;
    SelfUpdateStatus self_update;
    SavedLogins logins;
    float zoom = 1.15f;
    bool initialised = false;
    bool game_dir_confirm_open = false;
    PathPromptState game_dir_prompt;
};

}  // namespace vorda
