/*
 * Turns a profile, its folder scan and optional modpack or Gale data into the rows of a mod list,
 * and then filters, sorts, counts and words them for the GUI. choose_listed_mods decides which
 * list applies, build_sorted_rows puts it in name order and joins it with the scan, and
 * visible_mod_rows and sort_mod_rows work on positions into those rows, so the rows stay in place.
 * Search and sorting rely on lower-cased keys stored in each row. Filter, sorting and totals all
 * ask mod_update_available, so held and local mods are left out of each in the same way.
 */
#include "gui/mods/mod_rows.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <unordered_map>

#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "ts/mod_folders.hpp"
#include "ts/version_order.hpp"

namespace vorda {

namespace {

// FNV-1a over a sequence of fields; each field ends with a separator byte so
// that ("ab","c") and ("a","bc") differ.
struct Hasher {
    uint64_t h = 1469598103934665603ULL;
    void bytes(std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ULL;
        }
        // 0xff cannot occur in valid UTF-8, so the separator is not mistaken for text.
        h ^= 0xff;
        h *= 1099511628211ULL;
    }
    void number(uint64_t n) { bytes(std::to_string(n)); }
    void mod(const ModRef& m) {
        bytes(m.namespace_);
        bytes(m.name);
        bytes(m.version);
        bytes(m.enabled ? "1" : "0");
    }
};

// Compares without the version and ignoring ASCII case. A dependency from which no version can be
// split off is passed over.
bool depends_on_key(const ModRow& row, const std::string& target_key) {
    for (const auto& dep : row.dependencies) {
        auto part = strip_version_suffix(dep);
        if (part && ascii_iequals(*part, target_key)) return true;
    }
    return false;
}

std::string underscores_to_blanks(std::string s) {
    std::replace(s.begin(), s.end(), '_', ' ');
    return s;
}

}  // namespace

// The English text is also the lookup key for tr in sort_label, so a change here must be matched
// in the translations.
const char* sort_label_english(ModSortOrder order) {
    switch (order) {
    case ModSortOrder::EnabledFirst: return "Sort: enabled first";
    case ModSortOrder::DisabledFirst: return "Sort: disabled first";
    case ModSortOrder::UpdatableFirst: return "Sort: updatable first";
    case ModSortOrder::BiggestFirst: return "Sort: biggest first";
    case ModSortOrder::Author: return "Sort: author (grouped)";
    case ModSortOrder::Name: break;
    }
    return "Sort: name";
}

std::string sort_label(ModSortOrder order) { return std::string(tr(sort_label_english(order))); }

// A recorded pack version that is not usable counts as absent. Both the key and the installed list
// go through this check, so they agree on it.
std::optional<std::string> validated_bepinex_pack(const Profile& profile) {
    if (profile.bepinex_pack && is_usable_pack_version(*profile.bepinex_pack)) return profile.bepinex_pack;
    return std::nullopt;
}

