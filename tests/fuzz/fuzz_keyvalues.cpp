// The KeyValues reader of Steam's own files, and the two record readers over
// it (an app manifest, the library list).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.hpp"
#include "lib/fsutil.hpp"
#include "steam_locator/steam_locator.hpp"

using namespace vorda;
namespace fs = std::filesystem;

namespace {

fs::path steam_root;

void walk(const KvObject& obj) {
    for (const auto& n : obj) {
        (void)parse_steam_unsigned(n.key, UINT64_MAX);
        if (!n.is_text()) walk(n.object());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    steam_root = fs::path(fuzz_private_home("steam")) / "steam";
    fs::create_directories(steam_root / "steamapps");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto doc = parse_keyvalues(in);
    if (!doc.ok()) {
        // "<what> at line <n> column <m>", lines counted from 1.
        const std::string& e = doc.error().full();
        FUZZ_CHECK(e.find(" at line ") != std::string::npos && e.find(" at line 0 ") == std::string::npos);
        return 0;
    }
    walk(doc.value());
    (void)read_steam_app_record(doc.value());

    // The library list reads the same text from its file.
    if (!write_atomic(steam_root / "steamapps" / "libraryfolders.vdf", in, false).ok()) std::abort();
    (void)read_steam_library_paths(steam_root);
    return 0;
}
