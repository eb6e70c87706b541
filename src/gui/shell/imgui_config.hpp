// Compile-time configuration of the toolkit: its assertions stay on in every
// build and go through one handler, so a broken Begin/End pairing or ID stack
// is caught (the draw tests turn it into a test failure).
#pragma once

namespace vorda {
using ImguiAssertHandler = void (*)(const char* expr, const char* file, int line);
// The handler for failed toolkit assertions (default: message and abort).
void set_imgui_assert_handler(ImguiAssertHandler handler);
[[noreturn]] void imgui_assert_failed(const char* expr, const char* file, int line);
}  // namespace vorda

#define IM_ASSERT(_EXPR) ((_EXPR) ? (void)0 : ::vorda::imgui_assert_failed(#_EXPR, __FILE__, __LINE__))

// 32-bit vertex indices: a window with more than 65,536 vertices draws
// instead of tripping the toolkit's 16-bit index assertion. Every user of
// imgui.h sees this file through IMGUI_USER_CONFIG, so the type is the same
// in every translation unit; the OpenGL backend picks the index type from it.
#define ImDrawIdx unsigned int
