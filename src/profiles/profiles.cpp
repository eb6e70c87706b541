/*
 * Manages the profiles listed in an AppConfig together with their managed folders on disk.
 * Creating one checks the name, makes a folder marked as unfinished under a fresh id, and adds the
 * record last, so a failure leaves the list unchanged. Deleting files goes in two halves,
 * begin_profile_folder_deletion for checks and the lock and finish_profile_folder_deletion for the
 * removal, before the record is dropped. The AppConfig is changed in memory only; saving it is
 * left to the caller.
 */
#include "profiles/profiles.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/game_running.hpp"
#include "lib/paths.hpp"
#include "lib/pathutil.hpp"
#include "profiles/profile_copy.hpp"
#include "lib/localtime.hpp"
#include "scope/scope.hpp"
#include "lib/text.hpp"
#include "lib/unfinished_folder.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// Code point at s[i] and its length; an invalid byte is one "character" of
// its own that is never a control character.
std::pair<uint32_t, size_t> next_char(std::string_view s, size_t i) {
    Utf8Char c = decode_utf8_at(s, i);
    return {c.cp.value_or(0xFFFD), c.len};
}

// Counts code points, not bytes: a precomposed "é" is two bytes but one character, while "e" with
// a combining accent counts as two.
size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += next_char(s, i).second) ++n;
    return n;
}

}  // namespace

std::string remove_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto [cp, len] = next_char(text, i);
        // Drops tabs and line breaks too, so "A\tB" becomes "AB". The original bytes are copied
        // rather than the decoded value, so an invalid byte passes through unchanged.
        if (!(cp < 32 || (cp >= 127 && cp <= 159) || is_bidi_control(cp))) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

Result<std::string> check_profile_name(std::string_view name) {
    // Control characters go first, since they could shield spaces from the trim: a space, a
    // control character and a space end up empty and are refused. The length limit applies to what
    // is left.
    std::string cleaned = remove_control_chars(name);
    std::string trimmed(trim_unicode(cleaned));
    if (trimmed.empty()) return format_error("Enter a profile name.");
    if (count_chars(trimmed) > kMaxProfileNameChars) return format_error("The name is too long (at most 80 characters).");
    return trimmed;
}

// Four bytes give eight hex digits. Uniqueness is not ensured here; new_profile_id compares the
// result with what exists.
std::string random_hex_id() {
    uint8_t bytes[4];
    // Without system randomness the clock and the process id are mixed instead, so that processes
    // starting together still tend to differ.
    if (!try_random_bytes(bytes, sizeof bytes)) {
        auto since = wall_now().time_since_epoch();
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        uint64_t v = ns > 0 ? static_cast<uint64_t>(ns) : 0;
        // Folds the upper half of the 64-bit time into the lower one; a clock before 1970 counts
        // as 0.
        uint32_t x = static_cast<uint32_t>(v) ^ static_cast<uint32_t>(v >> 32);
        x ^= static_cast<uint32_t>(::getpid());
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(x >> (8 * i));
    }
    return to_hex(bytes, sizeof bytes);
}

std::string new_profile_id(const std::vector<Profile>& profiles, const std::optional<fs::path>& target_folder) {
    while (true) {
        std::string id = random_hex_id();
        bool taken = false;
        for (const auto& p : profiles)
            if (p.id == id) { taken = true; break; }
        if (taken) continue;
        if (target_folder) {
            struct stat st;
            // Any stat failure counts as free. That is only a first look: the mkdir in
            // new_managed_profile_folder settles who gets the name.
            if (::stat((*target_folder / id).c_str(), &st) == 0) continue;
        }
        return id;
    }
}

fs::path profiles_folder() { return data_dir() / "profiles"; }

