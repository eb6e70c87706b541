// Mod references: one version of one Thunderstore package, switched on or off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/json.hpp"

namespace vorda {

struct ModRef {
    // "namespace" is a C++ keyword, hence the trailing underscore.
    std::string namespace_;
    std::string name;
    std::string version;
    bool enabled = true;

    // "{namespace}-{name}": names the package regardless of version.
    std::string key() const { return namespace_ + "-" + name; }
    // "{namespace}-{name}-{version}": the form Thunderstore and Gale use.
    std::string full_name() const { return namespace_ + "-" + name + "-" + version; }

    bool operator==(const ModRef&) const = default;
};

inline std::string mod_key(const ModRef& m) { return m.key(); }
inline std::string mod_full_name(const ModRef& m) { return m.full_name(); }

// Copies of the three texts, enabled; checks nothing.
ModRef new_mod_ref(std::string_view ns, std::string_view name, std::string_view version);

// Each of namespace, name and version is 1 to 128 bytes of ASCII letters,
// digits, "." and "_".
bool is_valid_ts_name(const ModRef& m);

// "Namespace-Name-Version" (trimmed) into an enabled reference; none when the
// text is not a well-formed full name.
std::optional<ModRef> parse_full_name(std::string_view text);

// Object form {"namespace","name","version","enabled"}; enabled defaults to true.
Result<ModRef> read_mod_ref_value(const JsonValue& v);
Result<ModRef> read_mod_ref_map(const JsonValue& object);

// The object form, keys in field order, for a JSON document being written.
JsonValue write_mod_ref(const ModRef& m);

}  // namespace vorda
