// Draws a parsed Markdown document with ImGui: headings larger, bold and
// italic faces, lists, code in the mono face, links through the browser
// opener. Faces that the font atlas lacks fall back to the current font.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "gui/mods/markdown_doc.hpp"

struct ImFont;

namespace vorda {

struct MarkdownFonts {
    ImFont* bold = nullptr;
    ImFont* italic = nullptr;
    ImFont* bold_italic = nullptr;
    ImFont* mono = nullptr;
};
// Filled by whoever builds the font atlas.
MarkdownFonts& markdown_fonts();

using LinkOpener = std::function<void(const std::string& url)>;

void draw_markdown(MarkdownView& view, std::string_view text, float image_max_width, const LinkOpener& open_link);

}  // namespace vorda
