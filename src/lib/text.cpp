/*
 * Works on UTF-8 text by code point and turns the bytes of files from elsewhere into UTF-8 and
 * back. decode_utf8_at is the base: trimming, word splitting, truncation, validation and the
 * encoders step through text with it, and an ill-formed byte still moves them forward. The
 * trimming and splitting functions return views into the caller's text, which must outlive them.
 * decode_outside_text detects the encoding, BOM, damage and line ends and records them in a
 * TextForm; encode_outside_text takes that form to write edited text back the same way.
 * Lower-casing goes through ICU and falls back to ASCII-only rules.
 */
#include "lib/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <unicode/ustring.h>

#include "lib/error.hpp"

namespace vorda {

namespace {

// Length of the white-space sequence that starts at i, or 0.
size_t space_len_at(std::string_view s, size_t i) {
    // An ill-formed byte has no code point, so it is never a space: a raw 0x85 is kept, while C2
    // 85 (U+0085) counts as one space of two bytes.
    Utf8Char d = decode_utf8_at(s, i);
    return d.cp && is_unicode_space(*d.cp) ? d.len : 0;
}

// One ICU conversion into `out`, called twice: first with no room, to learn
// the length, then into exactly that much. `call(dest, capacity, error)`
// returns the length.
template <typename Out, typename Call>
bool icu_convert(Out& out, Call call) {
    UErrorCode e = U_ZERO_ERROR;
    int32_t n = call(nullptr, 0, e);
    // The overflow error is the expected answer to a call without room; any other failure ends the
    // conversion.
    if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return false;
    out.resize(static_cast<size_t>(n));
    // ICU functions return at once when the code passed in already holds a failure, so the
    // overflow has to be cleared before the second call.
    e = U_ZERO_ERROR;
    call(out.data(), n, e);
    // With exactly n units there is no room for a terminating NUL. ICU reports that as a warning,
    // which U_SUCCESS accepts.
    return U_SUCCESS(e);
}

}  // namespace

// Takes a code point, not a byte. The range in the default branch ends at U+200A, so the
// zero-width space U+200B is not a space here.
bool is_unicode_space(uint32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Needs i < s.size(). On success both lengths are the sequence's size; on failure there is no code
// point, the step is one byte, and the last value tells how many bytes the broken sequence covers,
// for callers that replace it as a whole.
Utf8Char decode_utf8_at(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1, 1};
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the top bits, and each continuation byte adds six more:
    // E2 82 AC gives 0x02, then 0x82, then 0x20AC. A stray continuation byte matches none of the
    // patterns and is ill-formed by itself.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return {std::nullopt, 1, 1};
    // A sequence cut off by the end of the text is reported as one broken byte, so its remaining
    // bytes are then judged one by one.
    if (i + len > s.size()) return {std::nullopt, 1, 1};
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {std::nullopt, 1, k};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Well-shaped sequences can still be ill-formed: C0 AF would be an overlong 0x2F, ED A0 80 is
    // the surrogate U+D800, and F4 90 80 80 lies above U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return {std::nullopt, 1, len};
    return {cp, len, len};
}

// Does not check c: a surrogate would come out as three ill-formed bytes, so callers replace it
// first, as utf16_to_utf8 does with U+FFFD.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Utf8Char d = decode_utf8_at(s, i);
        if (!d.cp) return false;
        i += d.len;
    }
    return true;
}

// Counts code points, with each ill-formed byte as one, so a valid sequence is never cut in half.
// A text shorter than n comes back whole.
std::string truncate_chars(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        i += decode_utf8_at(s, i).len;
        ++count;
    }
    return std::string(s.substr(0, i));
}

// Splitting at '\n' is enough for CRLF text too, since the trim takes off the '\r'. The result is
// capped at 300 characters and is empty when every line is blank.
std::string first_nonblank_line(std::string_view text) {
    for (std::string_view line : split_to_slices(text, '\n')) {
        std::string_view t = trim_unicode(line);
        if (!t.empty()) return truncate_chars(t, 300);
    }
    return {};
}

