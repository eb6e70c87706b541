// The winhttp DLL override in a Proton prefix's Wine registry file user.reg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace vorda {

inline constexpr std::string_view kWineDllOverridesHeader = "[Software\\\\Wine\\\\DllOverrides]";

// Makes sure user.reg carries "winhttp"="native,builtin" under the DLL
// overrides key. True when the file was rewritten (the previous content is
// kept beside it as "user.reg.vorda.bak"); false when it was already right,
// in which case nothing is written. The file keeps its permission bits and is
// replaced atomically.
Result<bool> set_wine_dll_override(const std::filesystem::path& user_reg);

// The registry text with the override in place; unchanged text when it was
// already there. now_seconds stamps a newly added section header.
std::string with_wine_dll_override(std::string_view text, int64_t now_seconds);

}  // namespace vorda
