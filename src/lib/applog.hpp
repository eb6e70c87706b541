// The application log vorda.log in the cache folder, shared by the programs.
#pragma once

#include <string_view>

namespace vorda {

inline constexpr const char* kLibraryNameVersion = "vorda 1.2.0";
inline constexpr const char* kVersion = "1.2.0";

void start_log();
// Appends one line; never fails; does nothing before start_log().
void log_line(std::string_view message);

}  // namespace vorda
