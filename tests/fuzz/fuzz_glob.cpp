// The glob compiler and matcher, and the manifest path rule. Input: pattern
// lines, an empty line, then one profile-relative path per line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "scope/scope.hpp"

using namespace vorda;

namespace {

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) nl = s.size();
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// The properties a refused path is refused for: it could leave the profile
// folder or name something else on another system.
void check_path_rule(std::string_view path) {
    if (!check_manifest_path(path).ok()) return;
    FUZZ_CHECK(!path.empty() && path.front() != '/');
    FUZZ_CHECK(path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos);
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(start, slash - start);
        FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        FUZZ_CHECK(part.back() != ' ' && part.back() != '.');
        start = slash + 1;
    }
    FUZZ_CHECK(path.rfind("BepInEx/", 0) == 0 || path == "winhttp.dll" || path == "doorstop_config.ini" ||
               path == ".doorstop_version");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_private_home("glob");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines = split_lines(in);
    std::vector<std::string> patterns;
    size_t i = 0;
    for (; i < lines.size() && !lines[i].empty(); ++i) patterns.emplace_back(lines[i]);
    std::vector<std::string_view> paths(lines.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, lines.size())),
                                        lines.end());
    for (std::string_view p : paths) check_path_rule(p);

    // Each pattern on its own, compiled as the sets compile it after preparing it.
    std::vector<bool> any_single(paths.size(), false);
    bool all_compile = true;
    for (const auto& text : patterns) {
        auto one = pattern_list_glob_set({text});
        if (!one.ok()) {
            all_compile = false;
            FUZZ_CHECK(one.error().full().rfind("Invalid pattern ", 0) == 0);
            continue;
        }
        // The set's answer (fixed parts checked first) is the automaton's.
        std::optional<GlobPattern> pattern;
        if (std::optional<std::string> prepared = prepared_pattern(text)) {
            auto compiled = GlobPattern::compile(*prepared);
            FUZZ_CHECK(compiled.ok());
            pattern = std::move(compiled).value();
        }
        for (size_t k = 0; k < paths.size(); ++k) {
            bool hit = one.value().is_match(paths[k]);
            if (pattern) FUZZ_CHECK(hit == pattern->matches(paths[k]));
            if (hit) any_single[k] = true;
        }
    }

    auto set = pattern_list_glob_set(patterns);
    FUZZ_CHECK(set.ok() == all_compile);
    auto managed = managed_area_glob_set(patterns);
    FUZZ_CHECK(managed.ok() == all_compile);
    if (!set.ok()) return 0;

    auto excludes = managed_area_glob_set({});
    FUZZ_CHECK(excludes.ok());
    for (size_t k = 0; k < paths.size(); ++k) {
        std::string_view p = paths[k];
        bool in_list = set.value().is_match(p);
        // A set matches when one of its patterns does.
        FUZZ_CHECK(in_list == any_single[k]);
        bool in_excludes = excludes.value().is_match(p);
        // The managed-area set is the fixed exclusions followed by the list.
        FUZZ_CHECK(managed.value().is_match(p) == (in_list || in_excludes));
    }
    return 0;
}
