// The modpack manifest check: a manifest it accepts writes out and reads
// back as the same manifest, and names only paths the path rule allows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "manifest/manifest.hpp"
#include "scope/scope.hpp"

using namespace vorda;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_private_home("manifest");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto m = check_manifest(in);
    if (!m.ok()) {
        FUZZ_CHECK(!m.error().full().empty());
        return 0;
    }
    for (const auto& f : m.value().files) FUZZ_CHECK(check_manifest_path(f.path).ok());

    std::string written = write_manifest(m.value());
    auto again = check_manifest(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == m.value());
    FUZZ_CHECK(write_manifest(again.value()) == written);
    return 0;
}
