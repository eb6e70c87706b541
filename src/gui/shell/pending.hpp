// Deferred actions: work a page, a banner or a job result wants done that is
// not its own business. They are queued in AppState and carried out in queue
// order at fixed points of the frame; none waits for a retry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>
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

// A mod's zip to install into the selected profile (chosen or dropped on the window).
struct InstallModFile {
    std::filesystem::path zip;
};

using PendingAction = std::variant<CheckModpack, OpenPage, PublishProfile, BrowseMod, ShowMod, InstallModFile>;

struct GuiApp;
struct AppState;

// A zip dropped on the window is installed as a mod's zip file; anything else
// is refused on the error line.
void queue_dropped_files(AppState& s, const std::vector<std::filesystem::path>& dropped);

// Takes the whole queue and applies it; actions queued meanwhile wait for the
// next call.
void apply_pending_actions(GuiApp& app);

}  // namespace vorda
