/*
 * Turns the text of an install link into a ModRef, or into an error that names the first rule the
 * text breaks. The checks go from general to specific: length, scheme, characters, then the pieces
 * between the slashes one after another. No percent-decoding takes place, because a "%" is refused
 * outright, so the pieces are compared and passed on just as they were written.
 */
#include "ts/install_link.hpp"

#include <string>
#include <vector>

#include "lib/text.hpp"

namespace vorda {

namespace {

constexpr size_t kLinkLimit = 1024;
constexpr size_t kNameLimit = 128;

// Thunderstore's namespaces and package names: letters, digits and "_".
bool is_package_word(std::string_view s) {
    if (s.empty() || s.size() > kNameLimit) return false;
    for (unsigned char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Three numbers without signs or leading zeros, as Thunderstore's versions are.
bool is_version_number(std::string_view s) {
    int parts = 0;
    size_t i = 0;
    // The loop also runs with i equal to the size, so a trailing dot yields an empty last part:
    // "1.2.3." reaches i = 6 and is refused there instead of passing as three numbers.
    while (i <= s.size()) {
        size_t dot = s.find('.', i);
        std::string_view part = s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        if (part.empty() || part.size() > 9) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        if (part.size() > 1 && part[0] == '0') return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    return parts == 3;
}

Error link_error(std::string_view why) { return Error(std::string(why)); }

}  // namespace

bool looks_like_install_link(std::string_view text) {
    // The size test comes first because the colon is read at index 6, right behind the scheme.
    return text.size() > kInstallLinkScheme.size() && text[kInstallLinkScheme.size()] == ':' &&
           ascii_iequals(text.substr(0, kInstallLinkScheme.size()), kInstallLinkScheme);
}

Result<ModRef> parse_install_link(std::string_view link) {
    auto refused = [](std::string_view why) -> Result<ModRef> {
        return link_error(why).context("Not a Thunderstore install link");
    };
    if (link.size() > kLinkLimit) return refused("the link is too long");
    if (!looks_like_install_link(link)) return refused("it does not start with ror2mm://");
    std::string_view rest = link.substr(kInstallLinkScheme.size() + 1);
    if (rest.substr(0, 2) != "//") return refused("it does not start with ror2mm://");
    rest.remove_prefix(2);
    for (unsigned char c : rest)
        if (c <= 0x20 || c >= 0x7F || c == '%' || c == '?' || c == '#' || c == '@' || c == '\\')
            return refused("it holds characters a link of this kind never has");
    // Only one closing slash is dropped; a second one leaves an empty seventh piece, which the
    // count below refuses.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        size_t slash = rest.find('/', at);
        parts.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    // The split yields at least one piece even for empty text, so parts[0] exists; the next tests
    // check the size before they index.
    if (parts[0] != "v1") return refused("only links of version v1 are known");
    if (parts.size() < 2 || parts[1] != "install") return refused("only install links are known");
    if (parts.size() < 3 || !ascii_iequals(parts[2], "thunderstore.io"))
        return refused("only packages of thunderstore.io are known");
    if (parts.size() != 6) return refused("it does not name a namespace, a package and a version");
    if (!is_package_word(parts[3]) || !is_package_word(parts[4]))
        return refused("the namespace or the package name holds characters Thunderstore does not allow");
    if (!is_version_number(parts[5])) return refused("the version is not of the form 1.2.3");
    return new_mod_ref(parts[3], parts[4], parts[5]);
}

}  // namespace vorda
