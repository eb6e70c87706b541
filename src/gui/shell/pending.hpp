// Deferred actions: work a page, a banner or a job result wants done that is
// not its own business. They are queued in AppState and carried out in queue
// order at fixed points of the frame; none waits for a retry.
#pragma once

#include <string>
#include <variant>

#include "config/modref.hpp"
#include "gui/shell/page.hpp"

namespace vorda {

struct CheckModpack {
    std::string profile_id;
};
struct OpenPage {
    Page page;
};
struct PublishProfile {
    std::string profile_id;
};
struct BrowseMod {
    std::string namespace_;
    std::string name;
};
struct ShowMod {
    ModRef mod_ref;
};

using PendingAction = std::variant<CheckModpack, OpenPage, PublishProfile, BrowseMod, ShowMod>;

struct GuiApp;

// Takes the whole queue and applies it; actions queued meanwhile wait for the
// next call.
void apply_pending_actions(GuiApp& app);

}  // namespace vorda