size_t remove_unfinished_profile_folders(const std::vector<Profile>& profiles, const fs::path& profiles_dir) {
    // What config.json names is read afresh: another program may have added
    // a profile since `profiles` was loaded. Any mention of the folder's name
    // there keeps it, and a file that cannot be read keeps them all.
    std::string stored;
    auto text = read_file(config_file_path());
    if (text.ok()) stored = std::move(text).value();
    else if (text.error().io_kind() != IoKind::NotFound) return 0;
    // Returning true keeps the folder. Both tests are needed: the list may hold a profile that
    // config.json does not name yet, and the other way round. When config.json does not exist,
    // only the list protects folders.
    return remove_unfinished_folders(profiles_dir, [&](const fs::path& folder) {
        for (const Profile& p : profiles)
            if (same_path(p.path, folder)) return true;
        return stored.find(folder.filename().native()) != std::string::npos;
    });
}

// On success the folder exists, is marked, and is named after the id. A caller that fails later
// has to remove it, as create_profile does.
Result<std::pair<std::string, fs::path>> new_managed_profile_folder(const std::vector<Profile>& profiles,
                                                                    const fs::path& profiles_dir) {
    std::error_code ec;
    fs::create_directories(profiles_dir, ec);
    if (ec) return io_error("Cannot create: {}", profiles_dir, ec);
    (void)remove_unfinished_profile_folders(profiles, profiles_dir);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string id = new_profile_id(profiles, profiles_dir);
        fs::path folder = profiles_dir / id;
        // Exclusive: another process that took the name in between makes us draw again.
        if (::mkdir(folder.c_str(), 0777) == 0) {
            // Marked until config.json names the profile (write_config_file
            // takes the marker away), so that a copy or an import cut short
            // by a crash is removed by the next one.
            if (Status marked = mark_folder_unfinished(folder); !marked.ok()) {
                (void)remove_file_or_tree(folder);
                return std::move(marked).error();
            }
            return std::make_pair(id, folder);
        }
        // The id looked free a moment ago, so the name was taken since, or stat could not see it
        // (a dangling link). Other errors would repeat on each draw and end the loop at once.
        if (errno == EEXIST) continue;
        return io_error("Cannot create: {}", folder, errno);
    }
    return format_error("Could not create a new profile folder in: {}", path_display(profiles_dir));
}

// The managed kind set here is what begin_profile_folder_deletion later requires before it lets
// files be deleted.
Profile new_profile_record(std::string id, std::string name, fs::path folder) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.kind = ProfileKind::managed();
    p.path = std::move(folder);
    p.allow_write = true;
    p.created = format_rfc3339(local_now());
    return p;
}

void add_profile(AppConfig& config, Profile profile) {
    // An active id that is no longer listed is replaced as well. The id must be copied before the
    // record is moved into the list below.
    if (!config.active_profile || !config.find_profile(*config.active_profile)) config.active_profile = profile.id;
    config.profiles.push_back(std::move(profile));
}

Result<std::string> create_profile(AppConfig& config, std::string_view name) {
    fs::path dir = profiles_folder();
    // Checked before the disk is touched, so a bad name leaves no folder behind.
    VORDA_TRY_ASSIGN(std::string clean, check_profile_name(name));
    VORDA_TRY_ASSIGN(auto made, new_managed_profile_folder(config.profiles, dir));
    auto& [id, folder] = made;
    std::error_code ec;
    fs::create_directories(folder / "BepInEx", ec);
    if (ec) {
        (void)remove_unfinished_folder(folder);
        return io_error("Cannot create: {}", folder, ec);
    }
    // Last, because nothing after it can return an error: the config never names a folder that
    // failed to be set up.
    add_profile(config, new_profile_record(id, clean, folder));
    return id;
}

// Changes only the displayed name; the id and the folder named after it stay. Another profile may
// have the same name.
Status rename_profile(AppConfig& config, std::string_view id, std::string_view new_name) {
    VORDA_TRY_ASSIGN(std::string clean, check_profile_name(new_name));
    Profile* p = config.find_profile(id);
    if (!p) return format_error("No such profile: {}", id);
    p->name = std::move(clean);
    return {};
}

