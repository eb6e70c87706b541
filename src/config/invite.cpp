// Invite codes: "brevik1:" + URL-safe Base64 (no padding) of a RemoteConfig.
#include <array>

#include "config/config.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(b[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

// Strict decoder: only the URL-safe alphabet, no "=", canonical trailing bits.
Result<std::string> base64url_decode(std::string_view in) {
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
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
    if (in.size() % 4 == 1) return format_error("Invalid input length.");
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return format_error("Invalid last symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(in.back())),
                            in.size() - 1);
    return out;
}

std::string without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An http(s) address with something after the scheme that can be a host:
// "http://" alone, "http:///x" or "http:// " names no server to talk to.
bool names_a_host(std::string_view server) {
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
        if (!starts_with(server, scheme)) continue;
        std::string_view rest = trim_unicode(server.substr(scheme.size()));
        return !rest.empty() && rest.front() != '/';
    }
    return false;
}

}  // namespace

std::string remote_config_compact_json(const RemoteConfig& r) { return write_json(remote_config_json(r), false, false); }

std::string make_invite_code(const RemoteConfig& remote, std::string_view read_token) {
    RemoteConfig r = remote;
    r.read_token = std::string(trim_unicode(read_token));
    r.server = without_trailing_slashes(trim_unicode(r.server));
    return std::string(kInvitePrefix) + base64url_encode(remote_config_compact_json(r));
}

Result<RemoteConfig> parse_invite_code(std::string_view text) {
    std::string code = strip_whitespace(text);
    std::string_view prefix = kInvitePrefix;
    if (code.size() < prefix.size() || !starts_with(code, prefix))
        return error_from_args_config("Not a VORDA invite code (it has to start with \"{}\")", prefix);
    auto bytes = base64url_decode(std::string_view(code).substr(prefix.size()));
    if (!bytes.ok())
        return std::move(bytes).error().context("The invite code is corrupt – did you copy the whole thing?");
    auto remote = read_remote_config_json(bytes.value());
    if (!remote.ok()) return std::move(remote).error().context("The invite code is corrupt");
    RemoteConfig r = std::move(remote).value();
    // The payload is untrusted text: only an http(s) address names a server,
    // and every part goes into addresses percent-encoded by the forge client.
    r.server = without_trailing_slashes(r.server);
    if (!names_a_host(r.server) || r.owner.empty() || r.repo.empty())
        return error_from_args_config("The invite code is incomplete");
    return r;
}

RemoteConfig new_remote_config(std::string_view server, std::string_view owner, std::string_view repo) {
    RemoteConfig r;
    r.server = without_trailing_slashes(trim_unicode(server));
    r.owner = std::string(trim_unicode(owner));
    r.repo = std::string(trim_unicode(repo));
    return r;
}

std::string remote_label(const RemoteConfig& r) {
    return fmt::format("{}/{}/{}", without_trailing_slashes(r.server), r.owner, r.repo);
}

}  // namespace vorda
