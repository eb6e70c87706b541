// The plugin assembly reader: any bytes are read or refused, never read past
// their end, and what is read holds together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "mods/assembly_metadata.hpp"

using namespace vorda;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto r = read_assembly_plugins(in);
    if (!r.ok()) {
        FUZZ_CHECK(r.error().message().starts_with("Not a .NET assembly: "));
        return 0;
    }
    for (const auto* list : {&r->namespaces, &r->global_types}) {
        FUZZ_CHECK(std::is_sorted(list->begin(), list->end()));
        FUZZ_CHECK(std::adjacent_find(list->begin(), list->end()) == list->end());
    }
    for (const DeclaredPlugin& p : r->plugins) {
        FUZZ_CHECK(!p.guid.empty());
        FUZZ_CHECK(p.guid.size() <= size && p.name.size() <= size && p.version.size() <= size);
        for (const DeclaredDependency& d : p.dependencies) FUZZ_CHECK(!d.guid.empty());
    }
    // The metadata found lies inside the bytes, and reading it alone gives the same.
    auto span = locate_cli_metadata(in, in.size());
    FUZZ_CHECK(span.ok());
    FUZZ_CHECK(span->offset + span->size <= in.size());
    auto again = read_metadata_plugins(in.substr(span->offset, span->size));
    FUZZ_CHECK(again.ok() && again.value() == r.value());
    return 0;
}
