// Strict JSON reading (positions, duplicate keys, depth limit, exact messages)
// and the shared writing rules. The tree is our own so that record readers
// can report "missing field `x` at line L column C" and friends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.hpp"

namespace vorda {

class JsonValue {
public:
    enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

    // Declared here and defined where the type is complete: the members hold
    // containers of JsonValue itself, which clang will not instantiate inside
    // the class.
    JsonValue();
    ~JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;

    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t int_value = 0;     // Kind::Int (negative integers)
    uint64_t uint_value = 0;   // Kind::UInt (non-negative integers)
    double float_value = 0.0;  // Kind::Float
    std::string string;        // Kind::String
    std::vector<JsonValue> items;                            // Kind::Array
    std::vector<std::pair<std::string, JsonValue>> members;  // Kind::Object, document order, repeats kept
    // Position where the value starts (line from 1, column in bytes from 1),
    // and for arrays/objects where it ends (the closing bracket).
    uint32_t line = 0, column = 0, end_line = 0, end_column = 0;
    // First repeated key of an object read from text, when there was one.
    std::optional<std::pair<std::string, std::pair<uint32_t, uint32_t>>> duplicate_key;

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    bool is_number() const { return kind == Kind::Int || kind == Kind::UInt || kind == Kind::Float; }
    // Last member of that name (a generic value keeps only the last occurrence).
    const JsonValue* find(std::string_view key) const;
    JsonValue* find(std::string_view key);
    // Sets or replaces a member (keeps the first position of an existing key).
    void set(std::string key, JsonValue v);

    static JsonValue make_null();
    static JsonValue make_bool(bool b);
    static JsonValue make_int(int64_t i);
    static JsonValue make_uint(uint64_t u);
    static JsonValue make_float(double d);
    static JsonValue make_string(std::string s);
    static JsonValue make_array();
    static JsonValue make_object();

    // Text naming this value for type errors, e.g. "integer `5`", "string \"x\"", "null", "map".
    std::string describe() const;
};

// Parses one whole JSON document (nesting at most 127 levels, only white space
// after it). Errors read "{message} at line {l} column {c}".
// utf8_required: byte inputs refuse strings that are not valid UTF-8.
Result<JsonValue> parse_json_document(std::string_view input);

// Hooks of a document read that hands the elements of some arrays on as they
// complete, so that a long list never stands in memory as one tree.
struct JsonStreamHooks {
    // Asked when an array opens directly inside the root: the root's kind
    // (Object or Array), the member's key (objects) and the member's place in
    // the root. True streams that array's elements.
    std::function<bool(JsonValue::Kind root, std::string_view key, size_t index)> stream_array;
    // Each element of a streamed array, in document order, once it is whole.
    std::function<void(JsonValue&& element)> element;
};

// parse_json_document with the same result and the same errors, except that
// a streamed array stays in the tree without its elements (its positions
// kept): they went to hooks.element. An element may reach the hook before a
// fault later in the text fails the read.
Result<JsonValue> parse_json_document_streamed(std::string_view input, const JsonStreamHooks& hooks);

// Entry points of the generic value: text and bytes.
Result<JsonValue> parse_json_value_bytes(std::string_view text);
Result<JsonValue> parse_json_value(std::string_view bytes);

// Writes a value; pretty = two-space indentation, no final newline.
// sort_keys writes every object's members in ascending byte order of their names.
std::string write_json(const JsonValue& v, bool pretty = true, bool sort_keys = false);
// The place of the first string or member name that is not valid UTF-8, as
// "profiles[0].name" (member names joined by ".", array places in brackets,
// "(name of x)" for a bad member name); none when all text is UTF-8.
std::optional<std::string> json_invalid_utf8_field(const JsonValue& v);
// write_json for text that goes to a file: refuses, with "Not valid UTF-8: {field}",
// a value that holds text that is not valid UTF-8, so no file is ever written
// that its own readers would refuse.
Result<std::string> write_json_text(const JsonValue& v, bool pretty = true, bool sort_keys = false);
// Shortest round-trip form, integral values with ".0", non-finite as null.
std::string write_json_number(double d);
// JSON string literal with escapes.
std::string json_quote(std::string_view s);

// ---- Record reading -------------------------------------------------------
// Errors carry the reader's message with the position, e.g.
//   "missing field `name` at line 3 column 1"
//   "duplicate field `name` at line 2 column 9"
//   "invalid type: integer `5`, expected a string at line 1 column 10"
//   "invalid value: integer `-1`, expected u32 at line 1 column 9"
//   "unknown variant `x`, expected one of `a`, `b` at line 1 column 5"
Error json_error_at(std::string message, const JsonValue& at);
Error json_invalid_type(const JsonValue& found, std::string_view expected);
Error json_unknown_variant(const JsonValue& found, const std::vector<std::string_view>& allowed);

// Reads the members of one JSON object as a record.
class ObjectReader {
public:
    // Fails with the invalid-type error when v is not an object, and with
    // "duplicate field `{}`" when the object (read from text) repeated a key.
    static Result<ObjectReader> open(const JsonValue& v, std::string_view expected = "a map");

