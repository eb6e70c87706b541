// Invite codes: "brevik1:" + URL-safe Base64 (no padding) of a RemoteConfig.
#include <array>

#include "config/config.hpp"
#include "lib/base64.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

std::string without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// An http(s) address whose authority holds a host: "http://" alone,
// "http:///x", "http:// ", "http://:80", "http://@" or "http://?x" name no
// server to talk to.
bool names_a_host(std::string_view server) {
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
        if (!starts_with(server, scheme)) continue;
        std::string_view authority = server.substr(scheme.size());
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        // "[v6]:port" or "host:port"; the port is not the host.
        std::string_view host = authority;
        if (!host.empty() && host.front() == '[') host = host.substr(1, host.find(']') - 1);
        else host = host.substr(0, host.rfind(':'));
        return !trim_unicode(host).empty();
    }
    return false;
}

std::string remote_config_compact_json(const RemoteConfig& r) { return write_json(remote_config_json(r), false, false); }

std::string make_invite_code(const RemoteConfig& remote, std::string_view read_token) {
    RemoteConfig r = remote;
    r.read_token = std::string(trim_unicode(read_token));
    r.server = without_trailing_slashes(trim_unicode(r.server));
    return std::string(kInvitePrefix) + base64_encode(remote_config_compact_json(r), true, false);
}

Result<RemoteConfig> parse_invite_code(std::string_view text) {
    std::string code = strip_whitespace(text);
    std::string_view prefix = kInvitePrefix;
    if (code.size() < prefix.size() || !starts_with(code, prefix))
        return error_from_args_config("Not a VORDA invite code (it has to start with \"{}\")", prefix);
    auto bytes = base64url_decode_strict(std::string_view(code).substr(prefix.size()));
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
