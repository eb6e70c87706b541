// Which mods a profile holds, read from its folders or from Gale's database.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "mods/local_mod.hpp"
#include "mods/mods.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "ts/mod_folders.hpp"
#include "ts/version_order.hpp"

namespace vorda {

namespace fs = std::filesystem;

bool is_bepinex_pack_entry(const ModRef& m) { return m.namespace_ == "BepInEx" && m.name == "BepInExPack"; }

// Accepts 1 to 128 ASCII letters, digits, dots and underscores. The "?" that scan_installed_mods
// writes for an unknown version fails here, so it cannot pass for a recorded one.
bool is_usable_pack_version(std::string_view v) {
    if (v.empty() || v.size() > 128) return false;
    for (char c : v) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_thunderstore_package(const ModRef& mod, bool local) { return !local && is_valid_ts_name(mod); }

bool is_thunderstore_package(const InstalledMod& mod) { return is_thunderstore_package(mod.mod, mod.local); }

// The local set holds lower-cased keys, as profile_mod_refs inserts them, so the lookup must fold
// the key the same way.
bool ProfileMods::is_thunderstore_package(const ModRef& m) const {
    return vorda::is_thunderstore_package(m, local.count(ascii_lower(m.key())) > 0);
}

namespace {

// The test runs before the addition because UINT64_MAX - a cannot wrap: with a five below the
// maximum, adding 10 gives UINT64_MAX, where a plain sum would give 4.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A best-effort sum: a missing folder gives 0, a file whose size cannot be read is skipped, and an
// error in the walk ends it with the total so far.
uint64_t tree_size(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        // symlink_status does not follow links, so a link is skipped and its target's bytes are
        // not added.
        auto st = it->symlink_status(ec2);
        if (ec2 || st.type() != fs::file_type::regular) continue;
        auto n = it->file_size(ec2);
        if (!ec2) total = saturating_add(total, n);
    }
    return total;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

struct ManifestFields {
    std::optional<std::string> name, version;
    std::string description, website;
    std::vector<std::string> dependencies;
};

// Has no failure result: a file that cannot be read or is not a JSON object yields empty fields,
// and the callers choose their own defaults. A value that is not a string counts as absent.
ManifestFields read_mod_manifest(const fs::path& file) {
    ManifestFields out;
    auto bytes = read_file(file);
    // Some packages ship their manifest in UTF-16 with a BOM.
    std::string text = decode_outside_text(bytes.ok() ? std::string_view(*bytes) : std::string_view(), NotUtf8::Replace).text;
    auto doc = parse_json_document(text);
    if (!doc.ok() || !doc->is_object()) return out;
    auto str = [&](const char* key) -> std::optional<std::string> {
        const JsonValue* v = doc->find(key);
        if (!v || !v->is_string()) return std::nullopt;
        return trimmed(v->string);
    };
    out.name = str("name");
    out.version = str("version_number");
    out.description = str("description").value_or("");
    out.website = str("website_url").value_or("");
    if (const JsonValue* d = doc->find("dependencies"); d && d->is_array())
        for (const JsonValue& item : d->items)
            if (item.is_string()) out.dependencies.push_back(trimmed(item.string));
    return out;
}

}  // namespace

// The .old manifest is the one scan_installed_mods takes for a disabled mod, so its dependencies
// are still found. With neither file the list is empty.
std::vector<std::string> installed_mod_dependencies(const fs::path& profile, const ModRef& mod) {
    const fs::path dir = profile / "BepInEx" / "plugins" / mod.key();
    std::error_code ec;
    fs::path manifest = dir / "manifest.json";
    if (!fs::is_regular_file(manifest, ec)) manifest = dir / "manifest.json.old";
    return read_mod_manifest(manifest).dependencies;
}

// Lists the folders in BepInEx/plugins that have a dash in their name and a manifest, adds the
// BepInEx core as a pack entry when no folder stands for it, and sorts the result by folded key.
Result<std::vector<InstalledMod>> scan_installed_mods(const fs::path& profile) {
    std::vector<InstalledMod> mods;
    // A profile folder that is gone, unreadable or not a folder would list
    // like one without mods, so it is opened first. Inside it, a missing
    // BepInEx/plugins is a profile without mods yet; any other failure to
    // list it means the mods cannot be known.
    std::error_code ec;
    if (fs::directory_iterator probe(profile, ec); ec) return io_error("Cannot read: {}", profile, ec);
    const fs::path plugins = profile / "BepInEx" / "plugins";
    fs::directory_iterator it(plugins, ec), end;
    if (ec && ec != std::errc::no_such_file_or_directory) return io_error("Cannot read: {}", plugins, ec);
    // Keeps a missing plugins folder, whose error stays in ec, apart from a listing that began and
    // then failed; the check after the loop reports only the second.
    const bool listing = !ec;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (!fs::is_directory(it->path(), ec2)) continue;
        std::string folder_name = it->path().filename().string();
        if (!is_valid_utf8(folder_name)) continue;
        // The first dash ends the namespace: "Team-Cool-Mod" gives "Team" and, if the manifest has
        // no name, "Cool-Mod".
        size_t dash = folder_name.find('-');
        if (dash == std::string::npos) continue;
        fs::path manifest = it->path() / "manifest.json";
        bool enabled = true;
        if (!fs::is_regular_file(manifest, ec2)) {
            manifest = it->path() / "manifest.json.old";
            if (!fs::is_regular_file(manifest, ec2)) continue;
            enabled = false;
        }
        ManifestFields mf = read_mod_manifest(manifest);
        InstalledMod m;
        m.mod.namespace_ = folder_name.substr(0, dash);
        m.mod.name = mf.name && !mf.name->empty() ? *mf.name : folder_name.substr(dash + 1);
        m.mod.version = mf.version && !mf.version->empty() ? *mf.version : "?";
        m.mod.enabled = enabled;
        m.folder = "BepInEx/plugins/" + folder_name;
        m.description = mf.description;
        m.website_url = mf.website;
        m.dependencies = mf.dependencies;
        m.local = is_local_mod_folder(it->path());
        // A mod's files may be spread over same-named folders in several BepInEx subfolders, so
        // each is measured; one that does not exist adds nothing.
        for (const char* sub : kModSubfolders)
            m.size = saturating_add(m.size, tree_size(profile / "BepInEx" / sub / folder_name));
        mods.push_back(std::move(m));
    }
    // A listing cut short would drop mods silently.
    if (listing && ec) return io_error("Cannot read: {}", plugins, ec);
    const fs::path core = profile / "BepInEx" / "core";
    std::error_code ec3;
    // No version is read from the core folder, so the entry made from it gets "?";
    // profile_mod_refs and fill_bepinex_version replace that when they have a record.
    bool has_pack = std::any_of(mods.begin(), mods.end(), [](const InstalledMod& m) { return is_bepinex_pack_entry(m.mod); });
    if (!has_pack && fs::is_regular_file(core / "BepInEx.dll", ec3)) {
        InstalledMod pack;
        pack.mod = new_mod_ref("BepInEx", "BepInExPack", "?");
        pack.folder = "BepInEx/core";
        for (fs::directory_iterator it(core, ec3), end; !ec3 && it != end; it.increment(ec3)) {
            std::error_code ec4;
            auto st = it->symlink_status(ec4);
            if (ec4 || st.type() != fs::file_type::regular) continue;
            auto n = it->file_size(ec4);
            if (!ec4) pack.size = saturating_add(pack.size, n);
        }
        mods.push_back(std::move(pack));
    }
    std::stable_sort(mods.begin(), mods.end(),
                     [](const InstalledMod& a, const InstalledMod& b) { return folded_key_less(a.mod, b.mod); });
    return mods;
}

// Matches only profiles read from Gale's database. The first pass compares the paths as given,
// which needs no file access; the second resolves links and relative parts, so two spellings of
// one folder still match.
std::optional<GaleProfile> find_gale_profile(const Profile& profile, const std::vector<GaleProfile>& gale) {
    if (!profile.kind.is_gale() || gale.empty()) return std::nullopt;
    auto same = [&](const fs::path& p) { return p == profile.path || p.native() == profile.path.native(); };
    for (const auto& g : gale)
        if (g.from_database && same(g.path)) return g;
    std::error_code ec;
    fs::path mine = fs::canonical(profile.path, ec);
    bool have_mine = !ec;
    for (const auto& g : gale) {
        if (!g.from_database) continue;
        if (same(g.path)) return g;
        if (!have_mine) continue;
        std::error_code ec2;
        fs::path theirs = fs::canonical(g.path, ec2);
        if (!ec2 && theirs == mine) return g;
    }
    return std::nullopt;
}

Result<ProfileMods> profile_mod_refs(const Profile& profile, const std::optional<std::vector<GaleProfile>>& gale) {
    ProfileMods out;
    // What is installed is what the folder holds, for a Gale profile too:
    // Gale's own list does not see what an update wrote into the folder.
    // Only the BepInExPack version, which the folder does not tell, may come
    // from Gale's record, when the profile has none of its own (an update
    // records the one it placed; Gale's record would still hold the old).
    std::optional<std::string> gale_pack;
    if (gale) {
        if (auto g = find_gale_profile(profile, *gale)) {
            for (const ModRef& m : g->mods) {
                if (!is_bepinex_pack_entry(m)) continue;
                if (is_usable_pack_version(m.version)) gale_pack = m.version;
                // Only the first pack entry is looked at: if its version is unusable, gale_pack
                // stays empty.
                break;
            }
        }
    }
    std::optional<std::string> known;
    if (profile.bepinex_pack && is_usable_pack_version(*profile.bepinex_pack)) known = profile.bepinex_pack;
    else known = gale_pack;
    VORDA_TRY_ASSIGN(std::vector<InstalledMod> scanned, scan_installed_mods(profile.path));
    for (const InstalledMod& im : scanned) {
        ModRef m = im.mod;
        if (is_bepinex_pack_entry(m) && m.version == "?") {
            // A pack without a usable recorded version is left out of the refs rather than passed
            // on as "?".
            if (!known) continue;
            m.version = *known;
        }
        if (!is_valid_ts_name(m)) continue;
        if (im.local) out.local.insert(ascii_lower(m.key()));
        out.mods.push_back(std::move(m));
    }
    std::stable_sort(out.mods.begin(), out.mods.end(), full_name_less);
    out.bepinex_pack = profile.bepinex_pack ? profile.bepinex_pack : gale_pack;
    return out;
}

// A failure to read Gale's data is not passed on: gale stays empty and the folder is still listed,
// at the cost of Gale's pack version.
Result<ProfileMods> list_profile_mods(const Profile& profile) {
    std::optional<std::vector<GaleProfile>> gale;
    if (profile.kind.is_gale()) {
        auto r = read_gale_profiles(gale_dir());
        if (r.ok()) gale = std::move(r).value();
    }
    return profile_mod_refs(profile, gale);
}

ModRef fill_bepinex_version(const ModRef& m, const Profile& profile) {
    if (is_bepinex_pack_entry(m) && m.version == "?" && profile.bepinex_pack &&
        is_usable_pack_version(*profile.bepinex_pack)) {
        ModRef out = m;
        out.version = *profile.bepinex_pack;
        return out;
    }
    return m;
}

void DependencyIndex::add(const ModRef& m) {
    std::string key = m.key();
    // Three states: unset when no pack was added, true once an enabled pack was added, false while
    // those added are disabled. The order of calls does not matter here, but in the map below a
    // later ref with the same key replaces the earlier.
    if (is_bepinex_pack_key(key)) pack_enabled = pack_enabled.value_or(false) || m.enabled;
    enabled[to_lower_unicode(key)] = m.enabled;
}

DependencyStatus classify_dependencies(const std::vector<std::string>& dependencies,
                                       const std::vector<ModRef>& installed) {
    DependencyIndex index;
    for (const ModRef& m : installed) index.add(m);
    return classify_dependencies(dependencies, index);
}

// Sorts each dependency string into missing, disabled or neither. The version is cut off and not
// compared: "Team-Mod-1.2.0" is met by an enabled Team-Mod of whatever version.
DependencyStatus classify_dependencies(const std::vector<std::string>& dependencies, const DependencyIndex& installed) {
    const auto& index = installed.enabled;
    const std::optional<bool>& pack_state = installed.pack_enabled;
    const std::string pack_lower = to_lower_unicode("BepInEx-BepInExPack");
    DependencyStatus out;
    for (const std::string& raw : dependencies) {
        std::string text(trim_unicode(raw));
        size_t last = text.rfind('-');
        if (last == std::string::npos) continue;
        std::string key = text.substr(0, last);
        // A second dash is required: "Mod-1.0" leaves "Mod", which has no namespace, and is
        // ignored.
        if (key.find('-') == std::string::npos) continue;
        // A blocked package ends up in neither list, even when it is not installed.
        if (is_blocked_package(key)) continue;
        std::string lower = to_lower_unicode(key);
        auto it = index.find(lower);
        if (it != index.end()) {
            if (!it->second) out.disabled.push_back(text);
            continue;
        }
        // This is a prefix test, so "BepInEx-BepInExPack_Extra" is met by an enabled pack of
        // another name. It comes after the exact lookup, and with no pack installed the dependency
        // falls through to missing.
        if (lower.rfind(pack_lower, 0) == 0 && pack_state) {
            if (!*pack_state) out.disabled.push_back(text);
            continue;
        }
        out.missing.push_back(text);
    }
    return out;
}

// Cuts at the last dash and needs another before it: "Team-Mod-1.0" gives "Team-Mod", while
// "Mod-1.0" gives nothing.
std::optional<std::string> strip_version_suffix(std::string_view text) {
    std::string_view t = trim_unicode(text);
    size_t last = t.rfind('-');
    if (last == std::string_view::npos) return std::nullopt;
    std::string_view key = t.substr(0, last);
    if (key.find('-') == std::string_view::npos) return std::nullopt;
    return std::string(key);
}

// Equal hashes count once: entries of 10, 10 and 5 bytes, the first two with the same sha256,
// total 15.
uint64_t total_unique_size(const std::vector<FileEntry>& files) {
    std::set<std::string> seen;
    uint64_t total = 0;
    for (const FileEntry& f : files)
        if (seen.insert(f.sha256).second) total = saturating_add(total, f.size);
    return total;
}

}  // namespace vorda
