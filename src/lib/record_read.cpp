/*
 * Checks the kind of parsed JSON values, converts them to C++ types and builds the errors for
 * those that do not fit. for_each_field walks the members of an object and hands the known ones to
 * a visitor, which can pass them on to the converters. The mode travels along with each call: it
 * decides whether an error carries a position and, in the walk, what a repeated key means.
 */
#include "lib/record_read.hpp"

#include <fmt/format.h>

namespace vorda::rec {

namespace {

Error at_mode(std::string message, const JsonValue& at, Mode mode) {
    if (mode == Mode::Text) return json_error_at(std::move(message), at);
    return Error(std::move(message));
}

}  // namespace

Error type_error(const JsonValue& found, std::string_view expected, Mode mode) {
    return at_mode(fmt::format("invalid type: {}, expected {}", found.describe(), expected), found, mode);
}

Error value_error(const JsonValue& found, std::string_view expected, Mode mode) {
    return at_mode(fmt::format("invalid value: {}, expected {}", found.describe(), expected), found, mode);
}

// Quotes found.string as it is, so it is meant for a value already known to be a string.
Error variant_error(const JsonValue& found, std::initializer_list<std::string_view> allowed, Mode mode) {
    std::string list;
    for (auto a : allowed) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", a);
    }
    return at_mode(fmt::format("unknown variant `{}`, expected one of {}", found.string, list), found, mode);
}

Error missing_field(const JsonValue& object, std::string_view key, Mode mode) {
    std::string msg = fmt::format("missing field `{}`", key);
    if (mode == Mode::Text) {
        // Reported where the object ends, as a streaming reader finds it.
        JsonValue pos;
        // An end_line of 0 counts as no recorded end, and the start of the object is used instead.
        // Line and column follow the same test, so they belong to the same place.
        pos.line = object.end_line ? object.end_line : object.line;
        pos.column = object.end_line ? object.end_column : object.column;
        return json_error_at(std::move(msg), pos);
    }
    return Error(std::move(msg));
}

Error duplicate_field(const JsonValue& at, std::string_view key, Mode mode) {
    return at_mode(fmt::format("duplicate field `{}`", key), at, mode);
}

Result<std::string> as_string(const JsonValue& v, Mode mode, std::string_view expected) {
    if (!v.is_string()) return type_error(v, expected, mode);
    return v.string;
}

Result<bool> as_bool(const JsonValue& v, Mode mode) {
    if (v.kind != JsonValue::Kind::Bool) return type_error(v, "a boolean", mode);
    return v.boolean;
}

// With max 255, the UInt 256 is an invalid value while 1.5 is an invalid type. An Int is refused
// whatever its sign, so a number passes only when its kind is UInt.
Result<uint64_t> as_unsigned(const JsonValue& v, uint64_t max, std::string_view expected, Mode mode) {
    if (v.kind == JsonValue::Kind::UInt) {
        if (v.uint_value > max) return value_error(v, expected, mode);
        return v.uint_value;
    }
    if (v.kind == JsonValue::Kind::Int) return value_error(v, expected, mode);
    return type_error(v, expected, mode);
}

Result<int64_t> as_i64(const JsonValue& v, Mode mode) {
    if (v.kind == JsonValue::Kind::Int) return v.int_value;
    if (v.kind == JsonValue::Kind::UInt) {
        // Compared as unsigned before the cast: 9223372036854775807 passes, one more is refused
        // instead of turning negative.
        if (v.uint_value > static_cast<uint64_t>(INT64_MAX)) return value_error(v, "i64", mode);
        return static_cast<int64_t>(v.uint_value);
    }
    return type_error(v, "i64", mode);
}

// Integers beyond 2^53 may be rounded by the conversion: 9007199254740993 becomes
// 9007199254740992.
Result<double> as_number(const JsonValue& v, Mode mode) {
    switch (v.kind) {
    case JsonValue::Kind::Int: return static_cast<double>(v.int_value);
    case JsonValue::Kind::UInt: return static_cast<double>(v.uint_value);
    case JsonValue::Kind::Float: return v.float_value;
    default: return type_error(v, "f32", mode);
    }
}

Result<std::vector<std::string>> as_string_list(const JsonValue& v, Mode mode) {
    if (!v.is_array()) return type_error(v, "a sequence", mode);
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        // One wrong item fails the whole list, and the error points at that item, not at the
        // array.
        if (!item.is_string()) return type_error(item, "a string", mode);
        out.push_back(item.string);
    }
    return out;
}

Result<std::optional<std::string>> as_opt_string(const JsonValue& v, Mode mode) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return type_error(v, "a string", mode);
    return std::optional<std::string>(v.string);
}

// An absent key is no error here: the visitor is just not called for it, so a caller that needs
// the key has to check after the walk.
Status for_each_field(const JsonValue& v, std::string_view expected, Mode mode,
                      std::initializer_list<std::string_view> known,
                      const std::function<Status(std::string_view, const JsonValue&)>& visit) {
    if (!v.is_object()) return type_error(v, expected, mode);
    std::set<std::string_view> seen;
    const auto& members = v.members;
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string& key = members[i].first;
        bool is_known = false;
        for (auto k : known)
            if (k == key) { is_known = true; break; }
        // Skipped before the test for repeats, so an unknown key may be repeated in Text mode too.
        if (!is_known) continue;
        if (mode == Mode::Value) {
            // A generic value keeps one value per key: the last.
            bool later = false;
            // Earlier values are passed over, so a=1, b=2, a=3 visits b first and then a with 3.
            for (size_t j = i + 1; j < members.size() && !later; ++j) later = members[j].first == key;
            if (later) continue;
        } else if (!seen.insert(key).second) {
            // The first value has already been visited by now, so whatever the visitor filled in
            // is incomplete when this fails.
            return duplicate_field(members[i].second, key, mode);
        }
        VORDA_TRY(visit(key, members[i].second));
    }
    return {};
}

}  // namespace vorda::rec