// Condenses the inputs that choose_listed_mods and the row building depend on into one comparable
// value. The scan is represented by its generation number, and the manifest and the Gale profiles
// by hashes. An input that is added there but not here could change while the key stays equal.
RowsKey make_rows_key(const Profile& profile, uint64_t scan_generation, const Manifest* pack_manifest,
                      const std::optional<std::vector<GaleProfile>>& gale_profiles) {
    RowsKey key;
    key.path = profile.path.string();
    std::string kind = profile.kind.is_gale() ? fmt::format("gale:{}:{}", profile.kind.gale_id, profile.kind.gale_name)
                       : profile.kind.is_folder() ? "folder"
                                                  : "managed";
    std::string role = !profile.link ? "none" : profile.link->role == Role::Owner ? "owner" : "subscriber";
    key.kind_role_write = fmt::format("{}|{}|{}", kind, role, profile.allow_write ? 1 : 0);
    key.bepinex_pack = validated_bepinex_pack(profile);
    key.scan_generation = scan_generation;
    if (pack_manifest) {
        Hasher h;
        h.bytes(pack_manifest->pack);
        h.bytes(pack_manifest->version);
        // The counts mark where a list ends, so that moving a mod from one Gale profile to the
        // next changes the hash even if the sequence of mods is the same.
        h.number(pack_manifest->mods.size());
        for (const auto& m : pack_manifest->mods) h.mod(m);
        // A placeholder for no version, so that it hashes differently from an empty one.
        h.bytes(pack_manifest->bepinex_pack.value_or("\x01"));
        key.manifest_hash = h.h;
    }
    if (gale_profiles) {
        Hasher h;
        h.number(gale_profiles->size());
        for (const auto& g : *gale_profiles) {
            h.number(static_cast<uint64_t>(g.id));
            h.bytes(g.name);
            h.bytes(g.path.string());
            h.number(g.mods.size());
            for (const auto& m : g.mods) h.mod(m);
            h.bytes(g.from_database ? "db" : "dir");
            h.bytes(g.folder_missing ? "missing" : "ok");
        }
        key.gale_hash = h.h;
    }
    return key;
}

// Lower-cases text and remembers the result for non-ASCII text; plain ASCII is converted directly
// without a lookup. The cache has two generations: current_ holds what this build has used,
// previous_ what the build before it used.
std::string FoldCache::fold(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return ascii_lower(text);
    std::string key(text);
    if (auto it = current_.find(key); it != current_.end()) return it->second;
    auto before = previous_.find(key);
    // Moving the text out of previous_ empties that entry, which does no harm: the result goes
    // into current_, and that is searched first.
    std::string folded = before != previous_.end() ? std::move(before->second) : to_lower_unicode(text);
    return current_.emplace(std::move(key), std::move(folded)).first->second;
}

// Ends a generation: texts not used in the build just finished are dropped, so the cache does not
// keep growing with mods that are gone. Call it once per build; a second call straight after would
// leave both generations empty.
void FoldCache::end_build() {
    previous_ = std::move(current_);
    current_.clear();
}

void fill_row_keys(ModRow& row, FoldCache& fold) {
    row.name_key = fold.fold(row.mod.key());
    row.namespace_key = fold.fold(row.mod.namespace_);
    row.plain_name_key = fold.fold(row.mod.name);
}

std::string mod_name_key(const ModRef& m) { return to_lower_unicode(m.key()); }

bool mod_name_less(const ModRef& a, const ModRef& b) { return mod_name_key(a) < mod_name_key(b); }

// Copies the scanned mods and fills in the version of the BepInEx pack from the profile where the
// scan has only "?". A version that the scan did find is left alone.
std::vector<ModRef> installed_mod_refs(const std::vector<InstalledMod>& scan,
                                       const std::optional<std::string>& bepinex_pack) {
    std::vector<ModRef> out;
    out.reserve(scan.size());
    for (const auto& im : scan) {
        ModRef m = im.mod;
        if (bepinex_pack && is_bepinex_pack_entry(m) && m.version == "?") m.version = *bepinex_pack;
        out.push_back(std::move(m));
    }
    return out;
}

