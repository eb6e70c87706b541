/*
 * Checks the JSON layer from text to values and back. Parsing is tested through exact error texts
 * with line and column, then ObjectReader is tested on parsed objects, and the writer on parsed or
 * built values. Two entry points matter: parse_json_document() keeps repeated keys so that
 * ObjectReader::open() can refuse them, while parse_json_value() folds them into one member. Many
 * expectations depend on one position rule: columns count from 1, and a value's error points at
 * its last character.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lib/json.hpp"

using namespace vorda;

namespace {

// Turns a parse result into one comparable string. Success gives "<ok>", so a test that expects an
// error fails with a readable difference when the input is accepted.
std::string parse_error_text(std::string_view in) {
    auto r = parse_json_document(in);
    if (r.ok()) return "<ok>";
    return r.error().full();
}

}  // namespace

TEST(JsonRead, WholeInputRule) {
    EXPECT_TRUE(parse_json_document("{} \n\t\r ").ok());
    EXPECT_EQ(parse_error_text("{} x"), "trailing characters at line 1 column 4");
    EXPECT_EQ(parse_error_text("{} {}"), "trailing characters at line 1 column 4");
    EXPECT_EQ(parse_error_text("[1]\n  123"), "trailing characters at line 2 column 3");
    EXPECT_EQ(parse_error_text("1 ,"), "trailing characters at line 1 column 3");
    EXPECT_EQ(parse_error_text("\"a\"\"b\""), "trailing characters at line 1 column 4");
    EXPECT_EQ(parse_error_text("{} \"open"), "trailing characters at line 1 column 4");
    // The text after a finished value is not parsed: the error is the trailing one at column 3,
    // where the extra text starts, and not the range error that 1e400 gives by itself.
    EXPECT_EQ(parse_error_text("{}1e400"), "trailing characters at line 1 column 3");
}

TEST(JsonRead, NulByteIsNeverTheEnd) {
    using namespace std::string_literals;
    // `in` is a std::string, and the cases use the `s` suffix, because a plain C string would end
    // at the first NUL and the bytes under test would never reach the parser.
    struct Case { std::string in; const char* msg; };
    const Case cases[] = {
        {"{}\0garbage"s, "trailing characters at line 1 column 3"},
        {"[1]\0]"s, "trailing characters at line 1 column 4"},
        {"{\"a\":1}\0{\"a\":2}"s, "trailing characters at line 1 column 8"},
        {"{} \n \0"s, "trailing characters at line 2 column 2"},
        {"1\0"s, "trailing characters at line 1 column 2"},
        {"\"a\"\0"s, "trailing characters at line 1 column 4"},
        {"\0"s, "expected value at line 1 column 1"},
        {"[1,\0]"s, "expected value at line 1 column 4"},
        {"[1 \0]"s, "expected `,` or `]` at line 1 column 4"},
        {"{\"a\"\0:1}"s, "expected `:` at line 1 column 5"},
        {"\"a\0b\""s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{\"k\0\":1}"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error_text(c.in), c.msg) << testing::PrintToString(c.in);
        // Both entry points have to refuse these inputs; the exact text is compared just for
        // parse_json_document().
        EXPECT_FALSE(parse_json_value(c.in).ok());
    }
    // An escaped NUL is an ordinary character of the text.
    auto escaped = parse_json_value("[\"a\\u0000b\"]");
    ASSERT_TRUE(escaped.ok());
    // The six characters of the escape become one NUL byte, so the expected text also needs the
    // `s` suffix to keep its three characters.
    EXPECT_EQ(escaped->items.at(0).string, "a\0b"s);
}

TEST(JsonRead, EndOfInputPositions) {
    EXPECT_EQ(parse_error_text(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(parse_error_text("  \n"), "EOF while parsing a value at line 2 column 0");
    EXPECT_EQ(parse_error_text("[1"), "EOF while parsing a list at line 1 column 2");
    EXPECT_EQ(parse_error_text("[1,"), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(parse_error_text("{\"a\""), "EOF while parsing an object at line 1 column 4");
    EXPECT_EQ(parse_error_text("{\"a\":"), "EOF while parsing a value at line 1 column 5");
    EXPECT_EQ(parse_error_text("{\"a\":1,\n"), "EOF while parsing an object at line 2 column 0");
    EXPECT_EQ(parse_error_text("\"abc"), "EOF while parsing a string at line 1 column 4");
    EXPECT_EQ(parse_error_text("tru"), "EOF while parsing a value at line 1 column 3");
}

// The column is that of the character at which the input can no longer be right. "[1,]" is
// reported at the bracket in column 4, not at the comma in column 3. The lone surrogate is noticed
// at column 8, the closing quote, where a second escape would have to begin. "nul" is still a
// correct start and counts as end of input, while "nulx" is wrong at its fourth character.
TEST(JsonRead, SyntaxErrorsNameTheFault) {
    struct Case { const char* in; const char* msg; };
    const Case cases[] = {
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[,1]", "expected value at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "invalid literal at line 1 column 4"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error_text(c.in), c.msg) << c.in;
}

TEST(JsonRead, NestingLimit) {
    // 127 open levels are accepted and the 128th is refused as soon as its bracket is read, hence
    // column 128. The brackets are balanced, so depth is the one thing that can fail here.
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse_json_document(ok).ok());
    std::string deep = std::string(128, '[') + std::string(128, ']');
    auto r = parse_json_document(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "recursion limit exceeded at line 1 column 128");
    std::string objs;
    // Objects count towards the same limit as arrays: 128 nested objects fail too.
    for (int i = 0; i < 128; ++i) objs += "{\"a\":";
    objs += "1" + std::string(128, '}');
    EXPECT_FALSE(parse_json_document(objs).ok());
}

TEST(JsonRead, IntegerKindsAndValues) {
    // The values sit on the edges of the integer kinds. 18446744073709551615 is the largest
    // uint64_t and stays UInt, one more no longer fits and becomes Float, and -9223372036854775808
    // is the smallest int64_t and stays Int. "-0" comes out as UInt despite its sign.
    auto r = parse_json_document(R"({"u":18446744073709551615,"n":-9223372036854775808,"z":-0,"f":1.5,"big":18446744073709551616})");
    ASSERT_TRUE(r.ok()) << r.error().full();
    const JsonValue& v = r.value();
    EXPECT_EQ(v.find("u")->kind, JsonValue::Kind::UInt);
    EXPECT_EQ(v.find("u")->uint_value, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(v.find("n")->kind, JsonValue::Kind::Int);
    EXPECT_EQ(v.find("n")->int_value, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(v.find("z")->kind, JsonValue::Kind::UInt);
    EXPECT_EQ(v.find("f")->kind, JsonValue::Kind::Float);
    EXPECT_EQ(v.find("big")->kind, JsonValue::Kind::Float);
}

TEST(JsonRead, PositionsOfValues) {
    auto r = parse_json_document("{\n  \"name\": \"abc\",\n  \"n\": 42\n}");
    ASSERT_TRUE(r.ok());
    const JsonValue& v = r.value();
    EXPECT_EQ(v.line, 1u);
    EXPECT_EQ(v.column, 1u);
    EXPECT_EQ(v.end_line, 4u);
    EXPECT_EQ(v.end_column, 1u);
    const JsonValue* name = v.find("name");
    EXPECT_EQ(name->line, 2u);
    EXPECT_EQ(name->column, 11u);
    EXPECT_EQ(name->end_column, 15u);
    const JsonValue* n = v.find("n");
    EXPECT_EQ(n->line, 3u);
    EXPECT_EQ(n->column, 8u);
    EXPECT_EQ(n->end_column, 9u);
}

TEST(JsonRecords, MissingDuplicateAndTypeErrors) {
    // The parser accepts the repeated key, and opening the object as a record refuses it. The
    // position is the closing quote of the second key: a space, a quote, the letter, and the quote
    // in column 4.
    auto doc = parse_json_document("{\"a\": 1,\n \"a\": 2}");
    ASSERT_TRUE(doc.ok());
    auto dup = ObjectReader::open(doc.value());
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().full(), "duplicate field `a` at line 2 column 4");

    auto doc2 = parse_json_document("{\"name\": null,\n \"n\": \"x\", \"neg\": -1, \"big\": 4294967296}");
    ASSERT_TRUE(doc2.ok());
    auto rd = ObjectReader::open(doc2.value());
    ASSERT_TRUE(rd.ok());
    auto missing = rd->req_string("other");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(), "missing field `other` at line 2 column 40");
    auto null_req = rd->req_string("name");
    ASSERT_FALSE(null_req.ok());
    // A null is present but has the wrong type for a required field, and is reported at the last
    // letter of the word. The optional reader below takes the same null as no value.
    EXPECT_EQ(null_req.error().full(), "invalid type: null, expected a string at line 1 column 13");
    auto opt = rd->opt_string("name");
    ASSERT_TRUE(opt.ok());
    EXPECT_FALSE(opt.value().has_value());
    auto wrong = rd->req_u64("n");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().full(), "invalid type: string \"x\", expected u64 at line 2 column 9");
    auto neg = rd->req_u64("neg");
    ASSERT_FALSE(neg.ok());
    // A number of the wrong range is an "invalid value", whereas a string in its place is an
    // "invalid type". Both name the type that was asked for.
    EXPECT_EQ(neg.error().full(), "invalid value: integer `-1`, expected u64 at line 2 column 20");
    // 4294967296 is one more than the largest uint32_t, 4294967295, so it must be refused and not
    // cut down to 0.
    auto big = rd->opt_u32("big");
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().full().find("invalid value: integer `4294967296`, expected u32"), std::string::npos);
    EXPECT_EQ(rd->req_i64("neg").value(), -1);
    // An integer is accepted where a floating-point number is asked for.
    EXPECT_DOUBLE_EQ(rd->req_f64("neg").value(), -1.0);
}

TEST(JsonRecords, NotAnObjectAndVariants) {
    auto doc = parse_json_document("[1]");
    ASSERT_TRUE(doc.ok());
    // The second argument replaces the expectation named in the error, so that a caller can say
    // which record it wanted.
    auto r = ObjectReader::open(doc.value(), "struct Settings");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "invalid type: sequence, expected struct Settings at line 1 column 3");
    auto s = parse_json_document("\"x\"");
    auto e = json_unknown_variant(s.value(), {"managed", "gale", "folder"});
    EXPECT_EQ(e.full(), "unknown variant `x`, expected one of `managed`, `gale`, `folder` at line 1 column 3");
    auto lst = parse_json_document("[\"a\", 2]");
    auto l = json_as_string_list(lst.value());
    ASSERT_FALSE(l.ok());
    // One item of the wrong type fails the whole list, and the position is that of the item and
    // not of the list.
    EXPECT_EQ(l.error().full(), "invalid type: integer `2`, expected a string at line 1 column 7");
}

TEST(JsonValueGeneric, KeepsLastOfRepeatedKeys) {
    auto r = parse_json_value("{\"a\": 1, \"b\": 2, \"a\": 3}");
    ASSERT_TRUE(r.ok());
    const JsonValue& v = r.value();
    // The repeated key keeps the place of its first appearance and takes the value of its last:
    // `a` stays in front of `b` but holds 3. With no repeat left, ObjectReader accepts the object.
    ASSERT_EQ(v.members.size(), 2u);
    EXPECT_EQ(v.members[0].first, "a");
    EXPECT_EQ(v.members[0].second.uint_value, 3u);
    EXPECT_TRUE(ObjectReader::open(v).ok());
    // Many members take the sorted duplicate check.
    std::string many = "{";
    // Each round leaves a comma behind, which the closing "k3" member needs. The object then has
    // 21 members, with the repeat far from its first appearance.
    for (int i = 0; i < 20; ++i) many += fmt::format("\"k{}\": {},", i, i);
    many += "\"k3\": 99}";
    auto doc = parse_json_document(many);
    ASSERT_TRUE(doc.ok());
    auto dup = ObjectReader::open(doc.value());
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().full().find("duplicate field `k3`"), std::string::npos);
}

TEST(JsonWrite, PrettyAndCompact) {
    auto r = parse_json_value("{\"b\":[1,{\"x\":null}],\"a\":{},\"c\":[],\"s\":\"q\\\"\\n\\u0001é\"}");
    ASSERT_TRUE(r.ok());
    // The second argument chooses indented text and the third sorts the keys: here the members
    // keep the order b, a, c, s, and below they come out as a, b, c, s. Empty objects and arrays
    // stay on one line even when indented, and é is written as it is while the control character
    // is escaped.
    EXPECT_EQ(write_json(r.value(), true, false),
              "{\n  \"b\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"a\": {},\n  \"c\": [],\n  \"s\": \"q\\\"\\n\\u0001é\"\n}");
    EXPECT_EQ(write_json(r.value(), false, true), "{\"a\":{},\"b\":[1,{\"x\":null}],\"c\":[],\"s\":\"q\\\"\\n\\u0001é\"}");
    auto back = parse_json_value(write_json(r.value()));
    ASSERT_TRUE(back.ok());
    // Writing must be stable: text read back and written again is the same text.
    EXPECT_EQ(write_json(back.value()), write_json(r.value()));
}

TEST(JsonWrite, Numbers) {
    EXPECT_EQ(write_json_number(1.15), "1.15");
    // A whole floating-point number keeps ".0"; written as "2" it would be read back as an integer
    // kind.
    EXPECT_EQ(write_json_number(2.0), "2.0");
    EXPECT_EQ(write_json_number(0.0), "0.0");
    EXPECT_EQ(write_json_number(-0.5), "-0.5");
    // JSON has no spelling for NaN or infinity, so both are written as null.
    EXPECT_EQ(write_json_number(std::nan("")), "null");
    EXPECT_EQ(write_json_number(std::numeric_limits<double>::infinity()), "null");
    // The sum is not exactly 0.3, so this compares for equality to show that the written digits
    // lead back to the very same double.
    EXPECT_EQ(std::stod(write_json_number(0.1 + 0.2)), 0.1 + 0.2);
    EXPECT_EQ(write_json(JsonValue::make_int(-7)), "-7");
    EXPECT_EQ(write_json(JsonValue::make_uint(18446744073709551615ull)), "18446744073709551615");
}

TEST(JsonWrite, BuilderAndSet) {
    JsonObjectBuilder b;
    b.add("zoom", JsonValue::make_float(1.0)).add("name", "x").add_opt("opt", std::nullopt);
    JsonValue v = std::move(b).build();
    // set() replaces the value of an existing member in place, so `name` stays between `zoom` and
    // `opt`. The empty optional is written as null and not left out.
    v.set("name", JsonValue::make_string("y"));
    EXPECT_EQ(write_json(v), "{\n  \"zoom\": 1.0,\n  \"name\": \"y\",\n  \"opt\": null\n}");
}

TEST(JsonWrite, TextForFilesRefusesInvalidUtf8AndNamesTheField) {
    // Fills `members` directly, so the invalid names and strings reach the writer as they are.
    // Such values could not come from the parser, which refuses invalid UTF-8.
    auto object = [](std::vector<std::pair<std::string, JsonValue>> members) {
        JsonValue v = JsonValue::make_object();
        for (auto& [k, m] : members) v.members.emplace_back(k, std::move(m));
        return v;
    };
    auto array = [](std::vector<JsonValue> items) {
        JsonValue v = JsonValue::make_array();
        v.items = std::move(items);
        return v;
    };
    const std::string bad = "bad\xff" "name";
    // `field` is the path to the first bad string: member names joined by dots, list positions in
    // brackets from 0, and "(value)" for the root. When a member's name is itself bad, the path
    // says "(name of ...)" and shows the bad byte as U+FFFD, so the error text is valid UTF-8
    // itself.
    struct Case {
        const char* what;
        JsonValue value;
        std::string field;
    } cases[] = {
        {"the root string", JsonValue::make_string(bad), "(value)"},
        {"a member", object({{"name", JsonValue::make_string(bad)}}), "name"},
        {"deep in arrays and objects",
         object({{"version", JsonValue::make_uint(2)},
                 {"profiles", array({object({{"name", JsonValue::make_string("fine é")}}),
                                     object({{"id", JsonValue::make_string("x")}, {"name", JsonValue::make_string(bad)}})})}}),
         "profiles[1].name"},
        {"a member name", object({{"servers", object({{bad, JsonValue::make_null()}})}}), "servers.(name of bad\xEF\xBF\xBDname)"},
        {"a truncated sequence", object({{"label", JsonValue::make_string("\xC3")}}), "label"},
        {"an encoded surrogate", array({JsonValue::make_string("\xED\xA0\x80")}), "[0]"},
        {"an overlong form", object({{"a", array({array({JsonValue::make_string("\xC0\xAF")})})}}), "a[0][0]"},
    };
    for (const auto& c : cases) {
        auto text = write_json_text(c.value);
        ASSERT_FALSE(text.ok()) << c.what;
        EXPECT_EQ(text.error().full(), "Not valid UTF-8: " + c.field) << c.what;
        // message() leaves out the field, which differs from case to case, while full() adds it
        // after a colon.
        EXPECT_EQ(text.error().message(), "Not valid UTF-8") << c.what;  // the part a translation table knows
        EXPECT_EQ(json_invalid_utf8_field(c.value), c.field) << c.what;
    }

    // Valid text of every kind passes, and the text is that of write_json.
    JsonValue fine = object({{"n", JsonValue::make_string("Pénteki \xF0\x9F\x93\x8C modpack")},
                             {"list", array({JsonValue::make_uint(1), JsonValue::make_bool(true), JsonValue::make_null()})},
                             {"ключ", JsonValue::make_float(1.5)}});
    auto text = write_json_text(fine, true, true);
    ASSERT_TRUE(text.ok()) << text.error().full();
    EXPECT_EQ(*text, write_json(fine, true, true));
    EXPECT_EQ(json_invalid_utf8_field(fine), std::nullopt);
    EXPECT_TRUE(parse_json_value(*text).ok());
}
