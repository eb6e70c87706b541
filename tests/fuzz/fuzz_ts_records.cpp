// The readers of Thunderstore's answers: every reader over the same body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "lib/json.hpp"
#include "ts/client.hpp"
#include "ts/records.hpp"

using namespace vorda;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_private_home("ts");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    const bool json_ok = parse_json_document(body).ok();
    // A record reader never accepts what the JSON reader refuses.
    auto must_fail_without_json = [&](bool ok) { FUZZ_CHECK(json_ok || !ok); };
    must_fail_without_json(parse_version_meta_json(body).ok());
    must_fail_without_json(parse_package_detail_json(body).ok());
    must_fail_without_json(parse_ts_versions_json(body).ok());
    must_fail_without_json(parse_raw_list_json(body).ok());
    must_fail_without_json(parse_raw_package_json(body).ok());
    must_fail_without_json(parse_raw_markdown_json(body).ok());
    must_fail_without_json(parse_raw_filters_json(body).ok());

    // The listing is read as a stream of packages: the same record or the
    // same error as reading the whole tree.
    auto doc = parse_json_document(body);
    auto streamed = parse_raw_list_json(body);
    auto tree = json_ok ? read_raw_list(doc.value()) : Result<RawList>(Error(doc.error().full()));
    FUZZ_CHECK(streamed.ok() == tree.ok());
    if (tree.ok())
        FUZZ_CHECK(streamed->count == tree->count && streamed->next == tree->next && streamed->results == tree->results);
    else
        FUZZ_CHECK(streamed.error().full() == tree.error().full());
    if (!json_ok) return 0;

    // Element readers straight over the value and over each of its items.
    const JsonValue& v = doc.value();
    auto read_all = [](const JsonValue& x) {
        (void)read_list_item(x);
        (void)read_package_detail(x);
        (void)read_version_info(x);
        (void)read_version_meta(x);
        (void)read_category(x);
        (void)read_section(x);
    };
    read_all(v);
    for (const auto& item : v.items) read_all(item);
    for (const auto& m : v.members) read_all(m.second);
    return 0;
}