// Joins a list with the folder scan by lower-cased key, keeping the order of the list. A listed
// mod without a match still gets a row, but with no size, dependencies or description. Passing a
// cache reuses its folded texts; this function does not end the cache's generation, which is left
// to the caller.
std::vector<ModRow> build_mod_rows(const std::vector<ModRef>& listed, const std::vector<InstalledMod>& scan,
                                   ListSource source, FoldCache* cache) {
    FoldCache local;
    FoldCache& fold = cache ? *cache : local;
    std::unordered_map<std::string, const InstalledMod*> index;
    index.reserve(scan.size());
    // The index points into scan, which must stay unchanged until the rows are built. If two
    // scanned mods have the same folded key, the later one wins.
    for (const auto& im : scan) index[fold.fold(im.mod.key())] = &im;
    bool recorded = source != ListSource::Installed;
    std::vector<ModRow> rows;
    rows.reserve(listed.size());
    for (const auto& m : listed) {
        ModRow& row = rows.emplace_back();
        row.mod = m;
        fill_row_keys(row, fold);
        auto it = index.find(row.name_key);
        const InstalledMod* im = it == index.end() ? nullptr : it->second;
        if (im) {
            row.size = im->size;
            row.dependencies = im->dependencies;
            row.description = im->description;
            row.website = im->website_url;
            row.local = im->local;
            // Set only when the list comes from a modpack or Gale and the folder holds a different
            // known version. For an installed list both versions come from the same scan, so there
            // is nothing to compare.
            if (recorded && im->mod.version != "?" && im->mod.version != m.version)
                row.installed_version = im->mod.version;
        }
        // Folded as one string, so a filter word can match in the author, the name or the
        // description without three searches.
        row.search_text = fold.fold(fmt::format("{} {} {}", m.namespace_, m.name, row.description));
        row.not_in_folder = recorded && !im;
    }
    return rows;
}

std::vector<ModRef> row_mod_refs(const std::vector<ModRow>& rows) {
    std::vector<ModRef> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.mod);
    return out;
}

std::vector<ModRef> update_check_refs(const std::vector<ModRow>& rows) {
    std::vector<ModRef> out;
    for (const auto& r : rows)
        if (is_thunderstore_package(r.mod, r.local)) out.push_back(r.mod);
    return out;
}

// Picks the list in a fixed order: a subscriber's modpack if its manifest has mods, then the
// matching Gale profile, then the folder scan. An empty manifest falls through to the next choice.
// gale_found is set whenever a Gale profile matches, even if the modpack list is the one used.
ListedMods choose_listed_mods(const Profile& profile, const std::vector<InstalledMod>& scan,
                              const Manifest* pack_manifest,
                              const std::optional<std::vector<GaleProfile>>& gale_profiles) {
    ListedMods out;
    std::optional<GaleProfile> gale_entry;
    if (profile.kind.is_gale() && gale_profiles) gale_entry = find_gale_profile(profile, *gale_profiles);
    out.gale_found = gale_entry.has_value();
    bool subscribed = profile.link && profile.link->role == Role::Subscriber;
    if (subscribed && pack_manifest && !pack_manifest->mods.empty()) {
        out.mods = pack_manifest->mods;
        out.pack_version = pack_manifest->version;
        out.source = ListSource::Modpack;
        if (pack_manifest->bepinex_pack) {
            bool listed = std::any_of(out.mods.begin(), out.mods.end(), [](const ModRef& m) {
                return m.namespace_ == "BepInEx" && m.name == "BepInExPack";
            });
            // The manifest can name the pack version apart from its mods. It is then put first as
            // a mod of its own, unless the mods already include it, so that it is not listed
            // twice.
            if (!listed) out.mods.insert(out.mods.begin(), new_mod_ref("BepInEx", "BepInExPack", *pack_manifest->bepinex_pack));
        }
    } else if (gale_entry) {
        out.mods = gale_entry->mods;
        out.source = ListSource::Gale;
    } else {
        out.mods = installed_mod_refs(scan, validated_bepinex_pack(profile));
        out.source = ListSource::Installed;
    }
    return out;
}

