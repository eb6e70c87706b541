// The program's fonts: DejaVu Sans (regular, bold, oblique) and DejaVu Sans
// Mono, from the program's own folder or the system's font packages, each
// with Symbola merged in for the symbols and emoji of the labels. Built for
// one zoom factor; a new zoom rebuilds the atlas between frames.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace vorda {

enum class FontRole {
    Body,     // 15 points
    Small,    // 13
    Button,   // 17, the primary button
    Large,    // 18
    Heading,  // 22
    Strong,   // 18, bold
    Italic,   // 15, oblique
    Mono,     // 14
    Count,
};

struct FontFiles {
    std::filesystem::path regular, bold, oblique, mono, symbols;
};

// The folders the font files are looked for in, in order: the program's own
// (<prefix>/share/vorda/fonts for a program in <prefix>/bin), then the usual
// system font folders.
std::vector<std::filesystem::path> font_folders(const std::optional<std::filesystem::path>& own_exe);
// Each file from the first folder that holds it; a missing file is left
// empty (the toolkit's built-in font stands in).
FontFiles find_font_files(const std::vector<std::filesystem::path>& folders);
// The files for the running program (its own folder, then the system's).
FontFiles find_font_files();

// Clears the atlas and loads every role at `zoom`; builds the atlas.
// Returns false when the atlas could not be built with the system fonts (it
// then holds the toolkit's built-in font).
bool build_fonts(ImFontAtlas& atlas, const FontFiles& files, float zoom);

// A new atlas built for `zoom` that no toolkit context owns yet, with its
// one-channel pixels rasterised for the texture upload. It needs no context, so a
// thread of its own can build it while the window opens, provided no context
// exists meanwhile (the toolkit's allocator counts into the current context).
// A context given it by CreateContext only borrows it.
std::unique_ptr<ImFontAtlas> make_font_atlas(const FontFiles& files, float zoom);

// The font of a role in the current atlas (the default font when missing).
ImFont* ui_font(FontRole role);

// The zoom factor the atlas was built for (1 before any build): sizes in
// points are multiplied by it.
float ui_scale();
inline float pt(float points) { return points * ui_scale(); }

// Whether the atlas loads a glyph for the character (from the text font's
// ranges or the symbols of the program's texts); one it does not load draws
// as the replacement character.
bool glyph_ranges_cover(char32_t c);

// Point sizes at zoom 1.
float font_size(FontRole role);

}  // namespace vorda
