/*
 * Works out, without drawing or starting anything, whether the launch buttons may be used and what
 * a finished pre-launch check leads to. The button side turns the panel's inputs into a reason
 * text, or none. The check side first re-tests the target against the present configuration and
 * folder, then adds a modpack warning to the issues, and last picks between a launch and the
 * popup. Nothing is kept between calls, so the caller passes in the current state each time.
 */
#include "gui/launch/launch_logic.hpp"

#include "lib/i18n.hpp"

namespace fs = std::filesystem;

namespace vorda {

namespace {

const Profile* find_profile(const AppConfig& config, const std::string& id) {
    // The pointer leads into config.profiles, so it holds only until that vector changes.
    for (const auto& p : config.profiles)
        if (p.id == id) return &p;
    return nullptr;
}

bool same_folder_text_or_path(const fs::path& a, const fs::path& b) {
    // The second test compares element by element, so "/a//b" equals "/a/b". Neither test reads
    // the disk: a symlink to the same folder counts as another folder.
    return a.native() == b.native() || a.compare(b) == 0;
}

}  // namespace

std::optional<std::string> steam_options_disabled_reason(const LaunchButtonInputs& in) {
    // The flags not copied stay false, so a running game or operation cannot become the reason
    // here.
    LaunchButtonInputs only;
    only.profile_selected = in.profile_selected;
    only.game_dir = in.game_dir;
    only.game_dir_error = in.game_dir_error;
    return launch_disabled_reason(only);
}

SteamOptionsShown steam_options_for(const Profile& profile, const fs::path& game_dir) {
    auto text = steam_launch_options(profile, game_dir);
    if (!text.ok()) return {std::nullopt, std::string(tr(text.error().full()))};
    return {std::move(text).value(), std::nullopt};
}

bool LaunchPopup::blocked() const {
    for (const auto& i : issues)
        if (i.severe) return true;
    return false;
}

std::optional<std::string> launch_disabled_reason(const LaunchButtonInputs& in) {
    // The order decides which text is shown: with the game running and no folder known, the user
    // reads that the game is running.
    if (!in.profile_selected) return std::string(tr("No profile selected."));
    if (in.operation_running || in.busy) return std::string(tr("An operation is running – wait for it to finish."));
    if (in.game_running) return std::string("The game is already running.");
    if (!in.game_dir) {
        if (in.game_dir_error) return *in.game_dir_error;
        return std::string("I can't find Lethal Company – set the folder in Settings.");
    }
    if (in.preflight_running) return std::string(tr("Checking…"));
    return std::nullopt;
}

bool is_linked_subscriber(const Profile& p) { return p.link && p.link->role != Role::Owner; }

bool wants_pack_check(const Profile& p, bool vanilla) {
    return !vanilla && is_linked_subscriber(p) && p.link->installed_version.has_value();
}

bool launch_target_still_valid(const AppConfig& config, const std::string& profile_id, const fs::path& checked_game_dir,
                               const std::optional<fs::path>& game_dir) {
    // With no active profile the comparison already fails. The lookup then catches an active id
    // whose profile is gone from the configuration.
    if (config.active_profile != profile_id || !find_profile(config, profile_id)) return false;
    return game_dir && same_folder_text_or_path(*game_dir, checked_game_dir);
}

LaunchDecision decide_launch_check(LaunchCheckResult result, const AppConfig& config,
                                   const std::optional<fs::path>& game_dir, bool pending_update) {
    LaunchDecision d;
    // This has to precede the lookup below, whose result is dereferenced unchecked. The untouched
    // decision has the kind Drop.
    if (!launch_target_still_valid(config, result.profile_id, result.game_dir, game_dir)) return d;
    const Profile& profile = *find_profile(config, result.profile_id);

    bool modded_subscriber = !result.vanilla && is_linked_subscriber(profile);
    bool has_installed = modded_subscriber && profile.link->installed_version.has_value();
    std::optional<std::string> difference;
    if (modded_subscriber && result.pack_status) difference = pack_difference_warning(*result.pack_status);

    if (has_installed) {
        // A fetched state outranks the pending flag: when it shows no difference, no warning is
        // added even if pending_update is true.
        if (result.pack_status)
            d.warning = difference;
        else if (pending_update)
            d.warning = std::string(kPackNotDownloadedWarning);
        // Added as not severe, so it does not block the launch, but it does fill the list: a check
        // with no issues of its own now ends in the popup.
        if (d.warning) result.issues.push_back(PreflightIssue{*d.warning, false});
    }

    d.popup.profile_id = result.profile_id;
    d.popup.game_dir = result.game_dir;
    d.popup.vanilla = result.vanilla;
    d.popup.issues = std::move(result.issues);
    if (d.popup.issues.empty()) {
        d.kind = LaunchDecision::Kind::LaunchNow;
        return d;
    }
    d.kind = LaunchDecision::Kind::Popup;
    if (modded_subscriber) {
        bool no_installed = !profile.link->installed_version.has_value();
        // A subscriber with nothing installed gets the offer here, but only when some other issue
        // has already led to the popup.
        d.popup.offer_update_first = (result.pack_status && difference.has_value()) ||
                                     (!result.pack_status && pending_update) || no_installed;
    }
    return d;
}

}  // namespace vorda
