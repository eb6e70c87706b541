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
    if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return false;
    out.resize(static_cast<size_t>(n));
    e = U_ZERO_ERROR;
    call(out.data(), n, e);
    return U_SUCCESS(e);
}

}  // namespace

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

Utf8Char decode_utf8_at(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {c, 1, 1};
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return {std::nullopt, 1, 1};
    if (i + len > s.size()) return {std::nullopt, 1, 1};
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {std::nullopt, 1, k};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return {std::nullopt, 1, len};
    return {cp, len, len};
}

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

std::string truncate_chars(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        i += decode_utf8_at(s, i).len;
        ++count;
    }
    return std::string(s.substr(0, i));
}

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

std::string_view trim_unicode(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t n = space_len_at(s, start);
        if (!n) break;
        start += n;
    }
    return trim_end_unicode(s.substr(start));
}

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

void dedup_strings(std::vector<std::string>& v) { v.erase(std::unique(v.begin(), v.end()), v.end()); }

std::string to_lower_unicode(std::string_view s) {
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return ascii_lower(s);
    if (s.size() > static_cast<size_t>(INT32_MAX / 2)) return ascii_lower(s);
    // UTF-8 to UTF-16 (ill-formed bytes become U+FFFD), lower-cased with the
    // root locale's full mappings, back to UTF-8.
    std::u16string text, lower;
    std::string out;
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
    if (icu_convert(text, from_utf8) && icu_convert(lower, to_lower) && icu_convert(out, to_utf8)) return out;
    return ascii_lower(s);
}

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

std::string fold_plugin_name(std::string_view s) {
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string out;
    for (char c : ascii ? ascii_lower(s) : to_lower_unicode(s))
        if (c != ' ' && c != '\t' && c != '_' && c != '-') out.push_back(c);
    return out;
}

namespace {

std::string utf16_to_utf8(std::string_view b, bool little_endian) {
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
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
    if (i < b.size()) append_utf8(out, 0xFFFD);  // half a unit at the end
    return out;
}

}  // namespace

std::string decode_unicode_text(std::string_view bytes) {
    std::string text;
    if (bytes.starts_with("\xFF\xFE")) text = utf16_to_utf8(bytes.substr(2), true);
    else if (bytes.starts_with("\xFE\xFF")) text = utf16_to_utf8(bytes.substr(2), false);
    else text = lossy_utf8_text(bytes);
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    size_t start = 0;
    while (std::string_view(text).substr(start).starts_with(kBom)) start += kBom.size();
    text.erase(0, start);
    return text;
}

}  // namespace vorda
