// Holds: mods a user keeps on their present version, per profile, in holds.json.
#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "mods/mods.hpp"
#include "lib/paths.hpp"
#include "lib/state_file.hpp"
#include "lib/text.hpp"
#include "ts/version_order.hpp"

namespace vorda {

namespace fs = std::filesystem;

Result<HoldsMap> parse_holds_json(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc.ok()) return std::move(doc).error();
    // A profile named twice is a damaged file, never two lists merged.
    if (auto root = ObjectReader::open(*doc, "a map"); !root.ok()) return root.take_error();
    HoldsMap out;
    for (const auto& [id, value] : doc->members) {
        if (!value.is_array()) return json_invalid_type(value, "a sequence");
        std::set<std::string> keys;
        for (const JsonValue& item : value.items) {
            if (!item.is_string()) return json_invalid_type(item, "a string");
            keys.insert(item.string);
        }
        out[id] = std::move(keys);
    }
    return out;
}

HoldsMap read_holds_file(const fs::path& path) {
    auto text = read_file(path);
    if (!text.ok()) return {};
    auto map = parse_holds_json(*text);
    if (!map.ok()) return {};
    return std::move(map).value();
}

std::set<std::string> held_mods(std::string_view profile_id) {
    HoldsMap map = read_holds_file(config_dir() / "holds.json");
    auto it = map.find(std::string(profile_id));
    if (it == map.end()) return {};
    return it->second;
}

bool is_mod_held(const std::set<std::string>& held, const ModRef& m) { return held.count(ascii_lower(m.key())) > 0; }

Result<bool> update_holds_file(const fs::path& path, std::string_view profile_id, std::string_view profile_name,
                               std::string_view key, bool hold, std::string_view reason,
                               std::optional<std::chrono::milliseconds> lock_wait) {
    std::string lower = ascii_lower(key);
    // Nothing to change in a file that reads well: no lock is needed, and a
    // folder that cannot be written does not fail a release that changes nothing.
    if (auto text = read_file(path); text.ok() || text.error().io_kind() == IoKind::NotFound) {
        Result<HoldsMap> now = text.ok() ? parse_holds_json(*text) : Result<HoldsMap>(HoldsMap{});
        if (now.ok()) {
            auto it = now->find(std::string(profile_id));
            bool is_held = it != now->end() && it->second.count(lower) > 0;
            if (is_held == hold) return false;
        }
    }
    // Under the lock, the file as it is now is the one changed; a file that
    // does not read is kept aside (with a notice) instead of being replaced
    // by a map that knows only this one hold.
    VORDA_TRY_ASSIGN(StateFileLock lock, lock_state_file_of(path, lock_wait));
    VORDA_TRY(set_aside_if_broken(path, [](std::string_view t) { return parse_holds_json(t).ok(); }));
    HoldsMap map = read_holds_file(path);
    std::string id(profile_id);
    std::set<std::string>& set = map[id];
    bool changed = hold ? set.insert(lower).second : set.erase(lower) > 0;
    if (!changed) return false;
    if (set.empty()) map.erase(id);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error::from_error_code(ec);
    JsonValue root = JsonValue::make_object();
    for (const auto& [pid, keys] : map) {
        JsonValue arr = JsonValue::make_array();
        for (const auto& k : keys) arr.items.push_back(JsonValue::make_string(k));
        root.members.emplace_back(pid, std::move(arr));
    }
    VORDA_TRY_ASSIGN(std::string text, write_json_text(root, true));
    VORDA_TRY(write_atomic_through_link(path, text, false));
    log_line(fmt::format("Mod {} {} in profile \"{}\" ({})", hold ? "held:" : "hold released:", key, profile_name,
                         reason));
    return true;
}

Result<bool> set_mod_hold(std::string_view profile_id, std::string_view profile_name, std::string_view key, bool hold,
                          std::string_view reason, std::optional<std::chrono::milliseconds> lock_wait) {
    return update_holds_file(config_dir() / "holds.json", profile_id, profile_name, key, hold, reason, lock_wait);
}

Status hold_after_version_change(std::string_view profile_id, std::string_view profile_name, const ModRef& new_ref,
                                 const std::optional<std::string>& latest) {
    if (!latest) return {};
    Result<bool> r = is_newer_version(new_ref.version, *latest)
                         ? set_mod_hold(profile_id, profile_name, new_ref.key(), true,
                                        fmt::format("rolled back to {} (latest: {})", new_ref.version, *latest))
                         : set_mod_hold(profile_id, profile_name, new_ref.key(), false,
                                        fmt::format("now on the latest version {}", new_ref.version));
    if (!r.ok()) return r.take_error();
    return {};
}

}  // namespace vorda
