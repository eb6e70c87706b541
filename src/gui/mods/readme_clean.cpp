/*
 * Turns a README into Markdown the viewer can show by copying it from left to right and rewriting
 * images, tags and comments on the way. clean_readme_markdown walks the lines, copies fenced code
 * unchanged and gathers the lines between fences in a pending buffer. clean_readme_block then
 * scans each such stretch, asking parse_md_image, parse_tag and backtick_run what starts at the
 * current position. A parser that refuses leaves the opening character as plain text. All output
 * goes to one string, whose last character also decides how an image is written, so stretches must
 * be appended in text order.
 */
#include "gui/mods/readme_clean.hpp"

#include <array>
#include <fmt/format.h>

#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

// Lower case without a slash, as parse_tag delivers names. Opening and closing tags both match, so
// "<p>a</p>" becomes a line feed, "a" and another line feed.
constexpr std::array<std::string_view, 20> kBlockTags = {
    "p",  "br", "hr", "h1", "h2",  "h3",    "h4",     "h5",      "h6",      "ul",
    "ol", "li", "tr", "div", "pre", "table", "center", "details", "summary", "blockquote"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// Leaves out the line feed, where blank_line_break_at has to stop, but takes the carriage return,
// so blank lines with CRLF endings are recognised.
bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A line feed at i followed by line-blank characters and another line feed.
bool blank_line_break_at(std::string_view s, size_t i) {
    // i must be inside s; the callers test that first.
    if (s[i] != '\n') return false;
    size_t j = i + 1;
    while (j < s.size() && is_line_blank(s[j])) ++j;
    // A line feed followed only by blanks up to the end of s is not a break, because no second
    // line feed follows.
    return j < s.size() && s[j] == '\n';
}

// Unicode white space test of everything from i on (used for fence closing).
bool only_space_after(std::string_view s) { return trim_unicode(s).empty(); }

// Value end: blank, vertical tab, ">" or other Unicode white space.
size_t value_end(std::string_view tag, size_t from) {
    size_t i = from;
    while (i < tag.size()) {
        char c = tag[i];
        if (is_blank(c) || c == '\v' || c == '>') return i;
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Multi-byte: check whether this character is Unicode white space.
            std::string_view ch = tag.substr(i, decode_utf8_at(tag, i).len);
            // A no-break space therefore ends an unquoted value just as an ordinary one does.
            if (trim_unicode(ch).empty()) return i;
            i += ch.size();
            continue;
        }
        ++i;
    }
    return tag.size();
}

// Tries a Markdown image at s[i] == '!' (s[i+1] == '['); on success sets
// alt, dest and end (just after the closing ")").
bool parse_md_image(std::string_view s, size_t i, std::string_view& alt, std::string_view& dest, size_t& end) {
    // The caller has already checked the "[" at i + 1, so depth starts at 1. Nested brackets are
    // counted: "![a [b] c](u)" has the alt text "a [b] c".
    size_t j = i + 2;
    int depth = 1;
    size_t alt_start = j;
    for (;; ++j) {
        if (j >= s.size()) return false;
        // A blank line ends a Markdown paragraph, so an unclosed "![" cannot reach into the next
        // one.
        if (blank_line_break_at(s, j)) return false;
        if (s[j] == '[') ++depth;
        else if (s[j] == ']' && --depth == 0) break;
    }
    alt = s.substr(alt_start, j - alt_start);
    ++j;
    if (j >= s.size() || s[j] != '(') return false;
    ++j;
    while (j < s.size() && is_blank(s[j])) ++j;
    if (j >= s.size()) return false;
    // In angle brackets the address may hold blanks and parentheses; it runs to the next ">".
    if (s[j] == '<') {
        size_t close = s.find('>', j + 1);
        if (close == std::string_view::npos) return false;
        dest = s.substr(j + 1, close - j - 1);
        j = close + 1;
    } else {
        // Parentheses inside the address are balanced: in "(a_(1).png)" the inner pair takes
        // parens to 1 and back to 0, and the last ")" ends the address "a_(1).png".
        size_t start = j;
        int parens = 0;
        while (j < s.size()) {
            char c = s[j];
            if (is_blank(c)) break;
            if (c == '(') ++parens;
            else if (c == ')') {
                if (parens == 0) break;
                --parens;
            }
            ++j;
        }
        dest = s.substr(start, j - start);
    }
    // The image ends at the first ")" outside a title.
    char title_close = 0;
    // title_close holds the character that ends the title being skipped, or 0 outside one. In '(u
    // "a) b")' the first ")" lies inside the quotes and is passed over.
    for (; j < s.size(); ++j) {
        char c = s[j];
        if (title_close) {
            if (c == title_close) title_close = 0;
            continue;
        }
        if (c == ')') {
            end = j + 1;
            return true;
        }
        if (c == '"' || c == '\'') title_close = c;
        else if (c == '(') title_close = ')';
    }
    return false;
}

