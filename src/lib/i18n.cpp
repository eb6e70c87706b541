/*
 * Translates interface text from English to Hungarian, with the English wording as the key.
 * Registering a table just stores it and clears the published map; the next Hungarian lookup
 * builds a map under the mutex and publishes it through an atomic pointer, so later lookups take
 * no lock. The chosen language is a separate atomic, and in English tr() returns before it touches
 * the table.
 */
#include "lib/i18n.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/text.hpp"

namespace vorda {

namespace {

std::atomic<UiLanguage> g_language{UiLanguage::English};

using TranslationMap = std::unordered_map<std::string_view, std::string_view>;

std::mutex g_mutex;
std::span<const TranslationPair> g_table;  // guarded by g_mutex
// The lookup map of g_table, built on the first Hungarian lookup after a
// registration. Maps are kept for the whole run: a lookup that started on an
// earlier one may still be reading it.
std::atomic<const TranslationMap*> g_map{nullptr};
std::vector<std::unique_ptr<TranslationMap>> g_maps;  // guarded by g_mutex

const TranslationMap& translations() {
    if (const TranslationMap* map = g_map.load(std::memory_order_acquire)) return *map;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Checked again under the lock, since another thread may have built the map while this one
    // waited.
    if (const TranslationMap* map = g_map.load(std::memory_order_acquire)) return *map;
    auto map = std::make_unique<TranslationMap>();
    map->reserve(g_table.size());
    for (const TranslationPair& p : g_table) (*map)[p.en] = p.hu;
    g_map.store(map.get(), std::memory_order_release);
    g_maps.push_back(std::move(map));
    return *g_maps.back();
}

}  // namespace

void register_translation_table(std::span<const TranslationPair> table) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_table = table;
    // Cleared under the same lock that building holds, so a map of the old table cannot be
    // published after this.
    g_map.store(nullptr, std::memory_order_release);
}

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
    // An empty placeholder would match at pos without moving it on, and the loop would not end.
    if (placeholder.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t at = text.find(placeholder, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(value);
        // Inserted text is not searched again: filling "{n}" with "{n}" puts it in once.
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
