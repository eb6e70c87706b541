/*
 * Splits a typed argument line into separate words and renders a command back as one printable
 * line. The splitter reads one decoded character at a time under a quote mode and fails as a whole
 * when a quote is still open at the end. For display, environment values, the program and its
 * arguments are first made valid UTF-8, then quoted one by one and joined with blanks.
 */
#include "launch/args.hpp"

#include <optional>

#include "lib/text.hpp"

namespace vorda {

namespace {

// One character of a UTF-8 text: its bytes and its code point. A byte that
// starts no valid sequence is a character of its own (code point U+FFFD).
struct Char {
    std::string_view bytes;
    char32_t cp = 0;
};

Char next_char(std::string_view s, size_t pos) {
    Utf8Char c = decode_utf8_at(s, pos);
    return {s.substr(pos, c.len), c.cp.value_or(0xFFFD)};
}

}  // namespace

Result<std::vector<std::string>> split_launch_args(std::string_view text) {
    enum class Mode { None, Single, Double };
    std::vector<std::string> words;
    std::string word;
    // Tells an empty word from no word: a pair of quotes sets it without adding a byte, so a "" b
    // gives three words, the middle one empty.
    bool started = false;
    Mode mode = Mode::None;
    size_t pos = 0;
    while (pos < text.size()) {
        Char c = next_char(text, pos);
        pos += c.bytes.size();
        if (mode == Mode::Single) {
            if (c.cp == '\'') mode = Mode::None;
            else word += c.bytes;
            continue;
        }
        if (c.cp == '\\') {
            started = true;
            if (pos >= text.size()) {
                word.push_back('\\');
                continue;
            }
            Char n = next_char(text, pos);
            if (n.cp == '"' || n.cp == '\'' || n.cp == '\\' || (mode == Mode::None && is_unicode_space(n.cp))) {
                word += n.bytes;
                pos += n.bytes.size();
            } else {
                // Not an escape: the backslash stays and the next character
                // is read as usual.
                word.push_back('\\');
            }
            continue;
        }
        if (mode == Mode::Double) {
            if (c.cp == '"') mode = Mode::None;
            else word += c.bytes;
            continue;
        }
        if (c.cp == '"' || c.cp == '\'') {
            mode = c.cp == '"' ? Mode::Double : Mode::Single;
            started = true;
        } else if (is_unicode_space(c.cp)) {
            if (started) {
                words.push_back(std::move(word));
                // A moved-from string has no specified content, so it is emptied before the next
                // word starts.
                word.clear();
                started = false;
            }
        } else {
            word += c.bytes;
            started = true;
        }
    }
    if (mode != Mode::None) return format_error(kUnterminatedQuote);
    if (started) words.push_back(std::move(word));
    return words;
}

std::string shell_quote(std::string_view word) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./:=,+@%").find(c) != std::string_view::npos;
    };
    // An empty word is not plain: it comes out as "" and stays visible on the line.
    bool all_plain = !word.empty();
    for (char c : word) all_plain = all_plain && plain(c);
    if (all_plain) return std::string(word);
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string format_env_assignment(std::string_view name, std::string_view value) {
    return std::string(name) + "=" + shell_quote(value);
}

std::string display_command(const LaunchCommand& cmd) {
    std::string out;
    auto add = [&](std::string word) {
        if (!out.empty()) out.push_back(' ');
        out += word;
    };
    for (const auto& [name, value] : cmd.env)
        add(format_env_assignment(lossy_utf8_text(name), lossy_utf8_text(value)));
    add(shell_quote(lossy_utf8_text(cmd.program)));
    for (const auto& a : cmd.args) add(shell_quote(lossy_utf8_text(a)));
    return out;
}

}  // namespace vorda
