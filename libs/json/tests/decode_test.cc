/*
 * Checks how parsed values become typed ones, down to the exact wording of the errors. The cases
 * parse a small text, pick a value or member out of the tree and hand it to a decoding function or
 * an error builder. Trees from parse_strict put a line and column into the message, while the tree
 * from parse_lenient leaves them out.
 */
#include "libs/json/decode.h"

#include <gtest/gtest.h>

#include "libs/json/reader.h"

namespace tolvane::json {
namespace {

// Reads {"v": ...} and hands the member's value to `read`.
template <class F>
std::string error_reading(std::string_view text, F read) {
  auto doc = parse_strict(text);
  // The "parse: " prefix keeps a mistake in a test's own text from passing for an error of the
  // decoding function.
  if (!doc) return "parse: " + doc.error().message();
  auto r = read(doc->members().at(0).value);
  if (r) return "<ok>";
  return r.error().message();
}

TEST(JsonDecode, ValueRulesTellWhatWasFoundAndWhere) {
  auto u16 = [](const Value& v) { return read_int<std::uint16_t>(v); };
  auto i16 = [](const Value& v) { return read_int<std::int16_t>(v); };
  auto u64 = [](const Value& v) { return read_int<std::uint64_t>(v); };
  auto i64 = [](const Value& v) { return read_int<std::int64_t>(v); };
  auto usize = [](const Value& v) { return read_usize(v); };
  auto str = [](const Value& v) { return read_string(v); };
  auto boolean = [](const Value& v) { return read_bool(v); };
  EXPECT_EQ(error_reading(R"({"v": 65535})", u16), "<ok>");
  // A scalar is reported at its end, a list or map at its beginning. Here the digits fill columns
  // 7 to 11, which gives 11; the list and the map below have six bytes before them, which gives 6.
  EXPECT_EQ(error_reading(R"({"v": 65536})", u16), "invalid value: integer `65536`, expected u16 at line 1 column 11");
  EXPECT_EQ(error_reading(R"({"v": -1})", u16), "invalid value: integer `-1`, expected u16 at line 1 column 8");
  // A fraction makes the number the wrong type even when it is whole, whereas an integer out of
  // range is the right type with an invalid value.
  EXPECT_EQ(error_reading(R"({"v": 7897.0})", u16), "invalid type: floating point `7897.0`, expected u16 at line 1 column 12");
  EXPECT_EQ(error_reading(R"({"v": "7897"})", u16), "invalid type: string \"7897\", expected u16 at line 1 column 12");
  EXPECT_EQ(error_reading(R"({"v": [1]})", u16), "invalid type: sequence, expected u16 at line 1 column 6");
  EXPECT_EQ(error_reading(R"({"v": {}})", u16), "invalid type: map, expected u16 at line 1 column 6");
  EXPECT_EQ(error_reading(R"({"v": null})", u16), "invalid type: null, expected u16 at line 1 column 10");
  EXPECT_EQ(error_reading(R"({"v": -32768})", i16), "<ok>");
  EXPECT_EQ(error_reading(R"({"v": 32768})", i16), "invalid value: integer `32768`, expected i16 at line 1 column 11");
  EXPECT_EQ(error_reading(R"({"v": -1})", u64), "invalid value: integer `-1`, expected u64 at line 1 column 8");
  EXPECT_EQ(error_reading(R"({"v": -1})", usize), "invalid value: integer `-1`, expected usize at line 1 column 8");
  // This is 2^63, one past the largest i64. The tree still holds it as an integer, so the error is
  // about the value and not the type.
  EXPECT_EQ(error_reading(R"({"v": 9223372036854775808})", i64),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25");
  // An exponent makes a float as well, and the message writes the number out as 100.0 instead of
  // quoting the text.
  EXPECT_EQ(error_reading(R"({"v": 1e2})", i64), "invalid type: floating point `100.0`, expected i64 at line 1 column 9");
  EXPECT_EQ(error_reading(R"({"v": 5})", str), "invalid type: integer `5`, expected a string at line 1 column 7");
  EXPECT_EQ(error_reading(R"({"v": "true"})", boolean), "invalid type: string \"true\", expected a boolean at line 1 column 12");
  EXPECT_EQ(error_reading(R"({"v": 1})", boolean), "invalid type: integer `1`, expected a boolean at line 1 column 7");
  EXPECT_EQ(error_reading(R"({"v": false})", str), "invalid type: boolean `false`, expected a string at line 1 column 11");
  EXPECT_EQ(error_reading("{\"v\": \"a\\\"b\\n\\u0001\"}", u16),
            "invalid type: string \"a\\\"b\\n\\u{1}\", expected u16 at line 1 column 20");
  EXPECT_EQ(error_reading(R"({"v": 0.1})", u16), "invalid type: floating point `0.1`, expected u16 at line 1 column 9");
  // The position is that of the offending element, whose last byte is in column 16, not that of
  // the list.
  EXPECT_EQ(error_reading(R"({"v": ["a", null]})", [](const Value& v) { return read_string_list(v); }),
            "invalid type: null, expected a string at line 1 column 16");
}

TEST(JsonDecode, FieldErrorsOfRecords) {
  auto doc = parse_strict("{\"a\": 1,\n \"a\" : 2}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(duplicate_field(doc->members()[1]).message(), "duplicate field `a` at line 2 column 5");
  auto empty = parse_strict("{}");
  EXPECT_EQ(missing_field(*empty, "enabled").message(), "missing field `enabled` at line 1 column 2");
  auto list = parse_strict(R"(["a", "b"])");
  // A wrong length is placed at the end of the list, after all ten bytes, but the surplus item
  // below at its own first character, column 7.
  EXPECT_EQ(invalid_length(*list, 2, "struct X with 4 elements").message(),
            "invalid length 2, expected struct X with 4 elements at line 1 column 10");
  EXPECT_EQ(trailing_characters(list->items()[1]).message(), "trailing characters at line 1 column 7");
  std::string_view variants[] = {"rule", "global", "direct"};
  auto mode = parse_strict(R"("Rule")");
  // Variants match by exact case, and a match returns the index in the list, so "direct" gives 2.
  EXPECT_EQ(read_variant(*mode, variants, "a mode").error().message(),
            "unknown variant `Rule`, expected one of `rule`, `global`, `direct` at line 1 column 6");
  auto ok = parse_strict(R"("direct")");
  EXPECT_EQ(*read_variant(*ok, variants, "a mode"), 2u);
}

TEST(JsonDecode, LenientTreesTellNoPosition) {
  auto doc = parse_lenient(R"({"v": 65536})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(read_int<std::uint16_t>(doc->members()[0].value).error().message(),
            "invalid value: integer `65536`, expected u16");
  // Null is a success holding an empty optional, so the outer result and the inner value are
  // checked separately.
  auto opt = read_optional(Value::null(), [](const Value& v) { return read_string(v); });
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
}

TEST(JsonDecode, FloatsAreToldWithoutExponent) {
  EXPECT_EQ(float_text(30.0), "30.0");
  EXPECT_EQ(float_text(0.1), "0.1");
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(float_text(1e-7), "0.0000001");
}

}  // namespace
}  // namespace tolvane::json
