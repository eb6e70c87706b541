/*
 * Feeds Markdown through md4c and builds a flat list of blocks, each with styled runs of text. The
 * md4c callbacks share one Builder through the user pointer: block callbacks open and close
 * entries in the document, span callbacks raise and lower style counters, and text callbacks
 * append with whatever style is in force at that moment. Nesting is kept only as a depth number
 * per block. markdown_doc_for sits on top and reparses when the text differs from what its view
 * holds.
 */
#include "gui/mods/markdown_doc.hpp"

#include <md4c.h>

#include <optional>

#include "gui/mods/mod_rows.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

struct ListCtx {
    bool ordered = false;
    unsigned next = 1;
};

// The parser's running state. Styles are counters, not flags, because spans can nest: after
// leaving the inner of two emphasis spans, the text is still italic. Each enter callback therefore
// needs its matching leave.
struct Builder {
    MdDoc doc;
    std::vector<ListCtx> lists;
    int quote = 0;
    int bold = 0, italic = 0, code = 0, strike = 0;
    std::vector<std::string> links;  // "" for a link that is not a web address
    bool in_block = false;
    bool in_code_block = false;
    int in_image = 0;
    std::string image_alt, image_src;
    bool cell_started = false;

    // Text can arrive with no block open, for example in a list item after a nested list has
    // closed it. It then gets a paragraph of its own instead of being added to the closed block.
    MdBlock& current() {
        if (!in_block) open(MdBlock::Kind::Paragraph);
        return doc.blocks.back();
    }
    void open(MdBlock::Kind kind) {
        MdBlock b;
        b.kind = kind;
        // An open list and an open quote each count as one level. A list is pushed before its
        // items open, so an item of a top-level list has depth 1.
        b.depth = static_cast<int>(lists.size()) + quote;
        doc.blocks.push_back(std::move(b));
        in_block = true;
    }
    void close() { in_block = false; }

    // Adds text in the current style. It extends the last run when style and link are the same, so
    // text that md4c delivers in pieces becomes one run. Inside an image the text is collected as
    // the alt text and no block is touched.
    void append(std::string_view text) {
        if (in_image) {
            image_alt.append(text);
            return;
        }
        MdBlock& b = current();
        std::string link = links.empty() ? std::string() : links.back();
        bool is_code = code > 0 || in_code_block;
        if (!b.spans.empty()) {
            MdSpan& last = b.spans.back();
            if (last.bold == (bold > 0) && last.italic == (italic > 0) && last.code == is_code &&
                last.strike == (strike > 0) && last.link == link) {
                last.text.append(text);
                return;
            }
        }
        MdSpan s;
        s.text = std::string(text);
        s.bold = bold > 0;
        s.italic = italic > 0;
        s.code = is_code;
        s.strike = strike > 0;
        s.link = std::move(link);
        b.spans.push_back(std::move(s));
    }
};

std::string attr(const MD_ATTRIBUTE& a) { return a.text ? std::string(a.text, a.size) : std::string(); }

int enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
    auto* b = static_cast<Builder*>(user);
    switch (type) {
    case MD_BLOCK_UL: b->lists.push_back({false, 1}); break;
    case MD_BLOCK_OL: b->lists.push_back({true, static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start}); break;
    case MD_BLOCK_LI: {
        b->open(MdBlock::Kind::ListItem);
        MdBlock& blk = b->doc.blocks.back();
        // The number is used and then advanced: a list that starts at 3 gives "3." and then "4.".
        // Each nested list has its own counter on the stack.
        if (!b->lists.empty() && b->lists.back().ordered) blk.bullet = std::to_string(b->lists.back().next++) + ".";
        else blk.bullet = "•";
        break;
    }
    case MD_BLOCK_QUOTE: ++b->quote; break;
    case MD_BLOCK_H:
        b->open(MdBlock::Kind::Heading);
        b->doc.blocks.back().level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
    case MD_BLOCK_CODE:
        b->open(MdBlock::Kind::Code);
        b->in_code_block = true;
        break;
    case MD_BLOCK_HR:
        b->open(MdBlock::Kind::Rule);
        b->close();
        break;
    case MD_BLOCK_P:
        // A paragraph inside a list item continues the item's block.
        if (!(b->in_block && b->doc.blocks.back().kind == MdBlock::Kind::ListItem && b->doc.blocks.back().spans.empty()))
            b->open(b->quote > 0 ? MdBlock::Kind::Quote : MdBlock::Kind::Paragraph);
        break;
    case MD_BLOCK_TR:
        b->open(MdBlock::Kind::TableRow);
        b->cell_started = false;
        break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
        // The separator is added before a header cell turns bold, so it stays plain. cell_started
        // is reset for each row, so two cells read "a | b" with nothing in front.
        if (b->cell_started) b->append(" | ");
        b->cell_started = true;
        if (type == MD_BLOCK_TH) ++b->bold;
        break;
    default: break;
    }
    return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* user) {
    auto* b = static_cast<Builder*>(user);
    switch (type) {
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
        if (!b->lists.empty()) b->lists.pop_back();
        b->close();
        break;
    case MD_BLOCK_QUOTE: --b->quote; b->close(); break;
    case MD_BLOCK_CODE: b->in_code_block = false; b->close(); break;
    case MD_BLOCK_TH: --b->bold; break;
    case MD_BLOCK_LI:
    case MD_BLOCK_H:
    case MD_BLOCK_P:
    case MD_BLOCK_TR: b->close(); break;
    default: break;
    }
    return 0;
}

