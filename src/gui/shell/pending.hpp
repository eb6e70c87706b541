// Deferred actions: work a page, a banner or a job result wants done that is
// not its own business. They are queued in AppState and carried out in queue
// order at fixed points of the frame; none waits for a retry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include <string_view>
#include <variant>

#include "config/config.hpp"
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

// A Thunderstore install link the desktop opened vorda with: the version in
// the Mod browser's details, for the selected profile (asked for first when
// none is selected).
struct InstallFromLink {
    ModRef mod_ref;
};
// A profile file the desktop opened vorda with: its import preview.
struct ImportProfileFile {
    std::filesystem::path file;
};

using PendingAction =
    std::variant<CheckModpack, OpenPage, PublishProfile, BrowseMod, ShowMod, InstallModFile, InstallFromLink,
                 ImportProfileFile>;

struct GuiApp;
struct AppState;

// A zip dropped on the window is installed as a mod's zip file; anything else
// is refused on the error line.
void queue_dropped_files(AppState& s, const std::vector<std::filesystem::path>& dropped);

// What `vorda <link or file>` asked for, read back: queued as its action, or
// its refusal shown as the error line.
void accept_open_request(AppState& s, std::string_view request);

// Whether the Mod browser may install into the profile (not a subscribed
// copy of a modpack, not a Gale profile): the profiles an install link offers.
bool may_install_into(const Profile& p);

// Takes the whole queue and applies it; actions queued meanwhile wait for the
// next call.
void apply_pending_actions(GuiApp& app);

}  // namespace vorda
