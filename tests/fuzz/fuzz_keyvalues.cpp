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

// A positive decimal number without leading zeros.
bool positive_number(std::string_view s) {
    if (s.empty() || s.size() > 12 || s[0] == '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ends_with_position(std::string_view e) {
    const auto at = e.rfind(" at line ");
    if (at == std::string_view::npos) return false;
    std::string_view tail = e.substr(at + 9);
    const auto col = tail.find(" column ");
    if (col == std::string_view::npos) return false;
    return positive_number(tail.substr(0, col)) && positive_number(tail.substr(col + 8));
}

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
        // "<what> at line <n> column <m>", both counted from 1. <what> may
        // quote a key from the input, so only the message's tail is read.
        FUZZ_CHECK(ends_with_position(doc.error().full()));
        return 0;
    }
    walk(doc.value());
    (void)read_steam_app_record(doc.value());

    // The library list reads the same text from its file.
    if (!write_atomic(steam_root / "steamapps" / "libraryfolders.vdf", in, false).ok()) std::abort();
    (void)read_steam_library_paths(steam_root);
    return 0;
}
