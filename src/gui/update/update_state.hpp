// State of the modpack Update page: the kept-own-files editor's input, the
// per-profile check bookkeeping of this run, the confirmations and the
// notice of a newer program release.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "config/config.hpp"
#include "gui/settings/self_update.hpp"

namespace vorda {

struct UpdatePageState {
    std::string kept_input;
    std::optional<std::string> shown_profile;
    std::optional<std::string> kept_error;
    // A newer release of the program, found by the self-update check.
    std::optional<ReleaseNotice> new_release;
    std::set<std::string> started;               // automatic check started in this run
    std::set<std::string> recheck;               // another check was asked for
    std::map<std::string, std::string> failed;   // message of the last failed check
    std::set<std::string> no_status;             // nothing published yet
    // Each profile's link as the cached modpack data was last kept for it
    // (follow_link_changes).
    std::map<std::string, std::optional<Link>> links;
    bool owner_confirm_open = false;
    bool gale_confirm_open = false;
    bool later = false;
    bool first_draw_done = false;
};

}  // namespace vorda
