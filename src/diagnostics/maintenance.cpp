/*
 * Frees space in one profile by deleting abandoned working folders or the BepInEx cache, holding
 * the profile lock while it deletes inside the profile folder and returning the byte count from
 * remove_path.
 */
#include "diagnostics/maintenance.hpp"

#include <filesystem>

#include "lib/fsutil.hpp"
#include "lib/game_running.hpp"
#include "profiles/profile_fs.hpp"
#include "profiles/profiles.hpp"
#include "profiles/snapshots.hpp"
#include "scope/scope.hpp"

namespace vorda {

namespace fs = std::filesystem;

Result<uint64_t> clean_temp_folders(const Profile& profile) {
    // What a killed snapshot or import left behind goes with the other leftovers.
    (void)remove_unfinished_snapshots(snapshots_dir(profile.id));
    (void)remove_unfinished_profile_folders({profile}, profiles_folder());
    // The results of the two sweeps above are dropped, so a failure there does not stop this part;
    // the lock lives until the return and covers both removals.
    VORDA_TRY_ASSIGN(ProfileLock lock, profile_lock(profile.path));
    VORDA_TRY_ASSIGN(uint64_t a, remove_path(profile.path / kStagingDirName));
    VORDA_TRY_ASSIGN(uint64_t b, remove_path(profile.path / kLegacyStagingDirName));
    return a + b;
}

Result<uint64_t> clear_bepinex_cache(const Profile& profile) {
    if (is_read_only(profile)) return format_error(kReadOnlyProfileMessage);
    if (is_game_running()) return format_error("Lethal Company is running \u2013 close the game first!");
    VORDA_TRY_ASSIGN(ProfileLock lock, profile_lock(profile.path));
    fs::path bepinex = profile.path / "BepInEx";
    std::error_code ec;
    // symlink_status looks at the entry itself, not its target; deleting through a link would
    // remove a cache folder outside the profile.
    if (fs::is_symlink(fs::symlink_status(bepinex, ec)))
        return format_error("Symlink inside the profile; not deleting it: {}", path_display(bepinex));
    return remove_path(bepinex / "cache");
}

}  // namespace vorda
