/*
 * Works on the folders that carry a mod's key under a profile's BepInEx folder: finding, renaming
 * and deleting them, and telling from file names whether the mod is enabled. Nothing is remembered
 * between calls, since the state is the names on disk: disabling appends ".old" to the files, and
 * installed_mod_state reads the result from the manifest's name. Deletion and renaming both take
 * their list from mod_folders, so they share its refusal of links above the mod's own folder. Keys
 * are joined to paths as they stand, so check_mod_key belongs before these calls for a key not yet
 * checked.
 */
#include "ts/mod_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "profiles/profile_fs.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

// The length is written out here and in the header's declaration, so adding a key means changing
// both.
constexpr std::array<std::string_view, 30> kBlockedPackages = {
    "Thunderstore-Thunderstore_Mod_Manager",
    "Thunderstore-Thunderstore_App",
    "Thunderstore-Mod_Manager",
    "Overwolf-Thunderstore_Mod_Manager",
    "ebkr-r2modman",
    "ebkr-r2modmanPlus",
    "ebkr-r2modman_dev",
    "ebkr-r2modman_beta",
    "r2modman-r2modman",
    "r2modman-r2modmanPlus",
    "Kesomannen-GaleModManager",
    "Kesomannen-Gale",
    "Kesomannen-Gale_Mod_Manager",
    "Gale-GaleModManager",
    "Gale-Gale",
    "bbepis-BepInExPack",
    "BepInExTeam-BepInExPack",
    "MythicModManager-MythicModManager",
    "Mythic-Mythic_Mod_Manager",
    "TMM-Thunderstore_Mod_Manager",
    "ModManager-ModManager",
    "ModManager-Mod_Manager",
    "Cyberstorm-Cyberstorm",
    "Thunderkit-ThunderKit",
    "PassivePicasso-ThunderKit",
    "Lordfirespeed-Mod_Manager",
    "MelonLoader-MelonLoader",
    "LavaGang-MelonLoader",
    "Vortex-Vortex",
    "NexusMods-Vortex",
};

namespace {

// Every entry is a whole "{namespace}-{name}" key: a short list would leave
// empty entries, and a key with a version or a second "-" would match nothing.
constexpr bool is_plain_key(std::string_view k) {
    size_t dash = k.find('-');
    return dash != std::string_view::npos && dash > 0 && dash + 1 < k.size() &&
           k.find('-', dash + 1) == std::string_view::npos;
}
static_assert(std::ranges::all_of(kBlockedPackages, is_plain_key));

}  // namespace

bool is_bepinex_pack_key(std::string_view key) {
    constexpr std::string_view prefix = "BepInEx-BepInExPack";
    // A prefix test, so a longer name such as "BepInEx-BepInExPack_X" counts too. Case matters
    // here, unlike in the blocklist.
    return key.substr(0, prefix.size()) == prefix;
}

bool is_bepinex_pack_key(const ModRef& m) { return is_bepinex_pack_key(m.key()); }

bool is_blocked_package(std::string_view key) {
    // Called for every dependency of every row the desktop lists: compare in
    // place, without lower-cased copies.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::string_view k : kBlockedPackages)
        if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(),
                                                 [&](char a, char b) { return lower(a) == lower(b); }))
            return true;
    return false;
}

namespace {

bool valid_part(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

enum class Kind { Missing, Folder, Link, Other, Error };

// Uses lstat, so a link is reported as Link even when it points to a folder. ENOTDIR counts as
// Missing too: a file standing where a parent folder should be means nothing can exist below it.
Kind look(const fs::path& p, int* err = nullptr) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (err) *err = errno;
        return errno == ENOENT || errno == ENOTDIR ? Kind::Missing : Kind::Error;
    }
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return Kind::Other;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Status check_mod_key(std::string_view key) {
    size_t dash = key.find('-');
    // The split is at the first "-", and since valid_part allows no "-", a second one fails: in
    // "Team-Mod-1.0.0" the rest is "Mod-1.0.0", which is refused.
    if (dash == std::string_view::npos || !valid_part(key.substr(0, dash)) || !valid_part(key.substr(dash + 1)))
        return Error(fmt::format("Invalid mod name: {}", key));
    return {};
}

// A link at BepInEx or at one of the subfolders is an error, because paths joined below it would
// lead wherever the link points. A link at the key's own name is listed instead, and the caller
// decides: deletion removes the link, renaming refuses it.
Result<std::vector<fs::path>> mod_folders(const fs::path& profile, std::string_view key) {
    std::vector<fs::path> out;
    fs::path bepinex = profile / "BepInEx";
    for (const char* sub : kModSubfolders) {
        if (look(bepinex) == Kind::Link)
            return Error(fmt::format("Symlink inside the profile; not modifying it: {}", path_display(bepinex)));
        fs::path folder = bepinex / sub;
        if (look(folder) == Kind::Link)
            return Error(fmt::format("Symlink inside the profile; not modifying it: {}", path_display(folder)));
        fs::path p = folder / std::string(key);
        Kind k = look(p);
        if (k != Kind::Missing && k != Kind::Error) out.push_back(p);
    }
    return out;
}

// Only the plugins folder is asked, and manifest.json wins when both names exist. A mod with
// neither manifest name reads as Absent, even if mod_folders finds folders for it.
ModState installed_mod_state(const fs::path& profile, std::string_view key) {
    fs::path dir = profile / "BepInEx" / "plugins" / std::string(key);
    std::error_code ec;
    if (fs::is_regular_file(dir / "manifest.json", ec)) return ModState::Enabled;
    if (fs::is_regular_file(dir / "manifest.json.old", ec)) return ModState::Disabled;
    return ModState::Absent;
}

Result<bool> delete_mod_folders(const fs::path& profile, std::string_view key) {
    VORDA_TRY_ASSIGN(auto folders, mod_folders(profile, key));
    for (const fs::path& p : folders) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return Error::from_errno(errno);
        std::error_code ec;
        // A link is not a directory to lstat, so it goes to fs::remove, which deletes the link and
        // leaves its target alone.
        if (S_ISDIR(st.st_mode)) fs::remove_all(p, ec);
        else fs::remove(p, ec);
        if (ec) return io_error("Cannot delete: {}", p, ec);
    }
    return !folders.empty();
}

