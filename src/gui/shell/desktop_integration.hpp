// Desktop integration when the program runs from an AppImage: a desktop entry,
// an icon and the profile files' MIME type in the user's data home, and a
// refresh of the desktop's menu database (and of the MIME database, for the
// type) when one of them was written. Best effort: nothing here stops the
// program, and only the application log hears about it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorda {

inline constexpr const char* kDesktopEntryMarker = "X-VORDA-AppImage=true";
// The desktop program's reverse-DNS id: the file name of its desktop entry
// and icon, installed or written for an AppImage, and its AppStream id.
inline constexpr const char* kDesktopAppId = "org.vorda_modpack.Vorda";
// The names an AppImage wrote before the entry carried the id; removed when
// they hold the marker.
inline constexpr const char* kLegacyDesktopName = "vorda";
// The links the entry claims (Thunderstore's "Install with Mod Manager") and
// the type of the profile files it opens, which the shared-mime-info file
// (profile_file_mime_xml) defines.
inline constexpr const char* kInstallLinkMimeType = "x-scheme-handler/ror2mm";
inline constexpr const char* kProfileFileMimeType = "application/x-r2z";

// What the integration reads of the environment.
struct DesktopEnv {
    std::optional<std::string> appimage;  // raw bytes of APPIMAGE
    bool vorda_home_set = false;          // VORDA_HOME present, even empty
    std::optional<std::string> xdg_data_home;
    std::optional<std::filesystem::path> home;
    std::optional<std::string> xdg_current_desktop;
    std::filesystem::path system_entry = std::string("/usr/share/applications/") + kDesktopAppId + ".desktop";
};

DesktopEnv desktop_env_from_process();

// Runs a refresh command to its end (killed after `limit`); false when it
// could not be started.
using RefreshRunner = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;
bool run_refresh_command(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// The Exec value as the file holds it: the path in double quotes with ", $,
// \ and ` escaped and % doubled (a lone % would be read as a field code),
// then escaped again as every string value of the file is.
std::string desktop_exec_value(std::string_view appimage);
// The desktop entry, installed (`Exec=vorda`, the icon by its theme name) or
// an AppImage's (its quoted path, the icon's full path and the marker line).
// Exec takes the link or file the desktop opens it with (%u).
std::string desktop_entry_text(std::string_view exec_value, std::string_view icon_value, bool appimage);
// The shared-mime-info definition of the profile files: "*.r2z", a zip.
std::string profile_file_mime_xml();
std::optional<std::filesystem::path> user_data_home(const DesktopEnv& env);
bool is_kde_desktop(const std::optional<std::string>& xdg_current_desktop);

// Installs the icon, the entry and the MIME type; returns the paths written,
// in that order.
std::vector<std::string> install_desktop_integration(const DesktopEnv& env, const RefreshRunner& run);
void install_desktop_integration();

// Runs the refresh commands for the applications folder (the MIME
// database's, update-mime-database, runs when the type's file was written).
void refresh_desktop_database(const DesktopEnv& env, const std::filesystem::path& applications,
                              const RefreshRunner& run);

}  // namespace vorda
