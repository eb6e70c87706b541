// A small stand-in table for the translation tests.
#include "lib/i18n.hpp"

namespace vorda {

const TranslationPair translation_table[] = {
    {"Mods", "Modok"},
    {" (owner)", " (tulaj)"},
    {"Uploaded by", "feltöltötte"},
    {"{n} of {total}", "{n} / {total}"},
    {"Uploaded by", "Feltöltötte"},
};
const std::size_t translation_table_size = sizeof(translation_table) / sizeof(translation_table[0]);

}  // namespace vorda