// An unknown id changes nothing, and active_profile is left for the caller to correct.
void remove_profile_by_id(std::vector<Profile>& profiles, std::string_view id) {
    std::erase_if(profiles, [&](const Profile& p) { return p.id == id; });
}

// Deletes nothing yet. The returned value carries the resolved folder, its lock and the cache keys
// to finish_profile_folder_deletion.
Result<ProfileFolderDeletion> begin_profile_folder_deletion(const Profile& p) {
    if (!p.kind.is_managed())
        return format_error(
            "Only files of VORDA's own (managed) profiles can be deleted. Remove this profile from the list instead.");
    ProfileFolderDeletion d;
    // Empty when the path cannot be resolved, for example because the folder is already gone. The
    // location check, lock and removal are then skipped, so such a profile can still be taken off
    // the list.
    d.folder = real_path(p.path);
    if (d.folder) {
        std::optional<fs::path> root = real_path(profiles_folder());
        // Both sides are resolved first, so a stored path that leads elsewhere through a link is
        // judged by where it really ends.
        if (!root || !path_is_below(*d.folder, *root))
            return format_error("The profile is not in the VORDA profiles folder, not deleting: {}", path_display(p.path));
    }
    if (is_game_running()) return format_error("The game is running – close it before deleting the profile files.");
    if (d.folder) {
        VORDA_TRY_ASSIGN(d.lock, profile_lock(*d.folder));
    }
    // The scans name their cache after the profile's path as stored, which
    // need not be the canonical one (a home reached through a link).
    d.cache_keys.push_back(p.path);
    // If /home/u is a link to /data/u, the stored and the resolved spelling differ and caches may
    // exist under either.
    if (d.folder && d.folder->native() != p.path.native()) d.cache_keys.push_back(*d.folder);
    return d;
}

// Takes the deletion by value, so the lock ends with this call even when it returns an error.
Status finish_profile_folder_deletion(ProfileFolderDeletion d) {
    if (d.folder) {
        // Done first: if it fails, the caches stay and delete_profile_files keeps the record, so
        // the deletion can be tried again.
        Status removed = remove_file_or_tree(*d.folder);
        if (!removed.ok()) return std::move(removed).error().context(fmt::format("Cannot delete: {}", path_display(*d.folder)));
    }
    // The lock covers the removal of the folder only; the caches are deleted after it is released.
    d.lock = ProfileLock();
    for (const fs::path& spelling : d.cache_keys) {
        Status hc = delete_hash_cache(spelling);
        // Only logged: the folder is gone by now, and an error would make delete_profile_files
        // keep a record of it.
        if (!hc.ok()) log_line(fmt::format("Hash cache cleanup ({}): {}", path_display(spelling), hc.error().full()));
        Status pc = delete_plugin_index_cache(spelling);
        if (!pc.ok()) log_line(fmt::format("Plugin index cache cleanup ({}): {}", path_display(spelling), pc.error().full()));
    }
    return {};
}

// Without delete_folder just the record goes, whatever its kind, and the files stay on disk.
Status delete_profile_files(AppConfig& config, std::string_view id, bool delete_folder) {
    if (delete_folder) {
        const Profile* p = config.find_profile(id);
        if (!p) return format_error("No such profile: {}", id);
        VORDA_TRY_ASSIGN(ProfileFolderDeletion deletion, begin_profile_folder_deletion(*p));
        VORDA_TRY(finish_profile_folder_deletion(std::move(deletion)));
    }
    size_t before = config.profiles.size();
    remove_profile_by_id(config.profiles, id);
    // remove_profile_by_id reports nothing, so an unchanged size is how an unknown id shows when
    // delete_folder is not set.
    if (config.profiles.size() == before) return format_error("No such profile: {}", id);
    // The first remaining profile takes over, or none when the list is empty, so active_profile
    // does not keep the removed id.
    if (config.active_profile && *config.active_profile == id) {
        if (config.profiles.empty()) config.active_profile.reset();
        else config.active_profile = config.profiles.front().id;
    }
    return {};
}

}  // namespace vorda
