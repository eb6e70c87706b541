// C++ source read as a compiler reads its tokens, for the tests that check
// what the programs' sources say (the texts they translate, the characters
// they draw).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorda::test {

struct Token {
    enum Kind { Word, Text, Punct } kind;
    std::string text;  // a word, a decoded (and joined) string literal, or one punctuation character
    int line = 0;
};

// Picks the UTF-8 length by range, then puts the high bits in the lead byte and six bits in each
// following byte. For U+00E9, 0xE9 >> 6 is 3, giving C3, and 0xE9 & 0x3F is 0x29, giving A9.
inline void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The body of a quoted literal from `i` (just past the opening quote) to its
// closing quote, escapes decoded; `i` ends past the closing quote.
inline std::string decode_quoted(std::string_view src, size_t& i, char quote) {
    std::string out;
    while (i < src.size() && src[i] != quote) {
        char c = src[i++];
        // A backslash that is the last character has nothing to escape, so it is kept as it
        // stands.
        if (c != '\\' || i >= src.size()) {
            out += c;
            continue;
        }
        char e = src[i++];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '0': out += '\0'; break;
            case 'x': {
                // A hex escape has no fixed length in C++, so it takes each hex digit that
                // follows: \x41 gives one byte, A.
                size_t n = 0;
                while (i + n < src.size() && std::isxdigit(static_cast<unsigned char>(src[i + n]))) ++n;
                out += static_cast<char>(std::stoul(std::string(src.substr(i, n)), nullptr, 16));
                i += n;
                break;
            }
            case 'u':
            case 'U': {
                size_t n = e == 'u' ? 4 : 8;
                append_code_point(out, static_cast<uint32_t>(std::stoul(std::string(src.substr(i, n)), nullptr, 16)));
                i += n;
                break;
            }
            default: out += e;  // \" \\ \' \?
        }
    }
    // When the text ends before the closing quote, this leaves i one past the size, which still
    // ends the caller's i < size loop.
    ++i;
    return out;
}

// C++ source as words, string literals (adjacent ones joined, as the
// compiler joins them) and punctuation; comments and character literals left out.
inline std::vector<Token> tokenize(std::string_view src) {
    std::vector<Token> out;
    int line = 1;
    bool last_was_text = false;
    auto push_text = [&](std::string text) {
        if (last_was_text) out.back().text += text;
        else out.push_back({Token::Text, std::move(text), line});
        last_was_text = true;
    };
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (c == '\n') ++line;
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (src.substr(i, 2) == "//") {
            // Stops on the newline rather than after it, so that the main loop counts the line.
            i = src.find('\n', i);
            if (i == std::string_view::npos) break;
            continue;
        }
        if (src.substr(i, 2) == "/*") {
            size_t end = src.find("*/", i + 2);
            end = end == std::string_view::npos ? src.size() : end + 2;
            // The jump to the end of the comment bypasses the newline count at the top of the
            // loop, so its newlines are added here.
            line += static_cast<int>(std::count(src.begin() + i, src.begin() + end, '\n'));
            i = end;
            continue;
        }
        if (is_word_char(c)) {
            size_t start = i;
            // A digit separator belongs to the number: 1'000 is one word. Otherwise the quote
            // would open a character literal and swallow the code after it.
            bool number = std::isdigit(static_cast<unsigned char>(c));
            while (i < src.size() && (is_word_char(src[i]) || (number && src[i] == '\''))) ++i;
            std::string word(src.substr(start, i - start));
            bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
            bool raw = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
            if (i < src.size() && src[i] == '"' && raw) {
                size_t open = src.find('(', i);
                // The closing mark repeats the delimiter: R"x(a)x" has the delimiter x, so the
                // body ends at )x" and its backslashes stay undecoded.
                std::string close = ")" + std::string(src.substr(i + 1, open - i - 1)) + "\"";
                size_t end = src.find(close, open);
                std::string body(src.substr(open + 1, end - open - 1));
                line += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
                push_text(std::move(body));
                i = end + close.size();
                continue;
            }
            // i already stands on the quote, so the next round reads the literal. The prefix is
            // dropped without touching last_was_text, which lets u8"a" u8"b" join.
            if (i < src.size() && src[i] == '"' && prefix) continue;  // the literal itself comes next
            out.push_back({Token::Word, std::move(word), line});
            last_was_text = false;
            continue;
        }
        if (c == '"') {
            ++i;
            push_text(decode_quoted(src, i, '"'));
            continue;
        }
        if (c == '\'') {
            ++i;
            // Called just to move i past the literal; the decoded bytes are discarded.
            decode_quoted(src, i, '\'');
            last_was_text = false;
            continue;
        }
        out.push_back({Token::Punct, std::string(1, c), line});
        last_was_text = false;
        ++i;
    }
    return out;
}

}  // namespace vorda::test
