/*
 * Collects what the Debug page shows about a profile and its game folder. read_debug_system_info
 * does the disk work in one call and fills a DebugSystemInfo, which doorstop_line later turns into
 * text; the remaining functions are pure rules the page applies while drawing.
 */
#include "gui/debug/debug_info.hpp"

#include "launch/discovery.hpp"
#include "lib/i18n.hpp"

namespace vorda {

DebugSystemInfo read_debug_system_info(const Profile& profile, const std::optional<std::filesystem::path>& game_dir,
                                       std::chrono::steady_clock::time_point now) {
    DebugSystemInfo info;
    info.log_files = list_log_files(profile, game_dir);
    // Without a game folder the answer is Unknown, and the game's Doorstop version and the
    // preflight list stay empty.
    info.proton = game_dir ? (uses_proton(*game_dir) ? ProtonUse::Yes : ProtonUse::No) : ProtonUse::Unknown;
    info.doorstop_profile = read_doorstop_version(profile.path);
    if (game_dir) {
        info.doorstop_game = read_doorstop_version(*game_dir);
        info.preflight = launch_preflight(profile, *game_dir, false);
    }
    info.game_dir = game_dir;
    info.read_at = now;
    return info;
}

std::string doorstop_line(const DebugSystemInfo& info) {
    std::string line(tr("Doorstop version – profile: {profile} · game folder: {game}"));
    line = fill_placeholder(line, "{profile}", info.doorstop_profile ? *info.doorstop_profile : std::string(tr("none (assuming 3)")));
    return fill_placeholder(line, "{game}", info.doorstop_game ? *info.doorstop_game : std::string(tr("none")));
}

bool more_than_seconds(std::chrono::steady_clock::duration elapsed, int limit) {
    if (elapsed.count() < 0) return false;
    return elapsed > std::chrono::seconds(limit);
}

bool same_game_dir(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
    // compare goes by path components, so "/a//b" equals "/a/b", but symbolic links are not
    // resolved.
    if (!a || !b) return !a && !b;
    return a->compare(*b) == 0;
}

CappedList cap_verify_list(size_t count) {
    CappedList c;
    // 500 entries give shown = 500 and no label; 503 give shown = 500 and "… and 3 more".
    c.shown = count < kVerifyListCap ? count : kVerifyListCap;
    if (count > kVerifyListCap)
        c.more = fill_placeholder(tr("… and {n} more"), "{n}", std::to_string(count - kVerifyListCap));
    return c;
}

}  // namespace vorda
