// Paths as the user gave them, compared as they are on disk: the absolute
// form, the resolved and canonical forms, sameness and containment.
//
// Comparisons go by path components, so doubled and trailing separators do
// not count ("/a//b/" is "/a/b"); each component is compared byte by byte.
// Nothing here resolves a symbolic link unless its name says so (real_path,
// canonical_*, real_path_is_within).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorda {

// Absolute, "." and ".." removed by text; no symbolic link resolved.
std::filesystem::path make_absolute_path(const std::filesystem::path& p);
// realpath(3): absolute with every link resolved; nothing when the path does
// not resolve or holds a NUL byte.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& p);
// Canonical form when it resolves, else make_absolute_path; as text.
std::string canonical_or_absolute_path(const std::filesystem::path& p);
bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The non-empty components of a path, as text.
std::vector<std::string> path_components(const std::filesystem::path& p);
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
// Component by component, each compared byte by byte.
bool path_component_less(const std::filesystem::path& a, const std::filesystem::path& b);
// Same bytes, or the same components once "." parts after the first are
// dropped too ("a/./b" is "a/b", "./a" is not "a").
bool same_path_spelling(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `inner` equals `outer` or lies below it, by path components.
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// True when `inner` lies below `outer` and is not `outer` itself.
bool path_is_below(const std::filesystem::path& inner, const std::filesystem::path& outer);
// The components of `inner` after those of `outer`, joined by "/" ("" when
// the two are equal); nothing when `inner` is not within `outer`.
std::optional<std::string> path_relative_within(const std::filesystem::path& inner,
                                                const std::filesystem::path& outer);
// path_is_within of the two real_paths; false when either does not resolve.
bool real_path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace vorda
