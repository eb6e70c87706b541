#include "ts/resolve.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/text.hpp"
#include "ts/fetch.hpp"
#include "ts/mod_folders.hpp"

namespace vorda {

namespace {

std::string lower_key(const ModRef& m) { return ascii_lower(m.key()); }

std::string installed_text(const ModRef& m) {
    return m.version == "?" ? m.key() : m.full_name();
}

// "{namespace}-{name}-{version}": version after the last "-", namespace
// before the first one, the name in between.
std::optional<ModRef> read_dependency_text(std::string_view t) {
    size_t last = t.rfind('-');
    if (last == std::string_view::npos) return std::nullopt;
    std::string_view head = t.substr(0, last);
    size_t first = head.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    return new_mod_ref(head.substr(0, first), head.substr(first + 1), t.substr(last + 1));
}

struct Walk {
    std::map<std::string, ModRef> chosen;
    std::map<std::string, std::vector<std::string>> graph;
    std::set<std::string> visited;
    std::vector<ModRef> packages;

    void visit(const std::string& key) {
        if (!visited.insert(key).second) return;
        auto c = chosen.find(key);
        if (c == chosen.end()) return;
        auto g = graph.find(key);
        if (g != graph.end())
            for (const std::string& dep : g->second) visit(dep);
        packages.push_back(c->second);
    }
};

}  // namespace

Result<Resolution> resolve_dependencies(const ModRef& requested_in, const std::vector<ModRef>& installed_list,
                                        ResolveContext& ctx) {
    ModRef requested = requested_in;
    requested.enabled = true;
    if (!is_valid_ts_name(requested)) return Error(fmt::format("Invalid mod id: {}", requested.full_name()));
    if (is_blocked_package(requested.key()))
        return Error(fmt::format("This package cannot be installed (mod manager): {}", requested.key()));

    std::map<std::string, ModRef> installed_index;
    for (const ModRef& m : installed_list) installed_index[lower_key(m)] = m;

    Resolution res;
    Walk walk;
    const std::string requested_lower = lower_key(requested);
    walk.chosen[requested_lower] = requested;
    std::deque<ModRef> queue{requested};
    std::set<std::string> looked_up;
    std::set<std::string> reported_installed;

    auto add_missing = [&](const std::string& text) {
        if (std::find(res.missing.begin(), res.missing.end(), text) == res.missing.end()) res.missing.push_back(text);
    };

    while (!queue.empty()) {
        ModRef cur = queue.front();
        queue.pop_front();
        if (!looked_up.insert(cur.full_name()).second) continue;
        ++ctx.looked_up;
        send_step(ctx.progress, fmt::format("Resolving dependencies (package {}): {}-{}-{}", ctx.looked_up,
                                            cur.namespace_, cur.name, cur.version));
        if (is_cancelled(ctx.cancel)) return cancelled_error();
        VORDA_TRY_ASSIGN(auto meta, fetch_version_meta(*ctx.client, cur.namespace_, cur.name, cur.version));
        const std::string cur_lower = lower_key(cur);
        if (!meta || !meta->is_active) {
            if (cur.key() == requested.key())
                return Error(fmt::format("Not found on Thunderstore: {}", cur.full_name()));
            walk.chosen.erase(cur_lower);
            add_missing(cur.full_name());
            continue;
        }
        std::vector<std::string> dep_keys;
        for (const std::string& raw : meta->dependencies) {
            std::string text(trim_unicode(raw));
            if (text.empty()) continue;
            auto dep = read_dependency_text(text);
            if (!dep || !is_valid_ts_name(*dep)) {
                add_missing(text);
                continue;
            }
            if (is_blocked_package(dep->key())) continue;
            std::string dl = lower_key(*dep);
            if (dl == requested_lower) continue;
            auto inst = installed_index.find(dl);
            if (inst != installed_index.end()) {
                if (reported_installed.insert(dl).second) res.installed.push_back(installed_text(inst->second));
                continue;
            }
            dep_keys.push_back(dl);
            if (walk.chosen.find(dl) == walk.chosen.end()) {
                walk.chosen[dl] = *dep;
                queue.push_back(*dep);
            }
        }
        walk.graph[cur_lower] = std::move(dep_keys);
    }

    walk.visit(requested_lower);
    res.packages = std::move(walk.packages);
    return res;
}

}  // namespace vorda