// Tries a tag at s[i] == '<'; on success sets name (lower-cased), the tag text
// and end (just after ">").
bool parse_tag(std::string_view s, size_t i, std::string& name, std::string_view& tag, size_t& end) {
    size_t j = i + 1;
    // Skipping the slash gives "</div>" the same name as "<div>".
    if (j < s.size() && s[j] == '/') ++j;
    // Text such as "a < b" or "<3" fails here, and the caller keeps its "<".
    if (j >= s.size() || !is_ascii_letter(s[j])) return false;
    size_t name_start = j;
    while (j < s.size() && (is_ascii_letter(s[j]) || is_ascii_digit(s[j]) || s[j] == '-')) ++j;
    if (j >= s.size()) return false;
    char after = s[j];
    // An address in angle brackets is no tag: after "https" comes ":", so it is refused and stays
    // in the text.
    if (!(after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/' || after == '>'))
        return false;
    name = ascii_lower(s.substr(name_start, j - name_start));
    char quote = 0;
    for (; j < s.size(); ++j) {
        char c = s[j];
        // Tested before the quote state, so that even a quote left open cannot carry the tag past
        // a blank line.
        if (blank_line_break_at(s, j)) return false;
        // A ">" inside quotes belongs to the value, as in alt="a>b".
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') quote = c;
        else if (c == '>') {
            end = j + 1;
            tag = s.substr(i, end - i);
            return true;
        }
    }
    return false;
}

size_t backtick_run(std::string_view s, size_t i) {
    size_t j = i;
    while (j < s.size() && s[j] == '`') ++j;
    return j - i;
}

}  // namespace

std::optional<std::string> html_attribute(std::string_view tag, std::string_view name) {
    // The search runs on the lower-cased copy, while values are cut from the original tag at the
    // same positions and so keep their case. This relies on ascii_lower keeping the length.
    std::string lower = ascii_lower(tag);
    size_t from = 0;
    while (true) {
        size_t at = lower.find(name, from);
        if (at == std::string::npos) return std::nullopt;
        from = at + 1;
        // The name must follow a blank: a search for "src" passes over "data-src", where a "-"
        // stands before it.
        if (at == 0 || !is_blank(lower[at - 1])) continue;
        size_t j = at + name.size();
        while (j < lower.size() && is_blank(lower[j])) ++j;
        // This rejects longer names: in "srcset=" an "s" follows "src" instead of "=". The search
        // then goes on one character further.
        if (j >= lower.size() || lower[j] != '=') continue;
        ++j;
        while (j < tag.size() && is_blank(tag[j])) ++j;
        // An attribute with nothing after its "=" is an empty value, which differs from the
        // nullopt of a missing attribute.
        if (j >= tag.size()) return std::string();
        char q = tag[j];
        if (q == '"' || q == '\'') {
            size_t close = tag.find(q, j + 1);
            if (close == std::string_view::npos) return std::string(tag.substr(j + 1));
            return std::string(tag.substr(j + 1, close - j - 1));
        }
        // The tag text includes its closing ">", so value_end has to stop there: "<img src=a.png>"
        // gives "a.png".
        size_t e = value_end(tag, j);
        return std::string(tag.substr(j, e - j));
    }
}

std::string readme_image_text(std::string_view out, std::string_view alt, std::string_view address) {
    std::string a(trim_unicode(alt));
    std::string image(tr("Image"));
    std::string lower = ascii_lower(address);
    bool web = lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
    // An "[" just written means the image is the text of a link, and a link cannot hold another.
    // "[![b](u)](v)" thus becomes "[b](v)". Relative and other non-web addresses also leave just
    // the caption, or the word for "Image" when there is none.
    if ((!out.empty() && out.back() == '[') || address.empty() || !web) return a.empty() ? image : a;
    std::string label = a.empty() ? image : fmt::format("{}: {}", image, a);
    std::string clean_label;
    // Brackets in the caption could end the link text early, so they are dropped.
    for (char c : label)
        if (c != '[' && c != ']') clean_label.push_back(c);
    // A raw space or ")" could end the link's address early, so both are percent-encoded: "a
    // b.png" becomes "a%20b.png".
    std::string addr;
    for (char c : address) {
        if (c == ' ') addr += "%20";
        else addr.push_back(c);
    }
    std::string addr2;
    for (char c : addr) {
        if (c == ')') addr2 += "%29";
        else addr2.push_back(c);
    }
    return fmt::format("[{}]({})", clean_label, addr2);
}

void clean_readme_block(std::string_view s, std::string& out) {
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '!' && i + 1 < s.size() && s[i + 1] == '[') {
            std::string_view alt, dest;
            size_t end = 0;
            if (parse_md_image(s, i, alt, dest, end)) {
                out += readme_image_text(out, alt, dest);
                i = end;
            } else {
                // Just the "!" is consumed; the text after it is scanned again, so tags and code
                // in it are still handled.
                out.push_back('!');
                ++i;
            }
            continue;
        }
        if (c == '<') {
            if (s.substr(i, 4) == "<!--") {
                // A comment that is never closed removes the rest of this stretch, up to the next
                // fence or the end of the text.
                size_t close = s.find("-->", i + 4);
                i = close == std::string_view::npos ? s.size() : close + 3;
                continue;
            }
            std::string name;
            std::string_view tag;
            size_t end = 0;
            if (parse_tag(s, i, name, tag, end)) {
                if (name == "img") {
                    // An img without src disappears, alt text included.
                    if (auto src = html_attribute(tag, "src"))
                        out += readme_image_text(out, html_attribute(tag, "alt").value_or(""), *src);
                } else {
                    // Tags outside the list, such as "<b>", leave nothing behind; the text between
                    // them stays.
                    for (std::string_view b : kBlockTags)
                        if (name == b) {
                            out.push_back('\n');
                            break;
                        }
                }
                i = end;
            } else {
                out.push_back('<');
                ++i;
            }
            continue;
        }
        // A code span closes at a run of exactly as many backticks as opened it: "``a`b``" is one
        // span, because the single backtick has length 1, not 2. The span is copied whole, so tags
        // inside it survive.
        if (c == '`') {
            size_t k = backtick_run(s, i);
            size_t j = i + k;
            bool closed = false;
            while (j < s.size()) {
                if (blank_line_break_at(s, j)) break;
                if (s[j] == '`') {
                    size_t run = backtick_run(s, j);
                    if (run == k) {
                        closed = true;
                        j += run;
                        break;
                    }
                    // Skips the whole run, so that the tail of a longer run is not mistaken for
                    // the closing one.
                    j += run;
                    continue;
                }
                ++j;
            }
            if (closed) {
                out.append(s.substr(i, j - i));
                i = j;
            } else {
                // Without a closing run the backticks are plain text, and what follows them is
                // scanned as usual.
                out.append(s.substr(i, k));
                i += k;
            }
            continue;
        }
        out.push_back(c);
        ++i;
    }
}

