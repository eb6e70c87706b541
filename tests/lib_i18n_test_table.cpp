// A small stand-in table for the translation tests, registered before main().
#include "lib/i18n.hpp"

namespace vorda {
namespace {

const TranslationPair kTable[] = {
    {"Mods", "Modok"},
    {" (owner)", " (tulaj)"},
    {"Uploaded by", "feltöltötte"},
    {"{n} of {total}", "{n} / {total}"},
    {"Uploaded by", "Feltöltötte"},
};

const bool kRegistered = (register_translation_table(kTable), true);

}  // namespace
}  // namespace vorda
