// The built-in English/Hungarian table of the programs that translate; each
// registers it at start-up (register_translation_table). Its own library, so
// a program that answers only in English (vorda-mcp) carries none of it.
#pragma once

#include <span>

#include "lib/i18n.hpp"

namespace vorda {

// The pairs in table order.
std::span<const TranslationPair> builtin_translation_table();

}  // namespace vorda
