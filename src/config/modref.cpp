/*
 * Converts mod references between their joined text, their JSON object and the ModRef record. Text
 * is split at its hyphens and then checked against the allowed characters, whereas the JSON reader
 * checks only types and required keys. Callers that need a well-formed name from JSON therefore
 * have to run the name check themselves.
 */
#include "config/modref.hpp"

#include "lib/record_read.hpp"
#include "lib/text.hpp"

namespace vorda {

ModRef new_mod_ref(std::string_view ns, std::string_view name, std::string_view version) {
    return ModRef{std::string(ns), std::string(name), std::string(version), true};
}

namespace {

// The hyphen is left out on purpose: it separates the parts of a full name, so a part containing
// one could not be split back unambiguously.
bool valid_ts_part(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool is_valid_ts_name(const ModRef& m) {
    return valid_ts_part(m.namespace_) && valid_ts_part(m.name) && valid_ts_part(m.version);
}

// Cuts the version at the last hyphen and the namespace at the first one left. "Ns-Mod-1.2.0"
// gives Ns, Mod and 1.2.0; "Mod-1.2.0" has no second hyphen and gives none; "A-B-C-1.0" yields the
// name "B-C", which the name check rejects.
std::optional<ModRef> parse_full_name(std::string_view text) {
    std::string_view s = trim_unicode(text);
    size_t last = s.rfind('-');
    if (last == std::string_view::npos) return std::nullopt;
    std::string_view version = s.substr(last + 1);
    std::string_view rest = s.substr(0, last);
    size_t first = rest.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    ModRef m = new_mod_ref(rest.substr(0, first), rest.substr(first + 1), version);
    if (!is_valid_ts_name(m)) return std::nullopt;
    return m;
}

Result<ModRef> read_mod_ref_map(const JsonValue& object) {
    using rec::Mode;
    ModRef m;
    // These flags tell an absent key from one holding an empty string, which is accepted.
    // "enabled" needs none, as the record starts out enabled.
    bool has_ns = false, has_name = false, has_version = false;
    // Mod references are read from generic values: the manifest reader gives
    // its elements here after parsing, and a repeated key counts once.
    auto st = rec::for_each_field(object, "struct ModRef", Mode::Value, {"namespace", "name", "version", "enabled"},
                                  [&](std::string_view key, const JsonValue& v) -> Status {
                                      if (key == "enabled") {
                                          VORDA_TRY_ASSIGN(m.enabled, rec::as_bool(v, Mode::Value));
                                          return {};
                                      }
                                      VORDA_TRY_ASSIGN(std::string s, rec::as_string(v, Mode::Value));
                                      // The last branch takes any key not named before it, so a
                                      // new text field needs its own branch ahead of it.
                                      if (key == "namespace") { m.namespace_ = std::move(s); has_ns = true; }
                                      else if (key == "name") { m.name = std::move(s); has_name = true; }
                                      else { m.version = std::move(s); has_version = true; }
                                      return {};
                                  });
    if (!st.ok()) return std::move(st).error();
    // When several keys are missing, the error names the first in this order.
    if (!has_ns) return rec::missing_field(object, "namespace", Mode::Value);
    if (!has_name) return rec::missing_field(object, "name", Mode::Value);
    if (!has_version) return rec::missing_field(object, "version", Mode::Value);
    return m;
}

Result<ModRef> read_mod_ref_value(const JsonValue& v) {
    if (!v.is_object()) return rec::type_error(v, "struct ModRef", rec::Mode::Value);
    return read_mod_ref_map(v);
}

JsonValue write_mod_ref(const ModRef& m) {
    JsonObjectBuilder b;
    b.add("namespace", m.namespace_).add("name", m.name).add("version", m.version).add("enabled", m.enabled);
    return std::move(b).build();
}

}  // namespace vorda