// Builds the finished rows in name order, with missing and disabled dependencies worked out. The
// order matters beyond display: sort_mod_rows uses a stable sort, so rows that tie there keep the
// order their positions came in.
std::vector<ModRow> build_sorted_rows(const ListedMods& listed, const std::vector<InstalledMod>& scan,
                                      FoldCache* cache) {
    FoldCache local;
    FoldCache& fold = cache ? *cache : local;
    // Sort by precomputed keys: the keys are needed for every comparison.
    std::vector<std::pair<std::string, size_t>> keyed;
    keyed.reserve(listed.mods.size());
    for (size_t i = 0; i < listed.mods.size(); ++i) keyed.emplace_back(fold.fold(listed.mods[i].key()), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ModRef> sorted;
    sorted.reserve(keyed.size());
    for (const auto& [k, i] : keyed) sorted.push_back(listed.mods[i]);
    std::vector<ModRow> rows = build_mod_rows(sorted, scan, listed.source, &fold);
    // One index of every row for all the rows' dependency checks.
    DependencyIndex index;
    // Disabled mods go into the index too. That is how a dependency that is present but switched
    // off can be told from one that is missing.
    for (const auto& row : rows) index.add(row.mod);
    for (auto& row : rows) {
        // A disabled mod is not checked, so its dependencies raise no warning and do not count as
        // problems.
        if (!row.mod.enabled || row.dependencies.empty()) continue;
        DependencyStatus st = classify_dependencies(row.dependencies, index);
        row.missing = std::move(st.missing);
        row.disabled = std::move(st.disabled);
    }
    // Comes after the last fold of this build, including those in build_mod_rows. Ending earlier
    // would split one build over two generations.
    fold.end_build();
    return rows;
}

// Returns the newer version, or null if the mod is held, was not found in the check, or is not
// older than the version found. The pointer leads into latest_versions and is valid only as long
// as that entry stays.
const std::string* mod_update_available(const std::map<std::string, std::string>& latest_versions,
                                        const std::set<std::string>& held, const ModRef& m) {
    if (is_mod_held(held, m)) return nullptr;
    auto it = latest_versions.find(m.key());
    if (it == latest_versions.end()) return nullptr;
    if (!is_newer_version(m.version, it->second)) return nullptr;
    return &it->second;
}

const std::string* mod_update_available(const std::map<std::string, std::string>& latest_versions,
                                        const std::set<std::string>& held, const ModRow& row) {
    // The versions come from a check that asked only about Thunderstore
    // packages; a local mod's key may still be among them, as another mod's.
    if (row.local) return nullptr;
    return mod_update_available(latest_versions, held, row.mod);
}

// Copies the mod and the version, so the result does not depend on the map or the rows afterwards.
std::optional<std::pair<ModRef, std::string>> row_update_candidate(
    const std::map<std::string, std::string>& latest_versions, const std::set<std::string>& held,
    const ModRow& row) {
    const std::string* v = mod_update_available(latest_versions, held, row);
    if (!v) return std::nullopt;
    return std::make_pair(row.mod, *v);
}

std::vector<std::pair<ModRef, std::string>> updatable_mods(const std::vector<ModRow>& rows,
                                                           const std::map<std::string, std::string>& latest,
                                                           const std::set<std::string>& held) {
    std::vector<std::pair<ModRef, std::string>> out;
    for (const auto& r : rows)
        if (auto c = row_update_candidate(latest, held, r)) out.push_back(std::move(*c));
    return out;
}

bool row_depends_on(const ModRef& target, const ModRow& row) {
    std::string key = target.key();
    // A mod that lists itself is not its own dependent.
    if (row.mod.key() == key) return false;
    return depends_on_key(row, key);
}

bool enabled_row_depends_on(const ModRef& target, const ModRow& row) {
    if (!row.mod.enabled) return false;
    return depends_on_key(row, target.key());
}

// Names are returned as stored, while dependent_names turns underscores into blanks for display
// and includes disabled mods as well.
std::vector<std::string> enabled_dependents(const std::vector<ModRow>& rows, const ModRef& m) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (enabled_row_depends_on(m, r)) out.push_back(r.mod.name);
    return out;
}

std::vector<std::string> dependent_names(const std::vector<ModRow>& rows, const ModRef& m) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (row_depends_on(m, r)) out.push_back(underscores_to_blanks(r.mod.name));
    return out;
}

// Prepares what the user typed for contains_all_words and visible_mod_rows. Those compare exactly,
// so the needle has to be lower-cased in the same way as the text it is searched in.
std::string filter_needle(std::string_view filter) { return to_lower_unicode(trim_unicode(filter)); }

