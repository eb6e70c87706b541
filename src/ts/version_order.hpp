// How mod version texts are read, compared and ordered, and the sort orders
// of mod lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/modref.hpp"
#include "lib/semver.hpp"

namespace vorda {

// Lenient reading: trimmed, a strict semantic version, or one to three
// numeric pieces ("1.2" is 1.2.0, "01.02.3" is 1.2.3). None otherwise.
std::optional<SemVer> parse_version(std::string_view text);

// True when the candidate counts as newer than the current version. A
// pre-release candidate and an unreadable side are never newer.
bool is_newer_version(std::string_view current, std::string_view candidate);

// Newest-first order: strict semantic versions first (greatest first), then
// the unreadable texts in descending byte order.
bool version_sort_less(std::string_view a, std::string_view b);

// (key in Unicode lower case, key).
std::pair<std::string, std::string> mod_sort_key(const ModRef& m);
bool mod_sort_key_less(const ModRef& a, const ModRef& b);

// Key lower-cased (Unicode), compared by bytes; no tie-break, for stable sorts.
bool folded_key_less(const ModRef& a, const ModRef& b);
// "{}-{}-{}" compared by bytes.
bool full_name_less(const ModRef& a, const ModRef& b);
// Greater count first, then full name by bytes.
bool by_count_less(const std::pair<ModRef, uint64_t>& a, const std::pair<ModRef, uint64_t>& b);

}  // namespace vorda
