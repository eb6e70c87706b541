/*
 * Turns bytes into Base64 text and back, three bytes to four symbols of six bits each. The encoder
 * packs each group into one 24-bit value, while both decoders push six bits at a time into an
 * accumulator and emit a byte whenever eight are ready. The decoders take only the canonical
 * spelling, so two different texts never decode to the same bytes through the same decoder.
 */
#include "lib/base64.hpp"

#include <array>
#include <cstdint>

namespace vorda {

namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64_encode(std::string_view s, bool url_safe, bool pad) {
    const char* t = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((s.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the upper
    // bits of v.
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
    // Adding to i instead of subtracting from size() avoids unsigned wrap-around on inputs shorter
    // than two bytes.
    for (; i + 2 < s.size(); i += 3) {
        // "Man" gives 0x4D616E, split into 19, 22, 5 and 46: "TWFu".
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == s.size()) {
        // One byte left fills two symbols, the last four bits being zero: "M" becomes "TQ==".
        uint32_t v = byte(i) << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (i + 2 == s.size()) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

Result<std::string> base64_decode_strict(std::string_view s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // A third trailing "=" stays in body, where the symbol loop reports it as invalid padding.
    size_t pad = 0;
    while (pad < s.size() && pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
    std::string_view body = s.substr(0, s.size() - pad);
    for (size_t i = 0; i < body.size(); ++i)
        if (val(body[i]) < 0) {
            if (body[i] == '=') return format_error("Invalid padding");
            return format_error("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(body[i])), i);
        }
    if (s.size() % 4 != 0) return format_error("Invalid input length");
    if (pad > 0 && body.size() % 4 + pad != 4) return format_error("Invalid padding");
    std::string out;
    out.reserve(body.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        // Old bits may fall off the top of acc; at most six pending bits are still needed.
        acc = (acc << 6) | static_cast<uint32_t>(val(body[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero: "TQ==" passes, but "TR==" leaves 0001 and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return format_error("Invalid last symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(body.back())),
                            body.size() - 1);
    return out;
}

Result<std::string> base64url_decode_strict(std::string_view in) {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kUrlAlphabet[i])] = i;
        return t;
    }();
    std::string out;
    out.reserve(in.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        int v = table[c];
        if (v < 0) return format_error("Invalid symbol {}, offset {}.", static_cast<int>(c), i);
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // A single symbol beyond whole groups carries six bits, too few for a byte.
    if (in.size() % 4 == 1) return format_error("Invalid input length.");
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return format_error("Invalid last symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(in.back())),
                            in.size() - 1);
    return out;
}

}  // namespace vorda
