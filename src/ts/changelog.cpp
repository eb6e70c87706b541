/*
 * Cuts a Markdown changelog down to the sections between an installed and a target version. The
 * outermost call picks between that cut and the whole text, and the cut walks the text line by
 * line and asks the heading recogniser whether a line starts a version's section. The recogniser
 * works on a shrinking view: small helpers each eat a prefix, so their order decides what is
 * accepted. No state outlives a call, and results are copied into strings of their own.
 */
#include "ts/changelog.hpp"

#include <vector>

#include "lib/text.hpp"
#include "ts/version_order.hpp"

namespace vorda {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Strips emphasis and link brackets around the heading's text.
void skip_decoration(std::string_view& s) {
    while (!s.empty() && (s.front() == '*' || s.front() == '_' || s.front() == '[' || s.front() == '`' ||
                          s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
}

bool take_word(std::string_view& s, std::string_view word) {
    if (s.size() < word.size() || !ascii_iequals(s.substr(0, word.size()), word)) return false;
    s.remove_prefix(word.size());
    return true;
}

// "1.2.3" and what a semantic version may carry ("-beta.1", "+build").
std::string_view take_version(std::string_view& s) {
    size_t i = 0;
    size_t dots = 0;
    // A dot counts only between two digits, so "1.2." yields "1.2" and leaves the last dot in the
    // view.
    while (i < s.size() && (is_digit(s[i]) || (s[i] == '.' && i > 0 && is_digit(s[i - 1]) && i + 1 < s.size() &&
                                                is_digit(s[i + 1])))) {
        dots += s[i] == '.' ? 1 : 0;
        ++i;
    }
    // A number without a dot, such as a year or a list count, is no version; the view is then left
    // untouched.
    if (i == 0 || dots == 0) return {};
    // A pre-release or build part only when it is glued to the number by
    // letters ("1.2.3-beta"), not a " - date" that follows it.
    if (i < s.size() && (s[i] == '-' || s[i] == '+') && i + 1 < s.size() && is_alnum(s[i + 1]) && !is_digit(s[i + 1])) {
        ++i;
        while (i < s.size() && (is_alnum(s[i]) || s[i] == '.' || s[i] == '-' || s[i] == '+')) ++i;
    }
    std::string_view v = s.substr(0, i);
    s.remove_prefix(i);
    return v;
}

}  // namespace

std::optional<std::string> changelog_heading_version(std::string_view line_in) {
    std::string_view s = trim_unicode(line_in);
    bool atx = false;
    if (!s.empty() && s.front() == '#') {
        size_t level = 0;
        while (level < s.size() && s[level] == '#') ++level;
        // Seven or more marks, or text glued to them as in "#1.2.3", make the line no heading at
        // all.
        if (level > 6 || (level < s.size() && s[level] != ' ' && s[level] != '\t')) return std::nullopt;
        s.remove_prefix(level);
        atx = true;
    }
    skip_decoration(s);
    bool named = false;
    if (take_word(s, "version")) {
        named = true;
        skip_blanks(s);
    } else if (take_word(s, "ver.")) {
        named = true;
        skip_blanks(s);
    }
    // The digit is required so that a word like "value" keeps its first letter. This also runs
    // after "version", so "Version v1.2.3" works.
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V') && s.size() > 1 && is_digit(s[1])) {
        s.remove_prefix(1);
        named = true;
    }
    std::string_view version = take_version(s);
    if (version.empty()) return std::nullopt;
    // After the number: the end, a closing mark, or a separator before a date
    // or a title. Prose that starts with a number ("1.5 times faster") is
    // not a heading unless it is one by its own mark.
    std::string_view rest = s;
    while (!rest.empty() && (rest.front() == ']' || rest.front() == '*' || rest.front() == '_' || rest.front() == '`'))
        rest.remove_prefix(1);
    skip_blanks(rest);
    if (rest.empty()) return std::string(version);
    // Looks at the text before closing marks were skipped: "1.5x faster" is refused here even
    // under a "#" mark.
    if (!s.empty() && is_alnum(s.front())) return std::nullopt;
    if (atx || named) return std::string(version);
    char c = rest.front();
    // The en and em dash take several bytes in UTF-8, so they are matched as prefixes rather than
    // against the single char.
    if (c == '-' || c == ':' || c == '(' || c == '[' || c == '|' || rest.rfind("\u2013", 0) == 0 ||
        rest.rfind("\u2014", 0) == 0)
        return std::string(version);
    return std::nullopt;
}

std::optional<std::string> changelog_between(std::string_view markdown, std::string_view installed,
                                             std::string_view latest) {
    auto from = parse_version(installed);
    auto to = parse_version(latest);
    if (!from || !to) return std::nullopt;
    std::string out;
    bool taking = false;
    bool in_fence = false;
    size_t pos = 0;
    while (pos <= markdown.size()) {
        size_t end = markdown.find('\n', pos);
        if (end == std::string_view::npos) end = markdown.size();
        std::string_view line = markdown.substr(pos, end - pos);
        std::string_view bare = trim_unicode(line);
        // Fence lines flip the state, so a "# 1.0.0" inside a code block cannot start or end a
        // section; fenced lines are still copied while taking.
        if (bare.rfind("```", 0) == 0 || bare.rfind("~~~", 0) == 0) in_fence = !in_fence;
        if (!in_fence) {
            if (auto v = changelog_heading_version(line)) {
                auto ver = parse_version(*v);
                // From 1.2.0 to 1.4.0, heading 1.5.0 turns copying off, 1.4.0 and 1.3.0 turn it
                // on, 1.2.0 off again. Subheadings without a version leave it as it is.
                taking = ver && compare_semver(*ver, *from) > 0 && compare_semver(*ver, *to) <= 0;
            }
        }
        if (taking) {
            out.append(line);
            out += '\n';
        }
        if (end == markdown.size()) break;
        pos = end + 1;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

std::string changelog_for_update(std::string_view markdown, const std::optional<std::string>& installed,
                                 std::string_view version) {
    // Without a usable range the inner call gives none and control falls through to the full text.
    if (installed && is_newer_version(*installed, version))
        if (auto part = changelog_between(markdown, *installed, version)) return std::move(*part);
    return std::string(markdown);
}

}  // namespace vorda
