// UI text translation (English keys, Hungarian table).
#pragma once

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

// The built-in table (English, Hungarian), in table order.
struct TranslationPair { const char* en; const char* hu; };
extern const TranslationPair translation_table[];
extern const std::size_t translation_table_size;

}  // namespace vorda
