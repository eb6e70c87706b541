// State of the Profiles page: its forms, open dialogs and caches. It lives
// for the whole run and is never reset as a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gale/gale.hpp"
#include "gui/shell/path_prompt.hpp"
#include "gui/profiles/profile_code_logic.hpp"
#include "gui/profiles/profile_card.hpp"
#include "profiles/snapshots.hpp"

namespace vorda {

struct CopyDialog {
    std::string name;
    std::variant<std::string, GaleProfile> source;  // a profile id, or a Gale profile
};

struct ProfilesPageState {
    std::optional<int> last_drawn_frame;
    std::string new_profile_name;
    // "+ New profile" puts the keyboard in the name field at the next draw.
    bool focus_new_profile_name = false;
    std::string import_name;
    std::string name_text;  // name of the existing-folder form
    std::string snapshot_label;
    std::optional<std::filesystem::path> import_folder;
    std::optional<std::filesystem::path> add_folder_path;  // folder of the existing-folder form
    std::optional<std::pair<std::string, std::string>> rename;  // profile id, edited name
    std::optional<CopyDialog> copy_dialog;
    std::optional<std::string> delete_dialog;
    bool delete_files = false;
    std::optional<std::string> gale_write_confirm;
    // Snapshots of one profile, read again when empty or for another profile.
    std::optional<std::pair<std::string, std::vector<Snapshot>>> snapshots;
    std::optional<Snapshot> restore_dialog;
    std::optional<Snapshot> delete_snapshot_dialog;
    std::map<std::string, LaunchOptionsEditor> launch_options;
    std::map<std::string, std::optional<uint64_t>> mod_counts;
    bool operation_was_running = false;
    PathPromptState import_prompt;
    PathPromptState add_folder_prompt;
    // Profile codes and files: the import form, the sharing of a profile.
    ProfileCodeImportState code_import;
    ProfileShareState share;
    std::map<std::string, PathPromptState> export_prompts;  // per profile id
};

}  // namespace vorda
