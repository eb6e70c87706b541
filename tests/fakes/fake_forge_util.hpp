// Small helpers shared by the fake forge servers.
#pragma once

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vorda::fakes {

// Stateless text and byte conversions: ASCII-style lower-casing, percent-encoding, digests, Base64
// and form bodies. Strings serve as byte containers throughout, so zero bytes and bytes above 127
// pass through the codecs. The hex digest is built on the raw one, and form parsing on the
// percent-decoder. Malformed percent escapes are kept as literal text, while malformed Base64
// gives an empty optional.
inline std::string lower(std::string s) {
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns -1 for a non-hex character, which pct_decode tests before combining two digits.
inline int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; plus_is_space for query and form components.
inline std::string pct_decode(const std::string& s, bool plus_is_space = false) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape counts only with two hex digits after it, so "%4" at the end or "%zz" is
        // copied unchanged.
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// A slash becomes %2F and a space %20, so encode a path segment by segment if its separators must
// survive.
inline std::string pct_encode(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Returns raw bytes, which may include zeros; n carries the digest's length, so the string isn't
// cut short.
inline std::string digest_raw(const EVP_MD* md, const std::string& s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

inline std::string digest_hex(const EVP_MD* md, const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string raw = digest_raw(md, s), out;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string base64_std(const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        // Without the uint8_t casts, a negative char would sign-extend and overwrite the
        // neighbouring bits.
        uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    // One byte left gives two characters and two pads: "M" (77) yields indexes 19 and 16, so
    // "TQ==".
    if (i + 1 == s.size()) {
        uint32_t v = uint8_t(s[i]) << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == s.size()) {
        uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict standard Base64 (padding required, no white space).
inline std::optional<std::string> base64_decode_strict(const std::string& s) {
    if (s.size() % 4 != 0) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); i += 4) {
        int a = val(s[i]), b = val(s[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        bool last = i + 4 == s.size();
        // -2 marks padding and -1 a bad character; "=" before the last group goes through val and
        // is refused.
        int c = s[i + 2] == '=' && last ? -2 : val(s[i + 2]);
        int d = s[i + 3] == '=' && last ? -2 : val(s[i + 3]);
        // Also refuses a pad followed by data, as in "TQ=A".
        if (c == -1 || d == -1 || (c == -2 && d != -2)) return std::nullopt;
        uint32_t v = (a << 18) | (b << 12) | ((c < 0 ? 0 : c) << 6) | (d < 0 ? 0 : d);
        out.push_back(static_cast<char>(v >> 16));
        if (c >= 0) out.push_back(static_cast<char>((v >> 8) & 255));
        if (d >= 0) out.push_back(static_cast<char>(v & 255));
    }
    return out;
}

// application/x-www-form-urlencoded body.
inline std::map<std::string, std::string> parse_form(const std::string& body) {
    std::map<std::string, std::string> out;
    size_t p = 0;
    while (p < body.size()) {
        size_t amp = body.find('&', p);
        if (amp == std::string::npos) amp = body.size();
        std::string piece = body.substr(p, amp - p);
        size_t eq = piece.find('=');
        // Splitting comes before decoding, so %26 and %3D stay inside values. emplace keeps the
        // first value of a repeated key.
        if (!piece.empty()) {
            if (eq == std::string::npos) out.emplace(pct_decode(piece, true), "");
            else out.emplace(pct_decode(piece.substr(0, eq), true), pct_decode(piece.substr(eq + 1), true));
        }
        p = amp + 1;
    }
    return out;
}

}  // namespace vorda::fakes
