// Helpers of the record readers of config.json, invite payloads, manifests
// and snapshot.json (internal to those modules).
//
// Two modes: a record read from a generic value (config.json) takes the last
// value of a repeated key and reports errors without a position; a record
// read straight from text refuses a repeated key with "duplicate field `{}`"
// and reports positions.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/json.hpp"

namespace vorda::rec {

enum class Mode { Value, Text };

Error type_error(const JsonValue& found, std::string_view expected, Mode mode);
Error value_error(const JsonValue& found, std::string_view expected, Mode mode);
Error variant_error(const JsonValue& found, std::initializer_list<std::string_view> allowed, Mode mode);
Error missing_field(const JsonValue& object, std::string_view key, Mode mode);
Error duplicate_field(const JsonValue& at, std::string_view key, Mode mode);

Result<std::string> as_string(const JsonValue& v, Mode mode, std::string_view expected = "a string");
Result<bool> as_bool(const JsonValue& v, Mode mode);
// Non-negative integer not above max; `expected` names the type ("u32", "u64").
Result<uint64_t> as_unsigned(const JsonValue& v, uint64_t max, std::string_view expected, Mode mode);
Result<int64_t> as_i64(const JsonValue& v, Mode mode);
Result<double> as_number(const JsonValue& v, Mode mode);
Result<std::vector<std::string>> as_string_list(const JsonValue& v, Mode mode);
// null gives none.
Result<std::optional<std::string>> as_opt_string(const JsonValue& v, Mode mode);

// Visits the members of an object that name one of `known`. In Value mode a
// repeated key is visited once, with its last value; in Text mode a repeated
// known key fails with "duplicate field `{}`". Unknown keys are skipped.
// `expected` names the record for the invalid-type error of a non-object.
Status for_each_field(const JsonValue& v, std::string_view expected, Mode mode,
                      std::initializer_list<std::string_view> known,
                      const std::function<Status(std::string_view key, const JsonValue& value)>& visit);

}  // namespace vorda::rec
