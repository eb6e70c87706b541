// Sort orders and text helpers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorda {

std::string truncate_chars(std::string_view s, size_t n);
std::string strip_whitespace(std::string_view s);
// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_end_unicode(std::string_view s);
std::vector<std::string_view> split_to_slices(std::string_view s, char sep);
// The words between runs of Unicode white space (no empty words).
std::vector<std::string_view> split_unicode_words(std::string_view s);
void dedup_strings(std::vector<std::string>& v);
// Full Unicode lower-casing.
std::string to_lower_unicode(std::string_view s);
std::string ascii_lower(std::string_view s);
bool is_valid_utf8(std::string_view s);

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
