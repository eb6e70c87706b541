// What a profile card and a Gale card show, decided apart from the drawing:
// labels and tags, the launch options editor, which records belong together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "gale/gale.hpp"

namespace vorda {

// A card's mod count: no entry (not counted yet), an entry without a count
// (the scan failed), or the count.
using ModCountEntry = std::optional<std::optional<uint64_t>>;

std::string profile_kind_label(const ProfileKind& kind);
// "{n} mods · BepInExPack 5.4 · modpack: server/owner/repo · the folder does not exist!"
std::string profile_card_tags(const Profile& profile, const ModCountEntry& mod_count, bool folder_exists);

// One card's launch options field: the text last saved and the text being edited.
struct LaunchOptionsEditor {
    std::string saved;
    std::string edited;
};
// Follows a change of the stored options made elsewhere.
void sync_launch_options_editor(LaunchOptionsEditor& editor, const std::string& custom_args);
struct LaunchOptionsView {
    bool changed = false;               // the edited text differs from the stored one
    std::optional<std::string> error;  // why it cannot be saved (an unterminated quote)
};
LaunchOptionsView launch_options_view(const LaunchOptionsEditor& editor, const std::string& custom_args);
// The text stored by "Save": trimmed at both ends.
std::string launch_options_to_store(const std::string& edited);

// "Make a copy" needs a BepInEx folder to copy.
bool has_bepinex_dir(const std::filesystem::path& folder);

// Records read from Gale's database (not the folder listing), in list order.
std::vector<GaleProfile> flagged_gale_profiles(const std::optional<std::vector<GaleProfile>>& list);

// Equal bytes or equal components.
bool same_path_plain(const std::filesystem::path& a, const std::filesystem::path& b);
// The first record whose folder is `folder` as a path, else the first for which
// same_path holds; null when none.
const GaleProfile* gale_record_at(const std::vector<GaleProfile>& records, const std::filesystem::path& folder);
const Profile* configured_profile_at(const std::vector<Profile>& profiles, const std::filesystem::path& folder);

// A chosen folder's last component as a profile name (invalid UTF-8 replaced).
std::string folder_name_suggestion(const std::filesystem::path& folder);

}  // namespace vorda
