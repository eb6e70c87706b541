// vorda-desktop-files: writes the installed desktop entry, the icon the
// program carries and the profile files' MIME type, under the program's id.
// Run by the build; not installed.
#include <cstdio>
#include <filesystem>
#include <string>

#include "gui/shell/desktop_integration.hpp"
#include "gui/shell/icon.hpp"
#include "lib/fsutil.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vorda-desktop-files <output folder>\n");
        return 2;
    }
    std::filesystem::path out = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    const std::string id = vorda::kDesktopAppId;
    const std::pair<std::string, std::string> files[] = {
        {id + ".desktop", vorda::desktop_entry_text("vorda", id, false)},
        {id + ".png", std::string(vorda::embedded_icon_png())},
        {id + ".xml", vorda::profile_file_mime_xml()},
    };
    for (const auto& [name, bytes] : files) {
        vorda::Status written = vorda::write_atomic(out / name, bytes, false);
        if (!written) {
            std::fprintf(stderr, "vorda-desktop-files: %s: %s\n", name.c_str(), written.error().full().c_str());
            return 1;
        }
    }
    return 0;
}
