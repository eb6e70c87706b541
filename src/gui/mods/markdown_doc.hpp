// A Markdown text read (by md4c) into the blocks and styled runs the README
// viewer draws. Raw HTML is dropped; a link keeps its address only when it is
// a web address, so nothing else can be opened from a README.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorda {

struct MdSpan {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool code = false;
    bool strike = false;
    std::string link;  // a web address, or empty
};

struct MdBlock {
    enum class Kind { Paragraph, Heading, ListItem, Code, Quote, Rule, TableRow } kind = Kind::Paragraph;
    int level = 0;       // heading level 1-6
    int depth = 0;       // list / quote nesting
    std::string bullet;  // "•" or "3."
    std::vector<MdSpan> spans;
};

struct MdDoc {
    std::vector<MdBlock> blocks;
};

MdDoc parse_markdown(std::string_view text);

}  // namespace vorda

namespace vorda {

// The README viewer's cache: the parsed text, reused while the text stays.
struct MarkdownView {
    std::string source;
    MdDoc doc;
    bool parsed = false;
};

// The parsed document of the text, parsing again only when it changed.
const MdDoc& markdown_doc_for(MarkdownView& view, std::string_view text);

}  // namespace vorda