// The words may appear in any order and inside longer words. A needle without words matches
// everything.
bool contains_all_words(std::string_view text, std::string_view needle) {
    for (std::string_view w : split_unicode_words(needle))
        if (text.find(w) == std::string_view::npos) return false;
    return true;
}

// Returns the positions of the matching rows in ascending order. The needle must come from
// filter_needle, as search_text is lower-cased. The switches add up: with both on, a row needs an
// update and a dependency problem to stay.
std::vector<size_t> visible_mod_rows(const std::vector<ModRow>& rows, std::string_view needle, bool only_updates,
                                     bool only_problems, const std::map<std::string, std::string>& latest,
                                     const std::set<std::string>& held) {
    // The words are views into needle and must not outlive it.
    std::vector<std::string_view> words = split_unicode_words(needle);
    std::vector<size_t> out;
    out.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const ModRow& r = rows[i];
        bool ok = true;
        for (std::string_view w : words)
            if (r.search_text.find(w) == std::string::npos) {
                ok = false;
                break;
            }
        if (!ok) continue;
        if (only_updates && !mod_update_available(latest, held, r)) continue;
        if (only_problems && r.missing.empty() && r.disabled.empty()) continue;
        out.push_back(i);
    }
    return out;
}

void sort_mod_rows(std::vector<size_t>& positions, const std::vector<ModRow>& rows, ModSortOrder order,
                   const std::map<std::string, std::string>& latest, const std::set<std::string>& held) {
    if (positions.size() < 2) return;
    // Keys are computed once per position, not per comparison.
    // The rows carry their lower-cased keys; a sort copies none of them.
    struct Key {
        // One sort key per position. The strings are pointers to keys in the rows, so rows must
        // not change during the sort.
        int group = 0;
        uint64_t size = 0;
        const std::string* a = nullptr;
        const std::string* b = nullptr;
        size_t pos = 0;
    };
    static const std::string none;
    std::vector<Key> keys;
    keys.reserve(positions.size());
    for (size_t p : positions) {
        const ModRow& r = rows[p];
        const ModRef& m = r.mod;
        Key k;
        k.pos = p;
        // Fields that an order does not use point to an empty string, so that the pointers are
        // never null.
        k.a = k.b = &none;
        switch (order) {
        case ModSortOrder::EnabledFirst: k.group = m.enabled ? 0 : 1; k.a = &r.name_key; break;
        case ModSortOrder::DisabledFirst: k.group = m.enabled ? 1 : 0; k.a = &r.name_key; break;
        case ModSortOrder::UpdatableFirst:
            k.group = mod_update_available(latest, held, r) ? 0 : 1;
            k.a = &r.name_key;
            break;
        // A mod of unknown size counts as 0 and ends up last. Equal sizes keep the order the
        // positions came in.
        case ModSortOrder::BiggestFirst: k.size = r.size.value_or(0); break;
        case ModSortOrder::Author:
            k.a = &r.namespace_key;
            k.b = &r.plain_name_key;
            break;
        case ModSortOrder::Name:
        default: k.a = &r.name_key; break;
        }
        keys.push_back(k);
    }
    auto less = [order](const Key& x, const Key& y) {
        switch (order) {
        case ModSortOrder::BiggestFirst: return x.size > y.size;
        case ModSortOrder::Author: return *x.a != *y.a ? *x.a < *y.a : *x.b < *y.b;
        case ModSortOrder::EnabledFirst:
        case ModSortOrder::DisabledFirst:
        case ModSortOrder::UpdatableFirst:
            return x.group != y.group ? x.group < y.group : *x.a < *y.a;
        case ModSortOrder::Name:
        default: return *x.a < *y.a;
        }
    };
    std::stable_sort(keys.begin(), keys.end(), less);
    for (size_t i = 0; i < keys.size(); ++i) positions[i] = keys[i].pos;
}

