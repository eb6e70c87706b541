// Paths as the user gave them, compared as they are on disk: the absolute
// form, the canonical form, sameness and containment.
#pragma once

#include <filesystem>
#include <string>

namespace vorda {

// Absolute, "." and ".." removed by text; no symbolic link resolved.
std::filesystem::path make_absolute_path(const std::filesystem::path& p);
// Canonical form when it resolves, else make_absolute_path; as text.
std::string canonical_or_absolute_path(const std::filesystem::path& p);
bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `inner` equals `outer` or lies below it, by path components.
bool path_is_within(const std::string& inner, const std::string& outer);

}  // namespace vorda
