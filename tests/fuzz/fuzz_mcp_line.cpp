// vorda-mcp's handling of one request line, in a configuration folder of its
// own with no profiles and every web service address on a closed port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bin/mcp/server.hpp"
#include "fuzz/fuzz_check.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"

using namespace vorda;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_private_home("mcp");
    ::setenv("VORDA_TS_BASE", "http://127.0.0.1:1", 1);
    ::setenv("VORDA_GITHUB_API", "http://127.0.0.1:1", 1);
    ::setenv("VORDA_IGNORE_RUNNING_GAME", "1", 1);
    ::unsetenv("VORDA_MCP_WRITES");
    ::unsetenv("GITHUB_TOKEN");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    // What the server's loop hands over: one line, valid UTF-8, trimmed.
    if (line.find('\n') != std::string_view::npos || !is_valid_utf8(line)) return 0;
    line = trim_unicode(line);
    auto answer = handle_mcp_line(line);
    if (!answer) return 0;
    // Only a whole JSON request is answered, and the answer is one JSON line.
    FUZZ_CHECK(parse_json_value(line).ok());
    FUZZ_CHECK(answer->find('\n') == std::string::npos);
    auto parsed = parse_json_value(*answer);
    FUZZ_CHECK(parsed.ok());
    FUZZ_CHECK(parsed.value().is_object());
    const JsonValue* version = parsed.value().find("jsonrpc");
    FUZZ_CHECK(version && version->is_string() && version->string == "2.0");
    FUZZ_CHECK(parsed.value().find("id") != nullptr);
    return 0;
}