// Shortens a dependency to a readable mod name. If the part without the version is "Team-Big_Mod",
// the text after the first dash gives "Big Mod". Text that does not have this form is returned
// unchanged.
std::string dependency_display_name(std::string_view dep) {
    auto part = strip_version_suffix(dep);
    if (!part) return std::string(dep);
    auto dash = part->find('-');
    if (dash == std::string::npos) return std::string(dep);
    return underscores_to_blanks(part->substr(dash + 1));
}

// Each word must occur in the key, the description or the section, but different words may match
// in different places. The long texts are lower-cased only when a word is not found in the key,
// and at most once per call.
bool cfg_entry_matches(std::string_view query, const CfgEntry& entry) {
    auto words = split_unicode_words(query);
    if (words.empty()) return true;
    std::string key = to_lower_unicode(entry.key);
    std::string desc, section;
    bool desc_done = false, section_done = false;
    for (std::string_view w : words) {
        if (key.find(w) != std::string::npos) continue;
        if (!desc_done) desc = to_lower_unicode(entry.description), desc_done = true;
        if (desc.find(w) != std::string::npos) continue;
        if (!section_done) section = to_lower_unicode(entry.section), section_done = true;
        if (section.find(w) != std::string::npos) continue;
        return false;
    }
    return true;
}

bool is_web_address(std::string_view text) {
    std::string t = ascii_lower(trim_unicode(text));
    return t.size() >= 9 && (t.rfind("https://", 0) == 0 || t.rfind("http://", 0) == 0);
}

