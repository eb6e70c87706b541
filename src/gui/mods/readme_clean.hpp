// README clean-up: package READMEs mix Markdown with raw HTML. The viewer
// shows Markdown only, so images become links to the picture (or a caption),
// block-level tags become line breaks, other tags and comments disappear, and
// code (fenced blocks and code spans) stays exactly as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorda {

std::string clean_readme_markdown(std::string_view text);

// Cleans a stretch outside code fences, appending to out.
void clean_readme_block(std::string_view text, std::string& out);

// The replacement of an image: a Markdown link to a web address, else the
// caption as plain text. out is what was produced so far.
std::string readme_image_text(std::string_view out, std::string_view alt, std::string_view address);

// Value of an attribute (name in lower case) of one tag "<…>", or none.
std::optional<std::string> html_attribute(std::string_view tag, std::string_view name);

}  // namespace vorda
