// Semantic versions (Semantic Versioning 2.0.0 text form) and their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorda {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata identifiers
};

// The whole text must be a semantic version (no trimming, no "v").
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, 0 or positive: major, minor, patch, then pre-release (a version
// with one comes first), then build metadata.
int compare_semver(const SemVer& a, const SemVer& b);

// Newest-first order of version texts: negative when a comes before b.
// Semantic versions first (greatest first), then other texts in descending
// byte order.
int compare_versions_newest_first(std::string_view a, std::string_view b);

}  // namespace vorda
