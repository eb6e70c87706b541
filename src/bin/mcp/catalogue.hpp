// The tool list vorda-mcp answers to "tools/list".
#pragma once

#include "lib/json.hpp"

namespace vorda {

// The eight read tools, then the six write tools while writes are enabled.
JsonValue read_tool_descriptors();
// Appends the write tools to the array when the session has writes enabled.
void append_write_tool_descriptors(JsonValue& tools);

}  // namespace vorda
