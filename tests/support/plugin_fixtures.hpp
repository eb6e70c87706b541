// The plugin assemblies the build compiles from tests/fixtures/plugins with
// mcs; a test that reads them skips, saying why, where mcs is missing.
#pragma once

#include <filesystem>
#include <string>

#ifndef VORDA_PLUGIN_FIXTURES
#define VORDA_PLUGIN_FIXTURES ""
#endif

namespace vorda::testing {

inline std::filesystem::path plugin_fixture(const std::string& name) {
    return std::filesystem::path(VORDA_PLUGIN_FIXTURES) / name;
}

}  // namespace vorda::testing

#define VORDA_NEED_PLUGIN_FIXTURES()                                                                     \
    do {                                                                                                 \
        if (std::string(VORDA_PLUGIN_FIXTURES).empty())                                                  \
            GTEST_SKIP() << "mcs (Debian package mono-mcs) is not installed: no plugin assemblies to read"; \
    } while (0)
