// The Debug page's system information: one reading made on a task thread
// (the disk may be slow or asleep; the GUI thread never touches it), and the
// texts the page shows of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "diagnostics/diagnostics.hpp"
#include "launch/launch.hpp"

namespace vorda {

enum class ProtonUse { Yes, No, Unknown };

struct DebugSystemInfo {
    std::vector<LogFile> log_files;
    std::vector<PreflightIssue> preflight;
    std::optional<std::filesystem::path> game_dir;  // the folder the reading was made with
    std::optional<std::string> doorstop_profile;
    std::optional<std::string> doorstop_game;
    std::chrono::steady_clock::time_point read_at;
    ProtonUse proton = ProtonUse::Unknown;
};

// Never fails: what cannot be read shows as missing.
DebugSystemInfo read_debug_system_info(const Profile& profile, const std::optional<std::filesystem::path>& game_dir,
                                       std::chrono::steady_clock::time_point now);

// "Doorstop version – profile: {profile} · game folder: {game}", translated first.
std::string doorstop_line(const DebugSystemInfo& info);

// More than `limit` seconds: whole seconds above it, or exactly it with a
// non-zero fraction (a negative difference counts as 0).
bool more_than_seconds(std::chrono::steady_clock::duration elapsed, int limit);

// Two optional game folders name the same place (both absent, or equal by components).
bool same_game_dir(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

// A report's path list shows at most this many labels, then "… and {n} more".
inline constexpr size_t kVerifyListCap = 500;
struct CappedList {
    size_t shown = 0;                 // how many of the paths are drawn
    std::optional<std::string> more;  // the closing label, when paths were left out
};
CappedList cap_verify_list(size_t count);

}  // namespace vorda
