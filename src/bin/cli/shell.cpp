/*
 * Writes a word so that a POSIX shell reads it back as one argument: letters, digits and a few
 * marks stay bare, anything else, the empty word included, goes in single quotes.
 */
#include <string>
#include <string_view>

#include "bin/cli/commands.hpp"

namespace vorda {

std::string quote_shell_word(std::string_view word) {
    auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '/' || c == ':' || c == '=' || c == ',' || c == '+' || c == '@' || c == '%';
    };
    bool quote = word.empty();
    for (unsigned char c : word) {
        if (!plain(c)) {
            quote = true;
            break;
        }
    }
    if (!quote) return std::string(word);
    std::string out = "'";
    // An embedded quote closes, escapes and reopens: it's becomes 'it'\''s'.
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

}  // namespace vorda
