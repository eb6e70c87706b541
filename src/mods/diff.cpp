// Comparing two mod lists.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "mods/mods.hpp"
#include "ts/version_order.hpp"

namespace vorda {

// Both lists become maps by key, so a key listed twice counts once, with its last entry. Each key
// then lands in at most one group: 1.0 enabled against 1.1 disabled is an update only, since the
// version is compared before the enabled flag.
ModListDiff diff_mod_lists(const std::vector<ModRef>& old_list, const std::vector<ModRef>& new_list) {
    std::map<std::string, ModRef> old_map, new_map;
    for (const ModRef& m : old_list) old_map[m.key()] = m;
    for (const ModRef& m : new_list) new_map[m.key()] = m;
    ModListDiff d;
    for (const auto& [key, n] : new_map) {
        auto it = old_map.find(key);
        if (it == old_map.end()) d.added.push_back(n);
        else if (it->second.version != n.version) d.updated.emplace_back(it->second, n);
        else if (it->second.enabled != n.enabled) d.toggled.push_back(n);
    }
    for (const auto& [key, o] : old_map)
        if (new_map.find(key) == new_map.end()) d.removed.push_back(o);
    std::stable_sort(d.added.begin(), d.added.end(), mod_sort_key_less);
    std::stable_sort(d.removed.begin(), d.removed.end(), mod_sort_key_less);
    std::stable_sort(d.toggled.begin(), d.toggled.end(), mod_sort_key_less);
    // Updates are pairs of old and new ref and are ordered by the old one. Elements that compare
    // equal keep the key order the maps gave them.
    std::stable_sort(d.updated.begin(), d.updated.end(),
                     [](const auto& a, const auto& b) { return mod_sort_key_less(a.first, b.first); });
    return d;
}

// Empty groups are left out, so two added mods and one updated read "+2 new, 1 updated".
std::string mod_changes_summary(const ModListDiff& d) {
    std::vector<std::string> parts;
    if (!d.added.empty()) parts.push_back(fmt::format("+{} new", d.added.size()));
    if (!d.removed.empty()) parts.push_back(fmt::format("\u2212{} removed", d.removed.size()));
    if (!d.updated.empty()) parts.push_back(fmt::format("{} updated", d.updated.size()));
    if (!d.toggled.empty()) parts.push_back(fmt::format("{} toggled", d.toggled.size()));
    if (parts.empty()) return "No mod changes";
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i];
    }
    return out;
}

}  // namespace vorda