// Removes white space inside the text as well as at its ends; ill-formed bytes are copied
// unchanged.
std::string strip_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (size_t n = space_len_at(s, i)) { i += n; continue; }
        size_t len = decode_utf8_at(s, i).len;
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string_view trim_end_unicode(std::string_view s) {
    // An ASCII last byte is a character of its own (no sequence takes it in):
    // when it is not a space, nothing is trimmed.
    if (!s.empty()) {
        auto last = static_cast<unsigned char>(s.back());
        if (last < 0x80 && !is_unicode_space(last)) return s;
    }
    // Walk forward so multi-byte spaces are recognised; remember where the last
    // non-space character ended.
    size_t keep = 0;
    for (size_t i = 0; i < s.size();) {
        if (size_t n = space_len_at(s, i)) { i += n; continue; }
        i += decode_utf8_at(s, i).len;
        keep = i;
    }
    return s.substr(0, keep);
}

// Text of nothing but spaces leaves start at the end, and the result is an empty view.
std::string_view trim_unicode(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t n = space_len_at(s, start);
        if (!n) break;
        start += n;
    }
    return trim_end_unicode(s.substr(start));
}

// Gives one slice more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty slice. A separator at the very end leaves start equal to
// the size, which substr still accepts.
std::vector<std::string_view> split_to_slices(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::vector<std::string_view> split_unicode_words(std::string_view s) {
    std::vector<std::string_view> out;
    // While start is npos no word is open, so runs of spaces, also at either end, yield no empty
    // words.
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        if (size_t n = space_len_at(s, i)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
            continue;
        }
        if (start == std::string_view::npos) start = i;
        i += decode_utf8_at(s, i).len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// std::unique drops only neighbouring equals, so the vector must be sorted for all duplicates to
// go: "a", "b", "a" stays as it is.
void dedup_strings(std::vector<std::string>& v) { v.erase(std::unique(v.begin(), v.end()), v.end()); }

std::string to_lower_unicode(std::string_view s) {
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return ascii_lower(s);
    // ICU takes lengths as int32_t. Longer text than this has only its ASCII letters lowered.
    if (s.size() > static_cast<size_t>(INT32_MAX / 2)) return ascii_lower(s);
    // UTF-8 to UTF-16 (ill-formed bytes become U+FFFD), lower-cased with the
    // root locale's full mappings, back to UTF-8.
    std::u16string text, lower;
    std::string out;
    // The UTF conversions report their length through a pointer while u_strToLower returns it; the
    // lambdas give icu_convert one shape for both.
    auto from_utf8 = [&](UChar* dest, int32_t capacity, UErrorCode& e) {
        int32_t n = 0;
        u_strFromUTF8WithSub(dest, capacity, &n, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &e);
        return n;
    };
    auto to_lower = [&](UChar* dest, int32_t capacity, UErrorCode& e) {
        return u_strToLower(dest, capacity, text.data(), static_cast<int32_t>(text.size()), "", &e);
    };
    auto to_utf8 = [&](char* dest, int32_t capacity, UErrorCode& e) {
        int32_t n = 0;
        u_strToUTF8(dest, capacity, &n, lower.data(), static_cast<int32_t>(lower.size()), &e);
        return n;
    };
    // The order matters: the lambdas refer to text and lower, which the step before must have
    // filled. A failed step skips the rest.
    if (icu_convert(text, from_utf8) && icu_convert(lower, to_lower) && icu_convert(out, to_utf8)) return out;
    return ascii_lower(s);
}

// Bytes from 0x80 up are left alone, so multi-byte sequences survive unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Counts the bytes that are not continuation bytes, so E2 82 AC is one character. In ill-formed
// text a stray continuation byte adds nothing here, whereas truncate_chars counts it as one.
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool is_bidi_control(uint32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// Makes spellings comparable: "My_Plug-in" and "my plugin" both give "myplugin". Dropping single
// bytes cannot harm a multi-byte character, whose bytes are all 0x80 or above.
std::string fold_plugin_name(std::string_view s) {
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string out;
    for (char c : ascii ? ascii_lower(s) : to_lower_unicode(s))
        if (c != ' ' && c != '\t' && c != '_' && c != '-') out.push_back(c);
    return out;
}

namespace {

// Expects the bytes after the BOM. Unpaired surrogates and an odd last byte become U+FFFD and set
// `damaged`, which may be null.
std::string utf16_to_utf8(std::string_view b, bool little_endian, bool* damaged = nullptr) {
    bool broken = false;
    std::string out;
    out.reserve(b.size());
    auto unit = [&](size_t i) -> uint32_t {
        uint32_t lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
        return little_endian ? lo | hi << 8 : lo << 8 | hi;
    };
    size_t i = 0;
    while (i + 1 < b.size()) {
        uint32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < b.size()) {
            uint32_t low = unit(i);
            // When the next unit is no low surrogate it is not consumed: the lone high one becomes
            // U+FFFD and the next is read as a character of its own.
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) broken = true;
        append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    if (i < b.size()) {
        broken = true;
        append_utf8(out, 0xFFFD);  // half a unit at the end
    }
    if (damaged) *damaged = broken;
    return out;
}

}  // namespace

namespace {

// Windows-1252's 0x80 to 0x9F; the five bytes it leaves undefined stand for
// the C1 controls of the same value, so every byte reads and writes back.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Cannot fail, since every byte has a character: 0x80 becomes U+20AC, and 0xE9 stays U+00E9.
std::string cp1252_to_utf8(std::string_view b) {
    std::string out;
    out.reserve(b.size() + b.size() / 8);
    for (char ch : b) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) out.push_back(ch);
        else append_utf8(out, c < 0xA0 ? kCp1252High[c - 0x80] : c);
    }
    return out;
}

// The inverse of cp1252_to_utf8. U+0080 to U+009F go through the table too: U+0081 is found there,
// but U+0085 is not and has no byte.
std::optional<unsigned char> cp1252_byte(uint32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
    for (unsigned i = 0; i < 32; ++i)
        if (kCp1252High[i] == cp) return static_cast<unsigned char>(0x80 + i);
    return std::nullopt;
}

// A '\r' without a '\n' after it is not counted as a line end.
LineEnds line_ends_of(std::string_view t) {
    bool lf = false, crlf = false;
    for (size_t i = t.find('\n'); i != std::string_view::npos; i = t.find('\n', i + 1)) {
        if (i > 0 && t[i - 1] == '\r') crlf = true;
        else lf = true;
    }
    if (lf && crlf) return LineEnds::Mixed;
    return crlf ? LineEnds::Crlf : lf ? LineEnds::Lf : LineEnds::None;
}

// Needs a code point that is no surrogate. Above U+FFFF it writes a pair, high half first in
// either byte order.
void append_utf16(std::string& out, uint32_t cp, bool little_endian) {
    auto unit = [&](uint32_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out.push_back(little_endian ? lo : hi);
        out.push_back(little_endian ? hi : lo);
    };
    if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(0xD800 + (cp >> 10));
        unit(0xDC00 + (cp & 0x3FF));
    } else {
        unit(cp);
    }
}

}  // namespace

