// The Mods page: the selected profile's mods with the toolbar, the rows, the
// details panel of one mod, the configuration-file editor and the removal
// confirmation; plus the package icon loader the mod screens share.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/mods/mods_state.hpp"

namespace vorda {

struct AppState;

void draw_mods_page(ModsPageState& page, AppState& s, Jobs& jobs);

// The guard every mod-changing control asks first; shows its refusal.
bool check_mods_editable(AppState& s, bool operation_running, const Profile& profile);

// "Release hold": holds.json without the mod's hold. While another program
// holds holds.json's lock past the short wait, the hold stays and the error
// line says so.
void release_mod_hold(ModsPageState& page, AppState& s, const Profile& profile, const ModRef& mod);

void show_mod_details(ModsPageState& page, AppState& s, Jobs& jobs, ModRef mod);

// The package icon at `size` points: the cached file, or a grey square while
// it is fetched (visible icons only).
void draw_mod_icon(AppState& s, Jobs& jobs, const std::string& url, float size);

// The configuration-file editor while one is open.
void draw_config_editor(ModsPageState& page, const Profile& profile);
// The editor's Save: the edited text into its file, and the line that says
// what the save did or why it wrote nothing.
void save_config_edit(ConfigEditorState& editor, const Profile& profile);
void load_config_file(ConfigEditorState& editor, const ConfigFileEntry& entry);

// Draws a README state: spinner, error, Markdown text or the empty note.
void draw_readme(const ReadmeState& readme, MarkdownView& view);
// The same for a changelog: "No changelog." when Thunderstore has none.
void draw_changelog(const ReadmeState& changelog, MarkdownView& view);

// The installed local mod of that key, when the scan has one.
const InstalledMod* find_local_mod(const ModsPageState& page, const ModRef& mod);

// Which changelog the details show: the shown version's; after an update
// check found a newer version of the installed mod, the newest version's
// sections since the installed one.
struct ChangelogRequest {
    std::string version;                   // the version whose changelog is fetched
    std::optional<std::string> installed;  // set: only what changed since it
    std::string identity;
};
std::optional<ChangelogRequest> changelog_request(const ModRef& mod, const InstalledMod* inst,
                                                  const std::map<std::string, std::string>& latest_versions,
                                                  const std::string& shown_version);

}  // namespace vorda
