/*
 * Turns an icon file into a texture id that ImGui can draw, and remembers the result by path. On
 * the first request for a path the file is read whole, decoded to RGBA, and passed either to the
 * installed test upload or to OpenGL. Later requests return the stored id, or the stored null,
 * without touching the disk, so a file that changes under the same path keeps its first result.
 */
#include "gui/mods/icon_texture.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <GL/gl.h>
#include <imgui.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>

namespace vorda {

namespace {

TextureUpload& upload_seam() {
    static TextureUpload seam;
    return seam;
}


void* gl_upload(const unsigned char* rgba, int w, int h) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    if (tex == 0) return nullptr;
    glBindTexture(GL_TEXTURE_2D, tex);
    // The default minifying filter expects mipmaps, and only level 0 is uploaded, so without this
    // line the texture would be incomplete and not sample properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(tex));
}

void* decode_and_upload(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return nullptr;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The 16 MiB limit (16777216 bytes) also keeps the size within int for the decoder call.
    if (bytes.empty() || bytes.size() > (16u << 20)) return nullptr;
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &w, &h, &n, 4);
    if (!px) return nullptr;
    void* id = nullptr;
    if (w > 0 && h > 0 && w <= 4096 && h <= 4096) {
        // The test upload goes first, so it works without an ImGui context or a GL renderer. With
        // neither, id stays null.
        if (upload_seam()) id = upload_seam()(px, w, h);
        else if (ImGui::GetCurrentContext() && ImGui::GetIO().BackendRendererName) id = gl_upload(px, w, h);
    }
    stbi_image_free(px);
    return id;
}

}  // namespace

void set_texture_upload_for_testing(TextureUpload upload) { upload_seam() = std::move(upload); }

void* icon_texture(const std::filesystem::path& file) {
    // GUI thread only. A file that cannot be shown is remembered as null, so
    // it is not decoded again every frame.
    static std::unordered_map<std::string, void*> cache;
    auto [it, inserted] = cache.try_emplace(file.string(), nullptr);
    if (inserted) it->second = decode_and_upload(file);
    return it->second;
}

}  // namespace vorda
