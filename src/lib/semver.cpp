/*
 * Parses semantic versions and orders them. parse_semver cuts the text into core, pre-release and
 * build parts and gives nothing if one of them is malformed. compare_semver ranks two parsed
 * versions part by part, with the build metadata as the last tie-break, and
 * compare_versions_newest_first turns that order round and also places texts that do not parse.
 */
#include "lib/semver.hpp"

#include <algorithm>

namespace vorda {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "0" but not "01" or an empty text, and writes out only on success.
bool parse_number(std::string_view s, uint64_t& out) {
    if (!is_digits(s)) return false;
    if (s.size() > 1 && s[0] == '0') return false;
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps: 18446744073709551615 still fits, and the
        // same number ending in 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool parse_identifiers(std::string_view s, bool pre, std::vector<std::string>& out) {
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches an empty list, two dots in a row and a dot at the end.
        if (id.empty()) return false;
        for (char c : id) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
            if (!ok) return false;
        }
        if (pre && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

int compare_identifier(const std::string& a, const std::string& b) {
    bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) {
        // Numeric identifiers compare by value (leading zeros only in build metadata).
        std::string_view x = a, y = b;
        while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
        while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
        // Without leading zeros the longer number is the larger, so 10 beats 9 and numbers of any
        // length compare without overflow.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        int c = x.compare(y);
        if (c != 0) return c < 0 ? -1 : 1;
        // Equal values written differently still get an order, 7 before 007, so 0 means identical
        // text.
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    }
    if (an != bn) return an ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// When the shared items are equal the shorter list comes first: alpha before alpha.1.
int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int c = compare_identifier(a[i], b[i]);
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The plus is looked for first because build metadata may contain dashes: 1.0.0+a-b has no
    // pre-release part.
    size_t plus = text.find('+');
    std::string_view core_pre = text.substr(0, plus);
    if (plus != std::string_view::npos && !parse_identifiers(text.substr(plus + 1), false, v.build)) return std::nullopt;
    size_t dash = core_pre.find('-');
    std::string_view core = core_pre.substr(0, dash);
    if (dash != std::string_view::npos && !parse_identifiers(core_pre.substr(dash + 1), true, v.pre)) return std::nullopt;
    size_t d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    size_t d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(core.substr(0, d1), v.major)) return std::nullopt;
    if (!parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor)) return std::nullopt;
    if (!parse_number(core.substr(d2 + 1), v.patch)) return std::nullopt;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above its own pre-releases: 1.0.0 is newer than 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    int c = compare_lists(a.pre, b.pre);
    if (c != 0) return c;
    return compare_lists(a.build, b.build);
}

int compare_versions_newest_first(std::string_view a, std::string_view b) {
    auto va = parse_semver(a), vb = parse_semver(b);
    if (va && vb) return -compare_semver(*va, *vb);
    // Texts that parse come before those that do not, and the latter are sorted in descending text
    // order.
    if (va) return -1;
    if (vb) return 1;
    int c = a.compare(b);
    return c < 0 ? 1 : (c > 0 ? -1 : 0);
}

}  // namespace vorda
