// The desktop's own file and folder chooser, reached through the XDG desktop
// portal over D-Bus. One small seam: the pages ask `file_chooser()` and tests
// put their own in its place. A question never hangs the program: when no
// portal is on the session bus the answer is Unavailable at once (the pages
// then let the user type or paste the path), and a portal that goes away
// while its dialog is open ends the wait too.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorda {

struct ChooserFilter {
    std::string name;                   // shown, e.g. "zip"
    std::vector<std::string> patterns;  // glob patterns, e.g. "*.zip"
};

struct ChooserRequest {
    std::string title;
    bool directory = false;      // pick a folder (open dialogs only)
    bool save = false;           // a save dialog: the user names a file to write
    std::string current_name;    // proposed file name of a save dialog
    std::vector<ChooserFilter> filters;
};

struct ChooserAnswer {
    enum class Kind { Chosen, Cancelled, Unavailable };
    Kind kind = Kind::Cancelled;
    std::filesystem::path path;  // Chosen: an absolute local path
    std::string problem;         // Unavailable: why, for the log
};

class FileChooser {
public:
    virtual ~FileChooser() = default;
    // Shows the dialog and waits until the user closes it.
    virtual ChooserAnswer ask(const ChooserRequest& request) = 0;
};

// The portal client on the session bus (DBUS_SESSION_BUS_ADDRESS).
std::unique_ptr<FileChooser> make_portal_file_chooser();

// The chooser the pages use: the portal client unless a test replaced it.
FileChooser& file_chooser();
// Test seam; an empty pointer puts the portal client back.
void set_file_chooser_for_testing(std::unique_ptr<FileChooser> chooser);

// "file:///a%20b" → "/a b"; empty for anything but a local absolute file URI.
std::filesystem::path path_from_file_uri(std::string_view uri);

}  // namespace vorda
