// The folder of the built programs, for the suites that run them.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace vorda::testing {

// $VORDA_BUILD_DIR when set and not empty, else the working folder.
inline std::filesystem::path build_dir() {
    const char* d = std::getenv("VORDA_BUILD_DIR");
    return d && *d ? std::filesystem::path(d) : std::filesystem::current_path();
}

}  // namespace vorda::testing
