// The native window and the toolkit's event loop (GLFW with OpenGL 3).
#pragma once

#include "lib/error.hpp"

namespace vorda {

// Desktop integration, then the window and its loop until it is closed.
Status run_gui();

}  // namespace vorda
