// Invite codes: parsing pasted text, and making a code from a remote and
// parsing it back. Input: a code, or (after a first byte of 0x01) the fields
// of a remote separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "fuzz/fuzz_check.hpp"
#include "lib/text.hpp"

using namespace vorda;

namespace {

std::vector<std::string> fields(std::string_view s, size_t n) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < n) {
        size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) break;
        out.emplace_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    out.emplace_back(s.substr(std::min(start, s.size())));
    out.resize(n);
    return out;
}

// A parsed code names a repository on a server with a host, and makes the
// same code again.
void check_parsed(const RemoteConfig& r) {
    FUZZ_CHECK(names_a_host(r.server));
    FUZZ_CHECK(r.server.back() != '/');
    FUZZ_CHECK(!r.owner.empty() && !r.repo.empty());
    auto again = parse_invite_code(make_invite_code(r, r.read_token));
    FUZZ_CHECK(again.ok());
    RemoteConfig expected = r;
    expected.read_token = std::string(trim_unicode(r.read_token));
    expected.server = std::string(trim_unicode(r.server));
    while (!expected.server.empty() && expected.server.back() == '/') expected.server.pop_back();
    FUZZ_CHECK(again.value() == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_private_home("invite");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (!in.empty() && in.front() == '\x01') {
        auto f = fields(in.substr(1), 7);
        RemoteConfig r = new_remote_config(f[0], f[1], f[2]);
        if (!f[3].empty()) r.package = f[3];
        if (!f[4].empty()) r.branch = f[4];
        if (!f[5].empty()) r.client_id = f[5];
        // Texts of a configuration are UTF-8, each on its own.
        for (const auto& text : f)
            if (!is_valid_utf8(text)) return 0;
        auto parsed = parse_invite_code(make_invite_code(r, f[6]));
        if (parsed.ok()) check_parsed(parsed.value());
        else FUZZ_CHECK(!names_a_host(r.server) || r.owner.empty() || r.repo.empty());
        return 0;
    }
    auto parsed = parse_invite_code(in);
    if (parsed.ok()) check_parsed(parsed.value());
    else FUZZ_CHECK(!parsed.error().full().empty());
    return 0;
}
