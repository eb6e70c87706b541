// The table for programs that never translate (the MCP server answers in English).
#include <cstddef>

#include "lib/i18n.hpp"

namespace vorda {

// A zero-length array is not valid C++, so one unused element stands in.
const TranslationPair translation_table[1] = {{"", ""}};
const std::size_t translation_table_size = 0;

}  // namespace vorda
