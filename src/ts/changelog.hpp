// A package's changelog: the part of it that tells what changed between two
// versions, found by the version headings players' CHANGELOG.md files use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorda {

// The version a changelog line heads, when it is a version heading:
// "## 1.2.3", "## [1.2.3] - 2024-05-01", "v1.2.3", "# Version 1.2.3",
// "**1.2.3**", "1.2.3 (date)". None for any other line.
std::optional<std::string> changelog_heading_version(std::string_view line);

// The sections of the changelog whose version is newer than `installed` and
// not newer than `latest`, in the order the text has them; none when the
// text has no such section (no version headings, or none in the range).
std::optional<std::string> changelog_between(std::string_view markdown, std::string_view installed,
                                             std::string_view latest);

// What the details show of a version's changelog: with the installed
// version older, the sections since it (the whole text when none can be told
// apart); otherwise the whole text.
std::string changelog_for_update(std::string_view markdown, const std::optional<std::string>& installed,
                                 std::string_view version);

}  // namespace vorda
