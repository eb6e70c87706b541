/*
 * Reads mod version texts leniently and provides comparisons for sorting versions and mods.
 * parse_version tries a strict semantic version before plain numbers, and is_newer_version decides
 * on its results; the remaining functions are stateless predicates for sorting.
 */
#include "ts/version_order.hpp"

#include <charconv>

#include "lib/text.hpp"

namespace vorda {

namespace {

bool parse_u64_digits(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // A number above 18446744073709551615 sets an out-of-range error here, so the text is refused
    // rather than wrapped.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<SemVer> parse_version(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (auto v = parse_semver(t)) return v;
    auto pieces = split_to_slices(t, '.');
    if (pieces.empty() || pieces.size() > 3) return std::nullopt;
    uint64_t nums[3] = {0, 0, 0};
    for (size_t i = 0; i < pieces.size(); ++i)
        if (!parse_u64_digits(pieces[i], nums[i])) return std::nullopt;
    SemVer v;
    v.major = nums[0];
    v.minor = nums[1];
    v.patch = nums[2];
    return v;
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
    auto cur = parse_version(current);
    auto cand = parse_version(candidate);
    if (!cur || !cand) return false;
    // Only the candidate's pre-release part matters: 1.0.0 still counts as newer than an installed
    // 1.0.0-beta.
    if (!cand->pre.empty()) return false;
    return compare_semver(*cand, *cur) > 0;
}

bool version_sort_less(std::string_view a, std::string_view b) {
    return compare_versions_newest_first(a, b) < 0;
}

std::pair<std::string, std::string> mod_sort_key(const ModRef& m) {
    std::string key = m.key();
    // Keys differing only in case tie on the first part, and the unchanged key then gives them a
    // fixed order.
    return {to_lower_unicode(key), key};
}

bool mod_sort_key_less(const ModRef& a, const ModRef& b) { return mod_sort_key(a) < mod_sort_key(b); }

bool folded_key_less(const ModRef& a, const ModRef& b) {
    return to_lower_unicode(a.key()) < to_lower_unicode(b.key());
}

bool full_name_less(const ModRef& a, const ModRef& b) { return a.full_name() < b.full_name(); }

bool by_count_less(const std::pair<ModRef, uint64_t>& a, const std::pair<ModRef, uint64_t>& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first.full_name() < b.first.full_name();
}

}  // namespace vorda
