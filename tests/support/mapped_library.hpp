// Whether this process has a shared library loaded: for the tests of the
// libraries the desktop program loads on first use.
#pragma once

#include <link.h>

#include <string_view>

namespace vorda::test {

// True when a loaded object's file name contains `name` ("libcurl.so").
inline bool library_mapped(const char* name) {
    struct Ask {
        std::string_view name;
        bool found = false;
    } ask{name};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            auto* a = static_cast<Ask*>(out);
            if (info->dlpi_name && std::string_view(info->dlpi_name).find(a->name) != std::string_view::npos)
                a->found = true;
            return 0;
        },
        &ask);
    return ask.found;
}

}  // namespace vorda::test