Result<uint64_t> rename_mod_files(const fs::path& profile, std::string_view key, bool enable) {
    VORDA_TRY_ASSIGN(auto folders, mod_folders(profile, key));
    if (folders.empty()) return Error(fmt::format("This mod is not installed: {}", key));
    // All folders are looked at before the first rename, so a link or file among them stops the
    // call with nothing changed.
    for (const fs::path& p : folders)
        if (look(p) != Kind::Folder)
            return Error(fmt::format("Not a folder (symlink or file); not modifying it: {}", path_display(p)));
    uint64_t count = 0;
    for (const fs::path& folder : folders) {
        // Paths are gathered first and renamed afterwards, because it is unspecified whether a
        // directory walk still sees names changed while it runs.
        std::vector<fs::path> entries;
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code ec2;
            auto st = it->symlink_status(ec2);
            if (ec2) {
                ec = ec2;
                break;
            }
            if (st.type() == fs::file_type::directory) continue;
            entries.push_back(it->path());
        }
        if (ec) return io_error("Cannot read: {}", folder, ec);
        for (const fs::path& entry : entries) {
            std::string name = entry.filename().string();
            if (!is_valid_utf8(name)) {
                log_line(fmt::format("Skipped (name is not valid UTF-8): {}", path_display(entry)));
                continue;
            }
            std::string new_name;
            if (enable) {
                if (!ends_with(name, ".old")) continue;
                // Strips every trailing ".old", so "a.dll.old.old" becomes "a.dll"; a file named
                // just ".old" would end up nameless and is passed over below.
                new_name = name;
                while (ends_with(new_name, ".old")) new_name.resize(new_name.size() - 4);
                if (new_name.empty()) continue;
                fs::path np = entry.parent_path() / new_name;
                // rename replaces an existing file without asking, so a taken name is left alone.
                if (look(np) != Kind::Missing) {
                    log_line(fmt::format("Enable: {} already exists, keeping the .old variant", path_display(np)));
                    continue;
                }
            } else {
                if (ends_with(name, ".old")) continue;
                new_name = name + ".old";
            }
            fs::path np = entry.parent_path() / new_name;
            // The first failure ends the call and earlier renames stay. Calling again carries on
            // from there, as both branches skip names already in the wanted form.
            if (::rename(entry.c_str(), np.c_str()) != 0) return io_error("Cannot rename: {}", entry, errno);
            ++count;
        }
    }
    return count;
}

Status create_dirs_for_file_in_profile(const fs::path& profile, std::string_view relative_file) {
    auto pieces = split_to_slices(relative_file, '/');
    if (pieces.size() <= 1) return {};
    // Look first so that a link or a file on the way is named as such; the
    // folders are then opened and made one component at a time without
    // following links, which also holds when something changes meanwhile.
    fs::path p = profile;
    fs::path rel;
    // The last piece is the file and is left out: for "BepInEx/config/a.cfg" rel becomes
    // "BepInEx/config".
    for (size_t i = 0; i + 1 < pieces.size(); ++i) rel /= std::string(pieces[i]);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        p /= std::string(pieces[i]);
        Kind k = look(p);
        if (k == Kind::Link)
            return Error(fmt::format("Symlink inside the profile; not writing there: {}", path_display(p)));
        if (k == Kind::Other)
            return Error(fmt::format("A file exists where a folder should be: {}", path_display(p)));
        if (k != Kind::Folder) break;  // nothing below a missing folder exists yet
    }
    return create_dirs_in_profile(profile, rel);
}

}  // namespace vorda
