// The embedded program icon.
#pragma once

#include <string_view>

namespace vorda {

// The PNG file's bytes.
std::string_view embedded_icon_png();

}  // namespace vorda
