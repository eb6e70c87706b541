// The native window and the toolkit's event loop (GLFW with OpenGL 3).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/error.hpp"

namespace vorda {

struct GuiStart {
    // What the command line asked to open (open_request.hpp), once the window is up.
    std::optional<std::string> request;
    // The requests folder that this window, holding window.lock, takes
    // other starts' requests from.
    std::optional<std::filesystem::path> request_folder;
};

// Desktop integration, then the window and its loop until it is closed.
Status run_gui(const GuiStart& start = {});

}  // namespace vorda