OutsideText decode_outside_text(std::string_view bytes, NotUtf8 not_utf8) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    OutsideText out;
    // Neither 0xFF nor 0xFE occurs in valid UTF-8, so these two marks can be tested before
    // anything else.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        const bool le = bytes[0] == '\xFF';
        out.form.encoding = le ? TextEncoding::Utf16Le : TextEncoding::Utf16Be;
        out.form.bom = true;
        out.text = utf16_to_utf8(bytes.substr(2), le, &out.form.damaged);
    } else {
        size_t start = 0;
        while (bytes.substr(start).starts_with(kBom)) start += kBom.size();
        // Several marks in a row count as one, and a save writes just one.
        out.form.bom = start > 0;
        std::string_view body = bytes.substr(start);
        // With NotUtf8::Bytes ill-formed text passes through untouched and is not marked as
        // damaged, so it can still be saved.
        if (is_valid_utf8(body) || not_utf8 == NotUtf8::Bytes) {
            out.text = std::string(body);
        } else if (out.form.bom || not_utf8 == NotUtf8::Replace) {
            // A BOM says UTF-8: its broken bytes are damage, not another code page.
            out.text = lossy_utf8_text(body);
            out.form.damaged = true;
        } else if (not_utf8 == NotUtf8::Windows1252ByLine) {
            out.form.encoding = TextEncoding::Windows1252;
            out.text.reserve(body.size());
            for (size_t at = 0; at < body.size();) {
                // A line includes its '\n', so joining the pieces loses nothing. Each is judged
                // alone: C3 A9 in a valid UTF-8 line stays as it is, while a lone E9 makes its
                // line go through the Windows-1252 table.
                size_t nl = body.find('\n', at);
                size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
                std::string_view line = body.substr(at, end - at);
                if (is_valid_utf8(line)) out.text += line;
                else out.text += cp1252_to_utf8(line);
                at = end;
            }
        } else {
            out.form.encoding = TextEncoding::Windows1252;
            out.text = cp1252_to_utf8(body);
        }
    }
    // UTF-16 text can still begin with U+FEFF after its two-byte mark was cut; it shows only now,
    // as EF BB BF.
    size_t start = 0;
    while (std::string_view(out.text).substr(start).starts_with(kBom)) start += kBom.size();
    out.text.erase(0, start);
    // Looked for in the decoded text, because a UTF-16 line end is two bytes per unit in the file.
    out.form.line_ends = line_ends_of(out.text);
    return out;
}