std::string format_count(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A blank goes where the number of digits still to come is a multiple of 3. For 1234567
        // that is before the 2 (6 left) and before the 5 (3 left), giving "1 234 567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

std::vector<const ConfigFileEntry*> filter_config_entries(const std::vector<ConfigFileEntry>& files,
                                                          const ModRef& mod, const PluginIndex* index) {
    std::vector<const ConfigFileEntry*> out;
    for (const auto& f : files)
        if (config_file_matches_mod(f, mod, index)) out.push_back(&f);
    return out;
}

// Joins the plugin ids with commas. Without an index, or for a mod that the index does not know,
// the result is empty.
std::string mod_plugin_guids(const PluginIndex* index, const ModRef& mod) {
    const ModPlugins* m = index ? index->of_mod(mod) : nullptr;
    if (!m) return {};
    std::string out;
    for (const DeclaredPlugin& p : m->plugins) {
        if (!out.empty()) out += ", ";
        out += p.guid;
    }
    return out;
}

std::vector<const ConfigFileEntry*> filter_config_entries(const std::vector<ConfigFileEntry>& files,
                                                          const ModRef& mod) {
    return filter_config_entries(files, mod, nullptr);
}

ModTotals mod_totals(const std::vector<ModRow>& rows, const std::map<std::string, std::string>& latest,
                     const std::set<std::string>& held) {
    ModTotals t;
    t.count = rows.size();
    for (const auto& r : rows) {
        if (!r.mod.enabled) ++t.disabled;
        if (r.size) t.size += *r.size;
        // A row counts as one problem even if it has both missing and disabled dependencies. This
        // is the same test that visible_mod_rows uses for its problem filter, so the number and
        // the filtered list agree.
        if (!r.missing.empty() || !r.disabled.empty()) ++t.problems;
        if (mod_update_available(latest, held, r)) ++t.updatable;
    }
    return t;
}

std::string mods_totals_text(const ModTotals& totals) {
    std::string s(tr("Mods: {n} ({off} disabled), {total} in total"));
    s = fill_placeholder(s, "{n}", std::to_string(totals.count));
    s = fill_placeholder(s, "{off}", std::to_string(totals.disabled));
    return fill_placeholder(s, "{total}", format_size(totals.size));
}

// Below 900 there is no width to give, which leaves the caller to lay the list out another way. A
// width of 1000 gives max(550, 320) = 550, which is under the limit of 1000 - 380 = 620.
std::optional<float> mods_list_width(float w) {
    if (w < 900.0f) return std::nullopt;
    return std::min(std::max(w * 0.55f, 320.0f), w - 380.0f);
}

// Shows one state per row, the most urgent first: missing dependency, disabled dependency, mod not
// in the folder, a different local version, disabled, and last the description. A disabled mod
// whose local version differs therefore shows the version and not "Disabled".
StatusCell mod_status_cell(const ModRow& row, bool subscribed) {
    StatusCell c;
    // Needs at least one dependency, as it names the first. The others become a count, so three
    // give the first name and " (+2)", while the tooltip has the full list with one per line.
    auto warning = [&](const char* word, const std::vector<std::string>& deps) {
        c.kind = StatusCell::Kind::Warning;
        std::string more = deps.size() > 1 ? fmt::format(" (+{})", deps.size() - 1) : "";
        c.text = fmt::format("{}: {}{}", tr(word), dependency_display_name(deps.front()), more);
        for (size_t i = 0; i < deps.size(); ++i) c.tooltip += (i ? "\n" : "") + deps[i];
    };
    if (!row.missing.empty()) {
        warning("⚠ Missing dependency", row.missing);
    } else if (!row.disabled.empty()) {
        warning("⚠ Disabled dependency", row.disabled);
    } else if (row.not_in_folder) {
        c.kind = StatusCell::Kind::Plain;
        c.text = std::string(tr(subscribed ? "Not installed yet – update!" : "Not in the profile folder"));
    } else if (!row.installed_version) {
        if (row.mod.enabled) {
            if (!row.description.empty()) {
                c.kind = StatusCell::Kind::Small;
                c.text = row.description;
            }
        } else {
            c.kind = StatusCell::Kind::Plain;
            c.text = std::string(tr("Disabled"));
        }
    } else {
        c.kind = StatusCell::Kind::Plain;
        c.text = fmt::format("{}: {}", tr("Local"), *row.installed_version);
    }
    return c;
}

// An error replaces everything else. Without an age only the number of updates is given, since
// there is no time to state.
CheckLine last_check_line(const std::optional<std::string>& check_error, std::optional<int64_t> age_seconds,
                          size_t updatable, uint64_t check_failed) {
    CheckLine line;
    if (check_error) {
        line.error = fmt::format("{}: {}", tr("Error"), *check_error);
        return line;
    }
    if (!age_seconds) {
        if (updatable > 0) line.good = fill_placeholder(tr("{n} can be updated"), "{n}", std::to_string(updatable));
        return line;
    }
    // A negative age, as after a clock change, is treated as 0. Whole minutes are rounded down: 59
    // seconds is "just now", 60 is 1 minute and 125 is 2.
    int64_t age = std::max<int64_t>(*age_seconds, 0);
    std::string when = age > 59 ? fill_placeholder(tr("{mins} min ago"), "{mins}", std::to_string(age / 60))
                                : std::string(tr("just now"));
    bool drew_updatable = false;
    if (updatable > 0) {
        std::string s = fill_placeholder(tr("{n} can be updated ({when})"), "{n}", std::to_string(updatable));
        line.good = fill_placeholder(s, "{when}", when);
        drew_updatable = true;
    } else if (check_failed == 0) {
        line.good = fill_placeholder(tr("All mods are up to date ({when})"), "{when}", when);
    }
    if (check_failed > 0) {
        std::string s = fill_placeholder(tr("{n} could not be checked{when}"), "{n}", std::to_string(check_failed));
        // The time appears once: if the updates line already has it, the placeholder here is
        // filled with nothing.
        line.failed = fill_placeholder(s, "{when}", drew_updatable ? std::string() : " (" + when + ")");
    }
    return line;
}

// Finds which rows of equal height a scrolled band touches, so that only those need drawing. With
// 100 rows of 20, top 50 and height 100, the bottom is 150: first is 50 / 20 = 2, end is ceil(7.5)
// = 8, offset is 40 and total is 2000. end is one past the last row.
RowSpan visible_row_span(size_t count, float row_height, float top, float height) {
    RowSpan span;
    span.total = row_height * static_cast<float>(count);
    if (count == 0 || row_height <= 0 || height <= 0) return span;
    float bottom = top + height;
    auto index_at = [&](float y) {
        if (y <= 0) return size_t{0};
        return std::min(count, static_cast<size_t>(y / row_height));
    };
    span.first = index_at(top);
    // Row i ends at (i + 1) * row_height: the last row that starts above the
    // band's bottom is the one before ceil(bottom / row_height).
    span.end = bottom <= 0 ? 0 : std::min(count, static_cast<size_t>(std::ceil(bottom / row_height)));
    // Keeps the span from running backwards, for example when the band lies wholly above the list.
    if (span.end < span.first) span.end = span.first;
    span.offset = row_height * static_cast<float>(span.first);
    return span;
}

// The same for rows of different heights, which needs a walk from the top. For heights 10, 30 and
// 20 with top 10 and height 25, row 0 ends at 10 and is out, row 1 covers 10 to 40 and is in, and
// row 2 starts below the bottom at 35. The span is 1 to 2 with offset 10. The walk runs on to the
// end because total needs the sum of the heights.
RowSpan visible_row_span(const std::vector<float>& heights, float top, float height) {
    RowSpan span;
    float bottom = top + height;
    float y = 0;
    bool found = false;
    for (size_t i = 0; i < heights.size(); ++i) {
        float next = y + std::max(heights[i], 0.0f);
        if (!found && next > top && y < bottom && height > 0) {
            found = true;
            span.first = i;
            span.offset = y;
        }
        if (found && y < bottom) span.end = i + 1;
        y = next;
    }
    if (!found) span.first = span.end = 0;
    span.total = y;
    return span;
}

// Words the button for the picked version against the installed one: the same, newer, or otherwise
// older. It only makes the text and neither installs nor holds anything.
VersionButton version_button(std::string_view pick, std::string_view installed, std::string_view latest) {
    VersionButton b;
    std::string v(pick);
    if (pick == installed) {
        b.label = fill_placeholder(tr("Reinstall {v}"), "{v}", v);
        b.tooltip = std::string(tr("Downloads this version again and replaces its files (configs are kept)."));
    } else if (is_newer_version(installed, pick)) {
        b.label = fill_placeholder(tr("⬆ Update to {v}"), "{v}", v);
        // With 1.0.0 installed and 1.2.0 the latest, picking 1.1.0 is an update that also brings a
        // hold, and the tooltip says so. Picking 1.2.0, or having no known latest version, gives
        // the short text.
        if (!latest.empty() && is_newer_version(pick, latest))
            b.tooltip = std::string(
                tr("Installs this newer version and holds it, as it is not the latest: updates and \"Update all\" "
                   "skip it until you release the hold."));
        else
            b.tooltip = std::string(tr("Installs this newer version."));
    } else {
        b.label = fill_placeholder(tr("⬇ Roll back to {v}"), "{v}", v);
        b.tooltip = std::string(
            tr("Installs this older version and holds it, so updates and \"Update all\" skip it until you release "
               "the hold."));
    }
    return b;
}

std::string version_change_text(std::string_view name, std::string_view old, std::string_view version,
                                const std::optional<std::string>& latest) {
    // A version older than the latest known one is reported as held. Without a known latest
    // version the plain text is used, even for a step back.
    bool held = latest && is_newer_version(version, *latest);
    std::string_view tmpl = !held                           ? "{name}: {old} ➡ {version}"
                            : is_newer_version(old, version) ? "{name} updated: {old} ➡ {version} (held)"
                                                             : "{name} rolled back: {old} ➡ {version} (held)";
    std::string t = fill_placeholder(tr(tmpl), "{name}", name);
    t = fill_placeholder(t, "{old}", old);
    return fill_placeholder(t, "{version}", version);
}

}  // namespace vorda
