#include "lib/pathutil.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "lib/error.hpp"

namespace vorda {

namespace fs = std::filesystem;

fs::path make_absolute_path(const fs::path& p) {
    if (p.empty()) return p;
    fs::path base = p;
    if (p.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return p;
        base = cwd / p;
    }
    fs::path out;
    for (const auto& part : base) {
        if (part == ".") continue;
        if (part == "..") {
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        if (part.empty()) continue;  // the trailing "" of a path ending in "/"
        out /= part;
    }
    return out;
}

std::string canonical_or_absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec || c.empty()) c = make_absolute_path(p);
    return path_display(c);
}

namespace {

std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& part : fs::path(text)) {
        std::string s = part.string();
        if (s.empty()) continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

bool is_same_path(const fs::path& a, const fs::path& b) {
    std::string ca = canonical_or_absolute_path(a);
    std::string cb = canonical_or_absolute_path(b);
    return ca == cb || components(ca) == components(cb);
}

bool path_is_within(const std::string& inner, const std::string& outer) {
    auto ci = components(inner);
    auto co = components(outer);
    if (co.size() > ci.size()) return false;
    return std::equal(co.begin(), co.end(), ci.begin());
}

}  // namespace vorda
