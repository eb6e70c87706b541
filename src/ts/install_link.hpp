// Thunderstore's "Install with Mod Manager" links:
// ror2mm://v1/install/thunderstore.io/{namespace}/{name}/{version}/
// The link comes from a web page through the desktop, so it is read
// strictly: anything but that one form is refused, with the reason.
#pragma once

#include <string_view>

#include "config/modref.hpp"
#include "lib/error.hpp"

namespace vorda {

inline constexpr std::string_view kInstallLinkScheme = "ror2mm";

// Whether the text starts with the links' scheme ("ror2mm:", any case): a
// text that does is read as a link, and refused when it is not a good one.
bool looks_like_install_link(std::string_view text);

// The package version the link names; an error saying what is wrong with it
// otherwise (the scheme, the version of the form, the action, the host, a
// name outside Thunderstore's characters, a version that is not x.y.z).
Result<ModRef> parse_install_link(std::string_view link);

}  // namespace vorda