Result<std::string> encode_outside_text(std::string_view text, const TextForm& form) {
    // The U+FFFD put in for broken bytes cannot be turned back into them, so a damaged form is
    // refused before anything is encoded.
    if (form.damaged)
        return Error(fmt::format("The file holds bytes that are not valid {}; a save would change them",
                                 text_form_name(form)));
    // Declared out here because `text` is made to view it below and is read until the end of the
    // function.
    std::string lines;
    if (form.line_ends == LineEnds::Crlf) {
        lines.reserve(text.size() + text.size() / 16);
        for (size_t i = 0; i < text.size(); ++i) {
            // A '\n' that already follows a '\r' gets no second one: "a\nb\r\n" becomes
            // "a\r\nb\r\n". With Lf, Mixed or None the text is written as given.
            if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines.push_back('\r');
            lines.push_back(text[i]);
        }
        text = lines;
    }
    std::string out;
    out.reserve(text.size() * (form.encoding == TextEncoding::Utf16Le || form.encoding == TextEncoding::Utf16Be ? 2 : 1) + 3);
    switch (form.encoding) {
        case TextEncoding::Utf8:
            if (form.bom) out = "\xEF\xBB\xBF";
            out += text;
            return out;
        case TextEncoding::Utf16Le:
        case TextEncoding::Utf16Be: {
            const bool le = form.encoding == TextEncoding::Utf16Le;
            // The mark is written whatever form.bom says; decode_outside_text recognises UTF-16 by
            // it alone.
            out = le ? "\xFF\xFE" : "\xFE\xFF";
            for (size_t i = 0; i < text.size();) {
                Utf8Char c = decode_utf8_at(text, i);
                append_utf16(out, c.cp.value_or(0xFFFD), le);
                // A broken sequence is skipped as a whole and gives one U+FFFD: E2 82 41 becomes
                // U+FFFD and "A".
                i += c.cp ? c.len : c.broken_len;
            }
            return out;
        }
        case TextEncoding::Windows1252:
            for (size_t i = 0; i < text.size();) {
                Utf8Char c = decode_utf8_at(text, i);
                std::optional<unsigned char> b = c.cp ? cp1252_byte(*c.cp) : std::nullopt;
                // The first character without a byte fails the whole call, so no partly encoded
                // text is returned. An ill-formed sequence is named as U+FFFD.
                if (!b) {
                    std::string shown = c.cp ? std::string(text.substr(i, c.len)) : std::string("\xEF\xBF\xBD");
                    return Error(fmt::format("The file is in {}, which cannot hold \u201c{}\u201d (U+{:04X})",
                                             text_form_name(form), shown, c.cp.value_or(0xFFFD)));
                }
                out.push_back(static_cast<char>(*b));
                i += c.len;
            }
            return out;
    }
    return out;
}

// The names go into the error messages of encode_outside_text. Only UTF-8 is told apart by its
// BOM.
std::string text_form_name(const TextForm& form) {
    switch (form.encoding) {
        case TextEncoding::Utf8: return form.bom ? "UTF-8 with BOM" : "UTF-8";
        case TextEncoding::Utf16Le: return "UTF-16 LE";
        case TextEncoding::Utf16Be: return "UTF-16 BE";
        case TextEncoding::Windows1252: return "Windows-1252";
    }
    return "UTF-8";
}

}  // namespace vorda
