// Profile codes and profile files from strangers: the export.r2x mod list, a
// profile file's zip and the stored text of a code. The first byte picks the
// reader; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "lib/text.hpp"
#include "profile_code/profile_code.hpp"
#include "scope/scope.hpp"

using namespace vorda;

namespace {

bool same_mods(const SharedProfile& a, const SharedProfile& b) { return a.name == b.name && a.mods == b.mods; }

// What a profile read from outside may hold: mods named Namespace-Name, and
// files only under BepInEx/config that the manifest path rule takes.
void check_profile(const SharedProfile& p) {
    for (const ModRef& m : p.mods) FUZZ_CHECK(!m.namespace_.empty() && !m.name.empty());
    const std::string_view folder = kSharedConfigFolder;
    for (const auto& [rel, bytes] : p.config_files) {
        FUZZ_CHECK(rel.size() > folder.size());
        FUZZ_CHECK(ascii_iequals(std::string_view(rel).substr(0, folder.size()), folder));
        FUZZ_CHECK(check_manifest_path(rel).ok());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_private_home("profile_code");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto list = parse_profile_list_yaml(in);
        if (!list.ok()) return 0;
        check_profile(list.value());
        // What it writes reads back as the same list.
        auto again = parse_profile_list_yaml(write_profile_list_yaml(list.value()));
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(same_mods(list.value(), again.value()));
        break;
    }
    case 1: {
        auto file = read_profile_archive_bytes(in);
        if (file.ok()) check_profile(file.value());
        break;
    }
    default: {
        auto code = read_profile_code_text(in);
        if (code.ok()) check_profile(code.value());
        (void)parse_profile_code(in);
        break;
    }
    }
    return 0;
}
