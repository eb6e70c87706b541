// Registers the built-in translation table before main(), as the programs
// that translate do at start-up; suites that switch to Hungarian link it.
#include "lib/translations.hpp"

namespace vorda {
namespace {

const bool kRegistered = (register_translation_table(builtin_translation_table()), true);

}  // namespace
}  // namespace vorda
