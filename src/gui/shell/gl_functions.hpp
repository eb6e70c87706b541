// The OpenGL entry points of the renderer backend. The backend is built with
// IMGUI_IMPL_OPENGL_LOADER_CUSTOM and this header forced in front of it, so it
// calls OpenGL through the system's libGL, which exports every core function
// the backend uses (up to 3.3: vertex arrays, samplers, base-vertex draws).
// ImGui's bundled loader is not used: its function table is one entry shorter
// than the list of names it fills, so initialising it writes past the table.
#pragma once

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>
