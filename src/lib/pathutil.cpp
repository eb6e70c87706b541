/*
 * Turns paths into comparable forms and tells whether two are the same or one contains the other.
 * The containment tests split both paths with path_components and compare the lists, so they rest
 * on what that function counts as a component. Resolving links needs the path to exist;
 * canonical_or_absolute_path falls back to text alone when it does not.
 */
#include "lib/pathutil.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "lib/error.hpp"

namespace vorda {

namespace fs = std::filesystem;

fs::path make_absolute_path(const fs::path& p) {
    if (p.empty()) return p;
    fs::path base = p;
    if (p.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        // Without a working folder the relative path goes back unchanged, so callers cannot count
        // on an absolute result.
        if (ec) return p;
        base = cwd / p;
    }
    fs::path out;
    for (const auto& part : base) {
        if (part == ".") continue;
        if (part == "..") {
            // At the root ".." has nothing to remove: "/a/../../b" goes "/a", "/", "/", then "/b".
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        if (part.empty()) continue;  // the trailing "" of a path ending in "/"
        out /= part;
    }
    return out;
}

std::optional<fs::path> real_path(const fs::path& p) {
    // c_str() ends at the first NUL, so realpath would resolve a shorter path than the one given.
    if (p.native().find('\0') != std::string::npos) return std::nullopt;
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return std::nullopt;
    fs::path out(r);
    std::free(r);
    return out;
}

std::string canonical_or_absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec || c.empty()) c = make_absolute_path(p);
    return path_display(c);
}

std::vector<std::string> path_components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        std::string s = part.string();
        // The root "/" is a component of its own, so "/a" and "a" differ; "." and ".." stay in.
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

bool same_path_components(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

// "a/c" sorts before "a-b" here, since "a" is less than "a-b"; as plain text "-" would come before
// "/".
bool path_component_less(const fs::path& a, const fs::path& b) { return path_components(a) < path_components(b); }

bool same_path_spelling(const fs::path& a, const fs::path& b) {
    if (a.native() == b.native()) return true;
    auto spelled = [](const fs::path& p) {
        std::vector<std::string> out = path_components(p);
        if (!out.empty()) out.erase(std::remove(out.begin() + 1, out.end(), "."), out.end());
        return out;
    };
    return spelled(a) == spelled(b);
}

bool is_same_path(const fs::path& a, const fs::path& b) {
    std::string ca = canonical_or_absolute_path(a);
    std::string cb = canonical_or_absolute_path(b);
    return ca == cb || same_path_components(ca, cb);
}

std::optional<std::string> path_relative_within(const fs::path& inner, const fs::path& outer) {
    auto ci = path_components(inner);
    auto co = path_components(outer);
    // The size test comes first because std::equal would read past the end of a shorter ci. Whole
    // components must match, so "/a/bc" is not within "/a/b".
    if (co.size() > ci.size() || !std::equal(co.begin(), co.end(), ci.begin())) return std::nullopt;
    std::string rel;
    for (size_t i = co.size(); i < ci.size(); ++i) {
        if (!rel.empty()) rel.push_back('/');
        rel += ci[i];
    }
    return rel;
}

bool path_is_within(const fs::path& inner, const fs::path& outer) {
    return path_relative_within(inner, outer).has_value();
}

bool path_is_below(const fs::path& inner, const fs::path& outer) {
    auto rel = path_relative_within(inner, outer);
    return rel && !rel->empty();
}

bool real_path_is_within(const fs::path& inner, const fs::path& outer) {
    auto i = real_path(inner), o = real_path(outer);
    return i && o && path_is_within(*i, *o);
}

}  // namespace vorda
