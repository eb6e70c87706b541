// Package icons as textures: a cached icon file (PNG or JPEG) decoded with
// stb_image and uploaded once, then reused by its path for the whole run.
#pragma once

#include <filesystem>
#include <functional>

namespace vorda {

// The texture of an icon file, or null when it cannot be decoded or there is
// no renderer (headless frames).
void* icon_texture(const std::filesystem::path& file);

// Test seam: turns decoded RGBA pixels into a texture id; null keeps the real
// OpenGL upload. Headless tests install one that returns a dummy id.
using TextureUpload = std::function<void*(const unsigned char* rgba, int w, int h)>;
void set_texture_upload_for_testing(TextureUpload upload);

}  // namespace vorda
