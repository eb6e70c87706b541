// Sort orders and text helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorda {

std::string truncate_chars(std::string_view s, size_t n);
std::string strip_whitespace(std::string_view s);
// The Unicode White_Space property.
bool is_unicode_space(uint32_t c);
// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_end_unicode(std::string_view s);
std::vector<std::string_view> split_to_slices(std::string_view s, char sep);
// The words between runs of Unicode white space (no empty words).
std::vector<std::string_view> split_unicode_words(std::string_view s);
void dedup_strings(std::vector<std::string>& v);
// Full Unicode lower-casing.
std::string to_lower_unicode(std::string_view s);
std::string ascii_lower(std::string_view s);
// A plugin's name as its config header, its log lines and its package may
// spell it: lower-cased, with blanks, tabs, "_" and "-" left out
// ("LethalCompany_InputUtils" and "com.rune580.LethalCompanyInputUtils" alike).
std::string fold_plugin_name(std::string_view s);
// Equal when ASCII letter case is ignored (other bytes compared as they are).
bool ascii_iequals(std::string_view a, std::string_view b);
// The characters of UTF-8 text: every byte that does not continue a sequence.
size_t char_count(std::string_view s);
// The controls of bidirectional text (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069): in a name they can show it reversed or mixed
// with what follows it on the line (U+202E turns "abc" into "cba").
bool is_bidi_control(uint32_t cp);
bool is_valid_utf8(std::string_view s);

// One UTF-8 character at s[i] (i < s.size()). Overlong forms, surrogates and
// values above U+10FFFF are invalid.
struct Utf8Char {
    std::optional<uint32_t> cp;  // none: s[i] starts no valid character
    size_t len = 1;              // bytes of the character; 1 when invalid
    // When invalid: the lead byte with the continuation bytes of the broken
    // sequence, for a reader that puts one U+FFFD for the whole of it.
    size_t broken_len = 1;
};
Utf8Char decode_utf8_at(std::string_view s, size_t i);
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, uint32_t cp);

// The UTF-8 text of a file written in UTF-8 (with or without a BOM) or in
// UTF-16 LE or BE with a BOM; the BOM goes (repeated ones too), and every
// broken sequence or unpaired surrogate becomes one U+FFFD.
std::string decode_unicode_text(std::string_view bytes);

// Keys a mod list by each mod's key ("namespace-name"), in input order, before
// two lists are compared. Works for any record with a key() member.
template <typename Mod>
std::vector<std::pair<std::string, Mod>> mod_key_pairs(const std::vector<Mod>& mods) {
    std::vector<std::pair<std::string, Mod>> out;
    out.reserve(mods.size());
    for (const auto& m : mods) out.emplace_back(m.key(), m);
    return out;
}

}  // namespace vorda