std::string clean_readme_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Lines outside fences are collected and not cleaned one by one, because a tag, comment, image
    // or code span may run over several lines.
    std::string pending;
    bool in_fence = false;
    char fence_char = 0;
    size_t fence_len = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Each line keeps its line feed, so fenced code is copied byte for byte; the last line may
        // have none.
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        std::string_view rest = line.substr(indent);
        if (in_fence) {
            out.append(line);
            if (indent <= 3) {
                size_t run = 0;
                while (run < rest.size() && rest[run] == fence_char) ++run;
                // The closing fence uses the opening character, is at least as long and has
                // nothing but white space after it. Inside a fence of four backticks, a line of
                // three is still code, and so is one like "```cpp".
                if (run >= fence_len && only_space_after(rest.substr(run))) in_fence = false;
            }
            continue;
        }
        if (indent <= 3 && !rest.empty() && (rest[0] == '`' || rest[0] == '~')) {
            char fc = rest[0];
            size_t run = 0;
            while (run < rest.size() && rest[run] == fc) ++run;
            if (run >= 3) {
                // The text before the fence must reach out before the fence line does, or the
                // order would change.
                clean_readme_block(pending, out);
                pending.clear();
                in_fence = true;
                fence_char = fc;
                fence_len = run;
                out.append(line);
                continue;
            }
        }
        pending.append(line);
    }
    // Cleans what followed the last fence. If a fence was never closed, pending is empty here and
    // the rest has already been copied as code.
    clean_readme_block(pending, out);
    return out;
}

}  // namespace vorda
