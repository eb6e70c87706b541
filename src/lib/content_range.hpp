// The Content-Range of a 206 answer, as a download that continues a partial
// file reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorda {

struct ContentRange {
    uint64_t first = 0;  // offset of the answer's first byte
    uint64_t total = 0;  // the whole file's length
};

// "bytes {first}-{last}/{total}" for a range that runs to the file's end;
// none for "*", a range that stops short, or anything malformed.
inline std::optional<ContentRange> parse_content_range(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    const size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto number = [](std::string_view t) -> std::optional<uint64_t> {
        if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        return std::stoull(std::string(t));
    };
    auto first = number(v.substr(0, dash)), last = number(v.substr(dash + 1, slash - dash - 1)),
         total = number(v.substr(slash + 1));
    if (!first || !last || !total || *last < *first || *last + 1 != *total) return std::nullopt;
    return ContentRange{*first, *total};
}

}  // namespace vorda