int enter_span(MD_SPANTYPE type, void* detail, void* user) {
    auto* b = static_cast<Builder*>(user);
    switch (type) {
    case MD_SPAN_EM: ++b->italic; break;
    case MD_SPAN_STRONG: ++b->bold; break;
    case MD_SPAN_CODE: ++b->code; break;
    case MD_SPAN_DEL: ++b->strike; break;
    case MD_SPAN_A: {
        std::string href = attr(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
        // A refused address still pushes an empty entry, so that the pop in leave_span stays
        // paired and the link text is drawn as plain text.
        b->links.push_back(is_web_address(href) ? std::string(trim_unicode(href)) : std::string());
        break;
    }
    case MD_SPAN_IMG:
        // Only the outermost image sets the address; text of images nested in its alt text joins
        // the same alt text.
        if (b->in_image++ == 0) {
            b->image_alt.clear();
            b->image_src = attr(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
        }
        break;
    default: break;
    }
    return 0;
}

int leave_span(MD_SPANTYPE type, void*, void* user) {
    auto* b = static_cast<Builder*>(user);
    switch (type) {
    case MD_SPAN_EM: --b->italic; break;
    case MD_SPAN_STRONG: --b->bold; break;
    case MD_SPAN_CODE: --b->code; break;
    case MD_SPAN_DEL: --b->strike; break;
    case MD_SPAN_A:
        if (!b->links.empty()) b->links.pop_back();
        break;
    case MD_SPAN_IMG:
        if (--b->in_image == 0) {
            // An image is shown as a link to the picture.
            std::string alt(trim_unicode(b->image_alt));
            std::string label = alt.empty() ? std::string(tr("Image")) : std::string(tr("Image")) + ": " + alt;
            // Inside a link (a badge) the image is the link's text.
            bool own_link = b->links.empty() && is_web_address(b->image_src);
            if (own_link) b->links.push_back(std::string(trim_unicode(b->image_src)));
            b->append(label);
            if (own_link) b->links.pop_back();
        }
        break;
    default: break;
    }
    return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
    auto* b = static_cast<Builder*>(user);
    std::string_view t(text, size);
    switch (type) {
    case MD_TEXT_HTML: break;  // raw HTML is not shown
    case MD_TEXT_NULLCHAR: b->append("\xEF\xBF\xBD"); break;
    case MD_TEXT_BR: b->append("\n"); break;
    case MD_TEXT_SOFTBR: b->append(" "); break;
    // md4c hands entities over as written. The common ones are translated here and others appear
    // literally.
    case MD_TEXT_ENTITY:
        if (t == "&amp;") b->append("&");
        else if (t == "&lt;") b->append("<");
        else if (t == "&gt;") b->append(">");
        else if (t == "&quot;") b->append("\"");
        else if (t == "&nbsp;") b->append(" ");
        else if (t == "&#39;" || t == "&apos;") b->append("'");
        else b->append(t);
        break;
    default: b->append(t); break;
    }
    return 0;
}

}  // namespace

MdDoc parse_markdown(std::string_view text) {
    Builder b;
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEURLAUTOLINKS;
    parser.enter_block = enter_block;
    parser.leave_block = leave_block;
    parser.enter_span = enter_span;
    parser.leave_span = leave_span;
    parser.text = on_text;
    md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &b);
    // A code block's last line break is not drawn.
    for (auto& blk : b.doc.blocks)
        if (blk.kind == MdBlock::Kind::Code && !blk.spans.empty() && !blk.spans.back().text.empty() &&
            blk.spans.back().text.back() == '\n')
            blk.spans.back().text.pop_back();
    // A member of a local object is not moved on return by itself; without the move the whole
    // document would be copied.
    return std::move(b.doc);
}

}  // namespace vorda

namespace vorda {

const MdDoc& markdown_doc_for(MarkdownView& view, std::string_view text) {
    // parsed tells a fresh view from one that holds an empty text, as both have an empty source.
    // The returned reference points into the view, and its content is replaced at the next change
    // of text.
    if (!view.parsed || view.source != text) {
        view.source = std::string(text);
        view.doc = parse_markdown(text);
        view.parsed = true;
    }
    return view.doc;
}

}  // namespace vorda
