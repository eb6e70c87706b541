// Sort orders and text helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.hpp"

namespace vorda {

std::string truncate_chars(std::string_view s, size_t n);
std::string strip_whitespace(std::string_view s);
// The Unicode White_Space property.
bool is_unicode_space(uint32_t c);
// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_end_unicode(std::string_view s);
std::vector<std::string_view> split_to_slices(std::string_view s, char sep);
// The first line of a text that is not blank, trimmed and cut to 300
// characters; empty when there is none.
std::string first_nonblank_line(std::string_view text);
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

// How a file that vorda did not write holds its text, so that a save writes
// it back the way it came.
enum class TextEncoding { Utf8, Utf16Le, Utf16Be, Windows1252 };
enum class LineEnds {
    None,   // no line end at all
    Lf,     // "\n" throughout
    Crlf,   // "\r\n" throughout
    Mixed,  // both: kept line by line as they are
};
struct TextForm {
    TextEncoding encoding = TextEncoding::Utf8;
    bool bom = false;
    LineEnds line_ends = LineEnds::None;
    // Broken sequences were read as U+FFFD: a save would change bytes no
    // edit touched, so encode_outside_text refuses it.
    bool damaged = false;
};
// What to make of a file without a BOM that is not valid UTF-8.
enum class NotUtf8 {
    // Free text a Windows tool wrote in its code page (.cfg, .ini, logs,
    // user.reg, hand-edited lists): read whole as Windows-1252, byte for
    // byte reversible, so an accented word shows as it was written.
    Windows1252,
    // Logs, which many writers append to: each line that is not UTF-8 is read
    // as Windows-1252, the others as they are, so a text read in pieces of
    // whole lines reads as it does whole. For reading only.
    Windows1252ByLine,
    // Formats defined as UTF-8 (JSON): each broken sequence becomes one U+FFFD.
    Replace,
    // Files that name paths (Steam's): the bytes stay as they are, since a
    // path's bytes are its name on a Linux disk.
    Bytes,
};
struct OutsideText {
    std::string text;  // UTF-8 (bytes as they were under NotUtf8::Bytes), without the BOM
    TextForm form;
};
// The one reader of text from outside: UTF-8 with or without a BOM, UTF-16
// LE or BE with a BOM, and a file without a BOM that is not UTF-8 as
// `not_utf8` says. The BOM goes (repeated ones too); in UTF-8 or UTF-16
// with a BOM a broken sequence or an unpaired surrogate becomes one U+FFFD.
// Line ends stay in the text as they were.
OutsideText decode_outside_text(std::string_view bytes, NotUtf8 not_utf8);
// The bytes of UTF-8 text in a file's form: its encoding and BOM, and "\r\n"
// for every lone "\n" when the file had "\r\n" throughout. A character the
// encoding cannot hold fails, naming it, and so does a damaged file's form.
Result<std::string> encode_outside_text(std::string_view text, const TextForm& form);
// "UTF-8", "UTF-8 with BOM", "UTF-16 LE", "UTF-16 BE", "Windows-1252".
std::string text_form_name(const TextForm& form);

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