    const JsonValue& value() const { return *v_; }
    // Absent or null gives nullptr.
    const JsonValue* get(std::string_view key) const;
    bool has(std::string_view key) const { return get(key) != nullptr; }
    Error missing(std::string_view key) const;

    Result<std::string> req_string(std::string_view key) const;
    Result<std::optional<std::string>> opt_string(std::string_view key) const;
    Result<bool> req_bool(std::string_view key) const;
    Result<std::optional<bool>> opt_bool(std::string_view key) const;
    Result<uint64_t> req_u64(std::string_view key) const;
    Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
    Result<int64_t> req_i64(std::string_view key) const;
    Result<std::optional<int64_t>> opt_i64(std::string_view key) const;
    Result<std::optional<uint32_t>> opt_u32(std::string_view key) const;
    Result<double> req_f64(std::string_view key) const;
    Result<std::optional<double>> opt_f64(std::string_view key) const;
    Result<std::vector<std::string>> req_string_list(std::string_view key) const;
    Result<std::optional<std::vector<std::string>>> opt_string_list(std::string_view key) const;
    // The value itself for nested records; missing field error when absent.
    Result<const JsonValue*> req(std::string_view key) const;

private:
    explicit ObjectReader(const JsonValue& v) : v_(&v) {}
    const JsonValue* v_;
};

// Conversions of single values (errors name the value and the expected kind).
Result<std::string> json_as_string(const JsonValue& v);
Result<bool> json_as_bool(const JsonValue& v);
Result<uint64_t> json_as_u64(const JsonValue& v);
Result<int64_t> json_as_i64(const JsonValue& v);
Result<double> json_as_f64(const JsonValue& v);
Result<std::vector<std::string>> json_as_string_list(const JsonValue& v);
Result<std::optional<std::string>> optional_string_from_value(const JsonValue& v);

// Parses text and reads it with a record reader in one step.
template <typename T, typename F>
Result<T> parse_json_with(std::string_view input, F&& read) {
    auto doc = parse_json_document(input);
    if (!doc.ok()) return std::move(doc).error();
    return read(doc.value());
}

// ---- Building for writing -----------------------------------------------
// Small ordered-object builder for the state files (fields in record order).
class JsonObjectBuilder {
public:
    JsonObjectBuilder& add(std::string key, JsonValue v) {
        obj_.members.emplace_back(std::move(key), std::move(v));
        return *this;
    }
    JsonObjectBuilder& add(std::string key, std::string s) { return add(std::move(key), JsonValue::make_string(std::move(s))); }
    JsonObjectBuilder& add(std::string key, const char* s) { return add(std::move(key), JsonValue::make_string(s)); }
    JsonObjectBuilder& add(std::string key, bool b) { return add(std::move(key), JsonValue::make_bool(b)); }
    JsonObjectBuilder& add_u64(std::string key, uint64_t u) { return add(std::move(key), JsonValue::make_uint(u)); }
    JsonObjectBuilder& add_i64(std::string key, int64_t i) { return add(std::move(key), JsonValue::make_int(i)); }
    JsonObjectBuilder& add_f64(std::string key, double d) { return add(std::move(key), JsonValue::make_float(d)); }
    JsonObjectBuilder& add_opt(std::string key, const std::optional<std::string>& s) {
        return add(std::move(key), s ? JsonValue::make_string(*s) : JsonValue::make_null());
    }
    JsonValue build() && { return std::move(obj_); }

private:
    JsonValue obj_ = JsonValue::make_object();
};

}  // namespace vorda
