// The Mods page's rows: how they are built from a listed mod list and the
// scanned mods, filtered, sorted and searched, and the small predicates the
// toolbar, the warnings and the editor's search share. No ImGui here: every
// function is plain data in, plain data out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cfgfiles/cfgfiles.hpp"
#include "config/config.hpp"
#include "config/modref.hpp"
#include "gale/gale.hpp"
#include "manifest/manifest.hpp"
#include "mods/mods.hpp"

namespace vorda {

// Where the rows came from.
enum class ListSource : uint8_t { Installed = 0, Modpack = 1, Gale = 2 };

enum class ModSortOrder : uint8_t {
    Name = 0,
    EnabledFirst = 1,
    DisabledFirst = 2,
    UpdatableFirst = 3,
    BiggestFirst = 4,
    Author = 5,
};
// The orders as the sort menu offers them.
inline constexpr ModSortOrder kSortMenuOrder[] = {ModSortOrder::Name,          ModSortOrder::Author,
                                                  ModSortOrder::EnabledFirst,  ModSortOrder::DisabledFirst,
                                                  ModSortOrder::UpdatableFirst, ModSortOrder::BiggestFirst};
// The English label (translate at display).
const char* sort_label_english(ModSortOrder order);
// The translated label; an unknown value gives the label of Name.
std::string sort_label(ModSortOrder order);

// Full Unicode lower-casing of the rows' texts. ASCII text is lower-cased in
// place; other text goes through ICU, which is slow, so its folded form is
// kept from one rows build to the next while the text is unchanged.
class FoldCache {
public:
    std::string fold(std::string_view text);
    // Ends a build: the entries it did not ask for are dropped.
    void end_build();

private:
    std::unordered_map<std::string, std::string> current_, previous_;
};

struct ModRow {
    std::optional<uint64_t> size;
    ModRef mod;
    std::vector<std::string> dependencies;
    std::vector<std::string> missing;
    std::vector<std::string> disabled;
    std::string description;
    std::string website;
    std::string search_text;
    std::optional<std::string> installed_version;
    bool not_in_folder = false;
    bool local = false;  // installed from a zip file: Thunderstore offers it no update
    // Lower-cased "namespace-name", namespace and name (fill_row_keys).
    std::string name_key;
    std::string namespace_key;
    std::string plain_name_key;
};

// Sets the row's lower-cased keys from its mod.
void fill_row_keys(ModRow& row, FoldCache& fold);

// What a row asks the page to do.
struct ModRowAction {
    enum class Kind { Toggle, Update, Remove };
    Kind kind = Kind::Toggle;
    ModRef mod;
    bool enable = false;   // Toggle
    std::string version;   // Update
};

// The inputs of the last rows build; equal keys mean the rows still hold.
struct RowsKey {
    std::string path;
    std::string kind_role_write;
    std::optional<std::string> bepinex_pack;
    uint64_t scan_generation = 0;
    std::optional<uint64_t> manifest_hash;
    std::optional<uint64_t> gale_hash;
    bool operator==(const RowsKey&) const = default;
};

RowsKey make_rows_key(const Profile& profile, uint64_t scan_generation, const Manifest* pack_manifest,
                      const std::optional<std::vector<GaleProfile>>& gale_profiles);

// The profile's bepinex_pack when it is a usable package version text.
std::optional<std::string> validated_bepinex_pack(const Profile& profile);

// Lower-cased "namespace-name" (full Unicode lower-casing).
std::string mod_name_key(const ModRef& m);
bool mod_name_less(const ModRef& a, const ModRef& b);

std::vector<ModRef> installed_mod_refs(const std::vector<InstalledMod>& scan,
                                       const std::optional<std::string>& bepinex_pack);
std::vector<ModRow> build_mod_rows(const std::vector<ModRef>& listed, const std::vector<InstalledMod>& scan,
                                   ListSource source, FoldCache* fold = nullptr);
std::vector<ModRef> row_mod_refs(const std::vector<ModRow>& rows);
// The rows' mods an update check asks Thunderstore about: the well-formed
// names of mods not installed from a file.
std::vector<ModRef> update_check_refs(const std::vector<ModRow>& rows);

// The listed mods of a profile, with their source and the modpack version.
struct ListedMods {
    std::vector<ModRef> mods;
    ListSource source = ListSource::Installed;
    std::optional<std::string> pack_version;
    bool gale_found = false;
};
ListedMods choose_listed_mods(const Profile& profile, const std::vector<InstalledMod>& scan,
                              const Manifest* pack_manifest,
                              const std::optional<std::vector<GaleProfile>>& gale_profiles);

// Rows of a listing, sorted by name, with the dependency problems of the
// enabled rows filled in.
// `fold` (when given) keeps the lower-cased texts for the next build.
std::vector<ModRow> build_sorted_rows(const ListedMods& listed, const std::vector<InstalledMod>& scan,
                                      FoldCache* fold = nullptr);

// The newest version when the mod may be updated: never for a held mod.
const std::string* mod_update_available(const std::map<std::string, std::string>& latest_versions,
                                        const std::set<std::string>& held, const ModRef& m);
// The same for a row; never for a local mod, whatever a check found under its name.
const std::string* mod_update_available(const std::map<std::string, std::string>& latest_versions,
                                        const std::set<std::string>& held, const ModRow& row);

std::optional<std::pair<ModRef, std::string>> row_update_candidate(
    const std::map<std::string, std::string>& latest_versions, const std::set<std::string>& held,
    const ModRow& row);
std::vector<std::pair<ModRef, std::string>> updatable_mods(const std::vector<ModRow>& rows,
                                                           const std::map<std::string, std::string>& latest,
                                                           const std::set<std::string>& held);

bool row_depends_on(const ModRef& target, const ModRow& row);
bool enabled_row_depends_on(const ModRef& target, const ModRow& row);
// Names of the enabled rows that depend on the mod (the disable warning).
std::vector<std::string> enabled_dependents(const std::vector<ModRow>& rows, const ModRef& m);
// Names of all rows that depend on the mod, "_" shown as blanks (the removal warning).
std::vector<std::string> dependent_names(const std::vector<ModRow>& rows, const ModRef& m);

// Positions of the rows that pass the search words and the two filters.
std::vector<size_t> visible_mod_rows(const std::vector<ModRow>& rows, std::string_view needle, bool only_updates,
                                     bool only_problems, const std::map<std::string, std::string>& latest,
                                     const std::set<std::string>& held);
// The filter box's text as the matcher takes it: trimmed, lower-cased.
std::string filter_needle(std::string_view filter);
// Every white-space-separated word of the needle occurs in the text.
bool contains_all_words(std::string_view text, std::string_view needle);

void sort_mod_rows(std::vector<size_t>& positions, const std::vector<ModRow>& rows, ModSortOrder order,
                   const std::map<std::string, std::string>& latest, const std::set<std::string>& held);

// "Acme-Big_Mod-1.2.3" -> "Big Mod"; texts without a version suffix unchanged.
std::string dependency_display_name(std::string_view dep);

// The config editor's search; the query is trimmed and lower-cased already.
bool cfg_entry_matches(std::string_view query, const CfgEntry& entry);

// Trimmed, ASCII-lower-cased, begins with "https://" or "http://" and is at
// least 9 bytes long.
bool is_web_address(std::string_view text);

// Digits in groups of three separated by a blank: 1234567 -> "1 234 567".
std::string format_count(uint64_t n);

// The mods whose configuration files these are.
std::vector<const ConfigFileEntry*> filter_config_entries(const std::vector<ConfigFileEntry>& files,
                                                          const ModRef& mod, const PluginIndex* index);
// "guid, guid" of the mod's plugins as the index knows them; empty when none.
std::string mod_plugin_guids(const PluginIndex* index, const ModRef& mod);
std::vector<const ConfigFileEntry*> filter_config_entries(const std::vector<ConfigFileEntry>& files,
                                                          const ModRef& mod);

// Totals of the rows.
struct ModTotals {
    size_t count = 0;
    size_t disabled = 0;
    uint64_t size = 0;
    size_t problems = 0;
    size_t updatable = 0;
};
ModTotals mod_totals(const std::vector<ModRow>& rows, const std::map<std::string, std::string>& latest,
                     const std::set<std::string>& held);
std::string mods_totals_text(const ModTotals& totals);

// Width of the list beside the details, or none when the details are shown
// alone (too narrow).
std::optional<float> mods_list_width(float w);

// The status cell of a row.
struct StatusCell {
    enum class Kind { None, Warning, Plain, Small } kind = Kind::None;
    std::string text;
    std::string tooltip;
};
StatusCell mod_status_cell(const ModRow& row, bool subscribed);

// The last-check line of the toolbar.
struct CheckLine {
    std::optional<std::string> error;     // red "Error: {}", hover: the error
    std::optional<std::string> good;      // green
    std::optional<std::string> failed;    // amber, hover: the log hint
};
CheckLine last_check_line(const std::optional<std::string>& check_error, std::optional<int64_t> age_seconds,
                          size_t updatable, uint64_t check_failed);

// The rows of a scrolled list that meet the visible band [top, top + height)
// (list coordinates: 0 is the first row's top). Rows [first, end) are drawn,
// the first of them at `offset`; `total` is the height of the whole list.
struct RowSpan {
    size_t first = 0;
    size_t end = 0;
    float offset = 0;
    float total = 0;
};
// Rows of one height.
RowSpan visible_row_span(size_t count, float row_height, float top, float height);
// Rows of their own heights (a height not yet measured is given as an estimate).
RowSpan visible_row_span(const std::vector<float>& heights, float top, float height);

// The texts of the details panel's version button.
struct VersionButton {
    std::string label;
    std::string tooltip;
};
// `latest` is the newest listed version, empty when not known: a pick below
// it is held after the change, an update as well as a roll-back.
VersionButton version_button(std::string_view pick, std::string_view installed, std::string_view latest = {});

// The status line after the version picker's change from `old` to `version`:
// an update or a roll-back, and whether the new version is held (below the
// latest known one).
std::string version_change_text(std::string_view name, std::string_view old, std::string_view version,
                                const std::optional<std::string>& latest);

}  // namespace vorda
