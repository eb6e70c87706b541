/*
 * Works out the texts and decisions behind profile cards from the arguments alone, keeping no
 * state of its own. For launch options, sync_launch_options_editor adopts a changed stored text,
 * launch_options_view compares and checks the edit, and launch_options_to_store gives the text to
 * save. The lookups by folder return pointers into the caller's vectors, which stay valid only
 * while those vectors are unchanged.
 */
#include "gui/profiles/profile_card.hpp"

#include <system_error>

#include "launch/args.hpp"
#include "lib/error.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "profiles/profile_copy.hpp"
#include "remote/remote.hpp"

namespace fs = std::filesystem;

namespace vorda {

std::string profile_kind_label(const ProfileKind& kind) {
    if (kind.is_gale()) return std::string(tr("Gale profile (in place)"));
    if (kind.is_folder()) return std::string(tr("folder (in place)"));
    return std::string(tr("VORDA profile"));
}

std::string profile_card_tags(const Profile& profile, const ModCountEntry& mod_count, bool folder_exists) {
    std::vector<std::string> tags;
    // The outer optional tells whether a count has arrived, the inner one whether the scan
    // succeeded. A count of 0 is a real value and is shown as such.
    if (!mod_count)
        tags.emplace_back(tr("counting mods…"));
    else if (!*mod_count)
        tags.emplace_back(tr("mods: cannot be read"));
    else
        tags.push_back(fill_placeholder(tr("{n} mods"), "{n}", std::to_string(**mod_count)));
    if (profile.bepinex_pack) tags.push_back("BepInExPack " + *profile.bepinex_pack);
    if (profile.link) {
        const auto& r = profile.link->remote;
        tags.push_back(std::string(tr("modpack")) + ": " + trim_trailing_slashes(r.server) + "/" + r.owner + "/" + r.repo);
    }
    if (!folder_exists) tags.emplace_back(tr("the folder does not exist!"));
    std::string out;
    for (size_t i = 0; i < tags.size(); ++i) out += (i ? " · " : "") + tags[i];
    return out;
}

void sync_launch_options_editor(LaunchOptionsEditor& editor, const std::string& custom_args) {
    // While the stored text stays the same, typing survives repeated calls. When it changes
    // elsewhere, the unsaved edit is replaced too.
    if (editor.saved != custom_args) {
        editor.saved = custom_args;
        editor.edited = custom_args;
    }
}

LaunchOptionsView launch_options_view(const LaunchOptionsEditor& editor, const std::string& custom_args) {
    LaunchOptionsView v;
    v.changed = editor.edited != custom_args;
    // Unchanged text is not parsed, so stored options never show an error here until they are
    // edited.
    if (v.changed) {
        auto split = split_launch_args(editor.edited);
        if (!split.ok()) v.error = split.error().full();
    }
    return v;
}

std::string launch_options_to_store(const std::string& edited) { return std::string(trim_unicode(edited)); }

bool has_bepinex_dir(const fs::path& folder) {
    // With the error code, a folder that cannot be examined counts as having none instead of
    // throwing.
    std::error_code ec;
    return fs::is_directory(folder / "BepInEx", ec);
}

std::vector<GaleProfile> flagged_gale_profiles(const std::optional<std::vector<GaleProfile>>& list) {
    std::vector<GaleProfile> out;
    if (!list) return out;
    for (const auto& g : *list)
        if (g.from_database) out.push_back(g);
    return out;
}

// Comparing components makes "/a//b" equal to "/a/b". Nothing is looked up on disk, and "/a/b/"
// still differs from "/a/b".
bool same_path_plain(const fs::path& a, const fs::path& b) { return a.native() == b.native() || a.compare(b) == 0; }

const GaleProfile* gale_record_at(const std::vector<GaleProfile>& records, const fs::path& folder) {
    // Two passes, so that a plain match late in the list wins over an earlier record that matches
    // only through same_path.
    for (const auto& g : records)
        if (same_path_plain(g.path, folder)) return &g;
    for (const auto& g : records)
        if (same_path(g.path, folder)) return &g;
    return nullptr;
}

const Profile* configured_profile_at(const std::vector<Profile>& profiles, const fs::path& folder) {
    // Same order of preference as in gale_record_at.
    for (const auto& p : profiles)
        if (same_path_plain(p.path, folder)) return &p;
    for (const auto& p : profiles)
        if (same_path(p.path, folder)) return &p;
    return nullptr;
}

std::string folder_name_suggestion(const fs::path& folder) {
    fs::path name = folder.filename();
    if (name.empty()) name = folder.parent_path().filename();  // "/a/b/" names b
    // These components name no folder of their own, so the suggestion stays empty.
    if (name == "." || name == ".." || name == "/") return {};
    return lossy_utf8_text(name.native());
}

}  // namespace vorda
