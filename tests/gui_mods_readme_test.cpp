// README clean-up over READMEs as they come from package pages.
#include <gtest/gtest.h>

#include "gui/mods/markdown_doc.hpp"
#include "gui/mods/readme_clean.hpp"
#include "lib/i18n.hpp"

namespace vorda {
namespace {

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

// The block tags here each turn into one line break, opening or closing, while inline tags vanish.
// So center, details and summary in a row give three breaks before "More", the closing summary one
// more, and the last two closing tags two.
TEST(ReadmeClean, RealWorldReadmes) {
    // An image becomes a link if its address is http or https; otherwise its alt text is left. A
    // closing bracket inside the address is percent-encoded: a(1).png is read up to the balanced
    // bracket and written as a(1%29.png, so the first plain closing bracket is the link's own. A
    // fence is not closed by a shorter run, nor by one with text after it, and what stands inside
    // it passes untouched.
    const Case cases[] = {
        {"img with spaced alt and a space in its secure address",
         R"(<img src="https://cdn.example.org/a b.png" alt=" Logo ">)",
         "[Image: Logo](https://cdn.example.org/a%20b.png)"},
        {"capital IMG, single-quoted http src, no alt", "<IMG SRC='http://x.org/p.png'>", "[Image](http://x.org/p.png)"},
        {"img with odd attributes: data-src and srcset do not count as src",
         R"(<img data-src="https://no.example/x.png" srcset="https://no.example/y.png 2x" width=200 src=https://ok.example/z.png>)",
         "[Image](https://ok.example/z.png)"},
        {"relative img src becomes its alt", R"(<img src="docs/shot.png" alt=" Screenshot ">)", "Screenshot"},
        {"relative img without alt", R"(<img src="shot.png">)", "Image"},
        {"img without src disappears", R"(before <img alt="nothing"> after)", "before  after"},
        {"file: and custom schemes are never links", R"(<img src="file:///etc/passwd"> ![x](steam://run/1))",
         "Image x"},
        {"markdown image: bracketed word in alt, title dropped",
         R"(![a [big] cat](https://e.org/c.png "A title"))", "[Image: a big cat](https://e.org/c.png)"},
        {"markdown image with balanced parentheses", "![p](https://e.org/a(1).png)", "[Image: p](https://e.org/a(1%29.png)"},
        {"markdown image in angle brackets", "![p](<https://e.org/a b.png>)", "[Image: p](https://e.org/a%20b.png)"},
        {"badge: image as the text of a link",
         "[![Downloads](https://img.shields.io/badge/x.svg)](https://thunderstore.io/p)",
         "[Downloads](https://thunderstore.io/p)"},
        {"centred paragraph", "<p align=\"center\">Hello</p>", "\nHello\n"},
        {"center, details and summary blocks", "<center><details><summary>More</summary>Text</details></center>",
         "\n\n\nMore\nText\n\n"},
        {"anchor and nested inline tags vanish", R"(<a href="https://x.org"><b><i>bold</i></b></a>)", "bold"},
        {"comment before a word", "<!-- hidden -->word", "word"},
        {"unclosed comment drops the rest", "keep <!-- never closed\nmore", "keep "},
        {"less-than followed by a blank or a digit stays", "a < b and 1<2", "a < b and 1<2"},
        {"lone exclamation marks stay", "Wow! Really!", "Wow! Really!"},
        {"broken tag without closing bracket stays", "<div class=\"x\"", "<div class=\"x\""},
        {"a quoted > inside a tag does not end it", R"(<span title="a>b">t</span>)", "t"},
        {"tag interrupted by a blank line break", "<div\n\n>x", "<div\n\n>x"},
        {"image interrupted by a blank line break", "![alt\n\ntext](https://e.org/i.png)",
         "![alt\n\ntext](https://e.org/i.png)"},
        {"fenced block by backticks keeps HTML", "```\n<b>keep</b>\n```\n<b>x</b>", "```\n<b>keep</b>\n```\nx"},
        {"tilde fence", "~~~\n<img src=\"https://a.org/i.png\">\n~~~\n", "~~~\n<img src=\"https://a.org/i.png\">\n~~~\n"},
        {"four backticks are not closed by three", "````\n<b>x</b>\n```\n<b>y</b>\n````\n<b>z</b>",
         "````\n<b>x</b>\n```\n<b>y</b>\n````\nz"},
        {"closing line with text after the run does not close", "```\n<b>x</b>\n``` no\n<b>y</b>",
         "```\n<b>x</b>\n``` no\n<b>y</b>"},
        {"fence indented by four spaces is no fence", "    ```\n<b>x</b>", "    ```\nx"},
        {"fence indented by three spaces", "   ```\n<b>x</b>\n   ```\n", "   ```\n<b>x</b>\n   ```\n"},
        {"unclosed fence keeps the rest", "a<b>b</b>\n```\n<i>c</i>", "ab\n```\n<i>c</i>"},
        {"code span around a tag stays", "use `<br>` here", "use `<br>` here"},
        {"double backtick span with a single inside", "``a ` <b>``<b>x", "``a ` <b>``x"},
        {"single unmatched backtick, the rest still cleaned", "it`s <b>bold</b>", "it`s bold"},
        {"non-ASCII text passes whole", "Árvíztűrő <br> tükörfúrógép 🚀", "Árvíztűrő \n tükörfúrógép 🚀"},
        {"empty text", "", ""},
        {"only blank lines", "\n\n  \n", "\n\n  \n"},
        {"headings and lists stay Markdown", "# Title\n\n- one\n- **two**\n", "# Title\n\n- one\n- **two**\n"},
    };
    // The whole string is compared, so what is left where a tag stood counts too: "before" and
    // "after" keep both of their blanks.
    for (const auto& c : cases) EXPECT_EQ(clean_readme_markdown(c.in), c.out) << c.name;
}

TEST(ReadmeClean, ImageCaptionFollowsTheLanguage) {
    // The language is shared by the whole process, so English comes back before the checks. Tests
    // that compare English captions would otherwise depend on which test ran before them.
    set_ui_language(UiLanguage::Hungarian);
    std::string hu = clean_readme_markdown("<img src=\"https://a.org/i.png\">");
    set_ui_language(UiLanguage::English);
    EXPECT_NE(hu, "[Image](https://a.org/i.png)");
    EXPECT_EQ(hu.back(), ')');
}

TEST(ReadmeClean, AttributeValues) {
    // The optional tells a missing attribute from one without a value: src= gives an empty string,
    // but data-src and srcset give nullopt for src, since the whole name has to match. Case does
    // not matter, so ALT answers to alt.
    struct A {
        const char* tag;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {R"(<img src="a b">)", "src", "a b"},
        {"<img src='x'>", "src", "x"},
        {"<img src=plain>", "src", "plain"},
        {"<img src = \"spaced\">", "src", "spaced"},
        {"<img src=\"unterminated>", "src", "unterminated>"},
        {"<img src=>", "src", ""},
        {"<img data-src=\"x\">", "src", std::nullopt},
        {"<img srcset=\"x\">", "src", std::nullopt},
        {"<img ALT=\"Up\">", "alt", "Up"},
    };
    // An opening quote with no partner takes everything to the end of the tag, so the closing
    // angle bracket becomes part of the value.
    for (const auto& c : cases) EXPECT_EQ(html_attribute(c.tag, c.name), c.value) << c.tag;
}


TEST(ReadmeMarkdown, BlocksStylesAndOnlyWebLinks) {
    // The checks below go by position: 0 is the heading, 1 the paragraph, 2 and 3 the bullets, 4
    // the numbered item, 5 the fence, 6 the line with refused links and 7 the image. A block added
    // in the middle of the text shifts the indexes after it.
    MdDoc d = parse_markdown(
        "# Title\n\nSome **bold** and *it* and `code`.\n\n- one\n- [site](https://e.org)\n\n1. first\n\n"
        "```\nraw <b>\n```\n\n[bad](file:///etc/passwd) [js](javascript:alert(1)) <span>x</span>\n\n"
        "![pic](https://e.org/p.png)\n");
    ASSERT_GE(d.blocks.size(), 7u);
    EXPECT_EQ(d.blocks[0].kind, MdBlock::Kind::Heading);
    EXPECT_EQ(d.blocks[0].level, 1);
    const MdBlock& p = d.blocks[1];
    ASSERT_EQ(p.kind, MdBlock::Kind::Paragraph);
    // Text is gathered over all spans, so the check holds however the parser splits the paragraph,
    // and it also catches bold or code leaking into neighbouring words.
    std::string bold, code;
    for (const auto& s : p.spans) {
        if (s.bold) bold += s.text;
        if (s.code) code += s.text;
    }
    EXPECT_EQ(bold, "bold");
    EXPECT_EQ(code, "code");
    EXPECT_EQ(d.blocks[2].kind, MdBlock::Kind::ListItem);
    EXPECT_EQ(d.blocks[2].bullet, "•");
    ASSERT_FALSE(d.blocks[3].spans.empty());
    EXPECT_EQ(d.blocks[3].spans[0].link, "https://e.org");
    EXPECT_EQ(d.blocks[4].bullet, "1.");
    EXPECT_EQ(d.blocks[5].kind, MdBlock::Kind::Code);
    EXPECT_EQ(d.blocks[5].spans[0].text, "raw <b>");
    // Neither file: nor custom schemes become links; raw HTML is dropped.
    std::string text;
    for (const auto& s : d.blocks[6].spans) {
        EXPECT_TRUE(s.link.empty()) << s.text;
        text += s.text;
    }
    // A refused link keeps its label as plain text, and the brackets inside alert(1) leave no
    // stray character behind.
    EXPECT_EQ(text, "bad js x");
    const MdBlock& img = d.blocks[7];
    ASSERT_EQ(img.spans.size(), 1u);
    EXPECT_EQ(img.spans[0].text, "Image: pic");
    EXPECT_EQ(img.spans[0].link, "https://e.org/p.png");

    MarkdownView view;
    // Comparing addresses, not contents, shows that the view keeps its parsed document while the
    // text is the same. The reference is not used after the call with other text below, which may
    // replace that document.
    const MdDoc& a = markdown_doc_for(view, "x");
    EXPECT_EQ(&a, &markdown_doc_for(view, "x"));
    EXPECT_EQ(markdown_doc_for(view, "# y").blocks[0].kind, MdBlock::Kind::Heading);
}

}  // namespace
}  // namespace vorda
