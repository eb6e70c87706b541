// UI text translation (English keys, Hungarian table). A program that
// translates registers its table at start-up; without one, tr() gives the
// English text back.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vorda {

enum class UiLanguage { English, Hungarian };

void set_ui_language(UiLanguage lang);
UiLanguage ui_language();

// The Hungarian text when the language is Hungarian and the table has the key;
// otherwise the given text itself. The result lives as long as the argument.
std::string_view tr(std::string_view english);
std::string tr_owned(std::string_view english);
std::string fill_placeholder(std::string_view text, std::string_view placeholder, std::string_view value);
bool is_hungarian_language_name(std::string_view value);

// One English text and its Hungarian text; tables are static arrays of these.
struct TranslationPair { const char* en; const char* hu; };

// Makes `table` the one tr() reads (it must outlive every lookup); a later
// pair of a repeated English text wins. Meant for start-up, before the first
// lookup; registering again replaces the table for the lookups after it.
void register_translation_table(std::span<const TranslationPair> table);

}  // namespace vorda
