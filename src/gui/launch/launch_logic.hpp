// The launch panel's decisions: why the launch buttons are disabled, whether
// a pre-launch check result still applies, and what it leads to (a launch at
// once, or the popup with its issues and offers).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "launch/launch.hpp"
#include "pull/pull.hpp"

namespace vorda {

// What the "launch:preflight" task hands back.
struct LaunchCheckResult {
    std::string profile_id;
    std::filesystem::path game_dir;
    std::vector<PreflightIssue> issues;
    std::shared_ptr<const RemoteState> pack_status;  // only for a modded launch of a subscriber
    bool vanilla = false;
    std::chrono::steady_clock::time_point requested{};  // when the check was started
};

struct LaunchPopup {
    std::string profile_id;
    std::filesystem::path game_dir;
    std::vector<PreflightIssue> issues;
    bool vanilla = false;
    bool offer_update_first = false;
    bool blocked() const;  // at least one severe issue
};

struct LaunchButtonInputs {
    bool profile_selected = false;  // the active profile exists in the configuration
    bool operation_running = false;
    bool busy = false;
    bool game_running = false;
    std::optional<std::filesystem::path> game_dir;
    std::optional<std::string> game_dir_error;
    bool preflight_running = false;
};

// The first reason that applies, as shown, or none when both buttons are enabled.
std::optional<std::string> launch_disabled_reason(const LaunchButtonInputs& in);

// Why "📋 Copy Steam launch options" is disabled: it needs only a profile and
// the game folder, not a free moment to launch.
std::optional<std::string> steam_options_disabled_reason(const LaunchButtonInputs& in);

// What the copy button shows: the text to copy, or why there is none.
struct SteamOptionsShown {
    std::optional<std::string> text;
    std::optional<std::string> error;
};
SteamOptionsShown steam_options_for(const Profile& profile, const std::filesystem::path& game_dir);

// A profile linked as a subscriber (not the owner).
bool is_linked_subscriber(const Profile& p);
// The check also asks for the modpack's state: a modded launch of a subscriber
// with an installed version.
bool wants_pack_check(const Profile& p, bool vanilla);

// The selected profile and the known game folder are still those of the check.
bool launch_target_still_valid(const AppConfig& config, const std::string& profile_id,
                               const std::filesystem::path& checked_game_dir,
                               const std::optional<std::filesystem::path>& game_dir);

inline constexpr const char* kLaunchTargetChanged = "The profile or the game folder changed in the meantime – try again.";
inline constexpr const char* kPackNotDownloadedWarning =
    "A new modpack version is available but not downloaded yet. Launching now plays with mods that differ from your "
    "friends'.";

struct LaunchDecision {
    enum class Kind { Drop, LaunchNow, Popup } kind = Kind::Drop;
    LaunchPopup popup;                   // Popup, and LaunchNow's target
    std::optional<std::string> warning;  // the modpack warning that was added, for the log
};

// What a check result leads to in the frame after it arrived.
LaunchDecision decide_launch_check(LaunchCheckResult result, const AppConfig& config,
                                   const std::optional<std::filesystem::path>& game_dir, bool pending_update);

}  // namespace vorda
