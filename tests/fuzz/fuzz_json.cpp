// The strict JSON reader: any input either fails with a message or gives a
// value that writes, reads back and writes again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "lib/json.hpp"

using namespace vorda;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_private_home("json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    auto doc = parse_json_document(in);
    if (!doc.ok()) {
        FUZZ_CHECK(!doc.error().full().empty());
        FUZZ_CHECK(!parse_json_value(in).ok());
        return 0;
    }
    // A raw NUL byte is never part of a JSON document, inside a string or out.
    FUZZ_CHECK(in.find('\0') == std::string_view::npos);

    for (bool pretty : {true, false}) {
        std::string once = write_json(doc.value(), pretty);
        auto again = parse_json_document(once);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(write_json(again.value(), pretty) == once);
    }

    // The generic value (last of repeated keys) writes what the tree writes.
    auto value = parse_json_value(in);
    FUZZ_CHECK(value.ok());
    std::string sorted = write_json(value.value(), true, true);
    auto sorted_again = parse_json_value(sorted);
    FUZZ_CHECK(sorted_again.ok());
    FUZZ_CHECK(write_json(sorted_again.value(), true, true) == sorted);
    FUZZ_CHECK(write_json(value.value(), false) == write_json(doc.value(), false));
    return 0;
}
