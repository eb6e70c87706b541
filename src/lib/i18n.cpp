#include "lib/i18n.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "lib/text.hpp"

namespace vorda {

namespace {

std::atomic<UiLanguage> g_language{UiLanguage::English};

using TranslationMap = std::unordered_map<std::string_view, std::string_view>;

std::once_flag g_built;
const TranslationMap* g_map = nullptr;

// Built once, on the first Hungarian lookup; a later pair of a repeated
// English text replaces the earlier one.
const TranslationMap& translations() {
    std::call_once(g_built, [] {
        auto* map = new TranslationMap();
        map->reserve(translation_table_size);
        for (std::size_t i = 0; i < translation_table_size; ++i)
            (*map)[translation_table[i].en] = translation_table[i].hu;
        g_map = map;
    });
    return *g_map;
}

}  // namespace

void set_ui_language(UiLanguage lang) { g_language.store(lang, std::memory_order_relaxed); }

UiLanguage ui_language() { return g_language.load(std::memory_order_relaxed); }

std::string_view tr(std::string_view english) {
    if (ui_language() == UiLanguage::English) return english;
    const TranslationMap& map = translations();
    auto it = map.find(english);
    return it == map.end() ? english : it->second;
}

std::string tr_owned(std::string_view english) { return std::string(tr(english)); }

std::string fill_placeholder(std::string_view text, std::string_view placeholder, std::string_view value) {
    if (placeholder.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t at = text.find(placeholder, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(value);
        pos = at + placeholder.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool is_hungarian_language_name(std::string_view value) {
    std::string v = ascii_lower(trim_unicode(value));
    return v == "hu" || v == "hun" || v == "magyar" || v == "hungarian";
}

}  // namespace vorda
