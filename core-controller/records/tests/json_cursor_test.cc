// The cursor's own rules, seen through the smallest record that keeps unknown values (`MihomoVersion`):
// string escapes, UTF-8, numbers and syntax errors with their positions.
#include <gtest/gtest.h>

#include "core-controller/records/version.h"

namespace tolvane::core_controller {
namespace {

// Reads and writes one body. Keys other than the record's own pass through as generic values,
// which is how these tests reach numbers, arrays and nested objects.
std::string round_trip(std::string_view body) {
  auto v = MihomoVersion::deserialize(body);
  return v ? v->to_json() : "ERROR " + v.error().message();
}

// The written form is canonical and need not match the input bytes. `\/` loses its backslash, 1e2
// becomes 100.0 and -0 becomes -0.0. 18446744073709551615 stays an exact integer, but one more
// turns into floating point. Inside an unknown value, object keys come out sorted and a repeated
// key keeps its last value instead of being refused.
TEST(JsonCursor, TextsAndNumbersReadBack) {
  struct Case {
    std::string_view body;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({"version":"a\/b\"c\\d\b\f\n\r\t"})", R"({"meta":false,"version":"a/b\"c\\d\b\f\n\r\t"})"},
      {R"({"version":"\u0041\u00e9\u20ac\ud83d\ude00"})", "{\"meta\":false,\"version\":\"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}"},
      {"{\"version\":\"\xc3\xa9\x7f\"}", "{\"meta\":false,\"version\":\"\xc3\xa9\x7f\"}"},
      {R"({"version":"\u001f"})", R"({"meta":false,"version":"\u001f"})"},
      {R"({"n":[0,-0,1.5,-2,18446744073709551615,-9223372036854775808,1e2,2.5E-3]})",
       R"({"meta":false,"version":"","n":[0,-0.0,1.5,-2,18446744073709551615,-9223372036854775808,100.0,0.0025]})"},
      {R"({"n":18446744073709551616})", R"({"meta":false,"version":"","n":1.8446744073709552e19})"},
      {R"({"k\u0065y":{"b":1,"a":{"d":[],"c":{}}}})", R"({"meta":false,"version":"","key":{"a":{"c":{},"d":[]},"b":1}})"},
      {R"({"o":{"a":1,"a":2}})", R"({"meta":false,"version":"","o":{"a":2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.body), c.written) << c.body;
}

TEST(JsonCursor, SyntaxErrors) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // What an early end is called depends on where it falls: after `[1` the list is unfinished,
  // after `[1,` a value is awaited, and after `{"n"` the object is unfinished.
  const Case cases[] = {
      {"{\"version\":\"\xff\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"version\":\"\xc3\"}", "invalid unicode code point at line 1 column 13"},
      {R"({"version":"\x"})", "invalid escape at line 1 column 14"},
      {R"({"version":"\u12"})", "invalid escape at line 1 column 17"},
      {R"({"version":"\ud83d"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"version":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"version":"abc)", "EOF while parsing a string at line 1 column 15"},
      {R"({"n":01})", "invalid number at line 1 column 7"},
      {R"({"n":1.})", "invalid number at line 1 column 8"},
      {R"({"n":-})", "invalid number at line 1 column 7"},
      {R"({"n":1e})", "invalid number at line 1 column 8"},
      {R"({"n":1e999})", "number out of range at line 1 column 10"},
      {R"({"n":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"n":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"n":{1:2}})", "key must be a string at line 1 column 7"},
      {R"({"n":nul})", "expected ident at line 1 column 9"},
      {R"({"n":tru)", "EOF while parsing a value at line 1 column 8"},
      {R"({"n":})", "expected value at line 1 column 6"},
      {R"({"n":1 "m":2})", "expected `,` or `}` at line 1 column 8"},
      {"{\"n\":[\n1,\n2,]}", "trailing comma at line 3 column 3"},
      {R"({"n":[1,)", "EOF while parsing a value at line 1 column 8"},
      {R"({"n":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"n":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"n")", "EOF while parsing an object at line 1 column 4"},
      {R"({"n":[)", "EOF while parsing a list at line 1 column 6"},
  };
  // Bodies that are accepted come back as JSON, which lacks the prefix and so fails the case.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.body), "ERROR " + std::string(c.error)) << c.body;
}

}  // namespace
}  // namespace tolvane::core_controller

#include "core-controller/records/tests/json-compare.h"

namespace tolvane::core_controller {
namespace {

// The fixture comparison must still see real differences.
TEST(FixtureComparison, SeesDifferencesButNotMapOrder) {
  using testing::compare_json;
  // `a` matches in place, then `x` meets `y` and the remaining two members are compared without
  // order.
  EXPECT_EQ(compare_json(R"({"a":1,"x":1,"y":2})", R"({"a":1,"y":2,"x":1})"), "");
  // `proxies` is one of the default map keys, so its members may come in a different order from
  // the start.
  EXPECT_EQ(compare_json(R"({"proxies":{"p":1,"q":2}})", R"({"proxies":{"q":2,"p":1}})"), "");
  EXPECT_NE(compare_json(R"({"a":1,"b":2})", R"({"a":1,"b":3})"), "");
  EXPECT_NE(compare_json(R"({"a":1,"b":2})", R"({"a":1})"), "");
  // The extra `b` repeats an existing member exactly, and the member count still gives it away.
  EXPECT_NE(compare_json(R"({"a":1,"b":2})", R"({"a":1,"b":2,"b":2})"), "");
  // Arrays are compared by position, even though objects may be reordered.
  EXPECT_NE(compare_json(R"({"l":[1,2]})", R"({"l":[2,1]})"), "");
  EXPECT_NE(compare_json(R"({"a":"1"})", R"({"a":1})"), "");
}

}  // namespace
}  // namespace tolvane::core_controller

#include "libs/json/reader.h"

namespace tolvane::core_controller {
namespace {

// The cursor and the project's strict JSON reader tell syntax errors the same way, so a reply reads
// the same whichever layer meets the fault.
TEST(JsonCursor, SyntaxErrorsMatchTheStrictReader) {
  // Well formed apart from its depth of 128, so the nesting limit is the one thing that can refuse
  // it.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // Invalid texts of many kinds: cut-off input, bad separators, numbers, escapes, UTF-8 and
  // surrogates. `1 2` and `{} {}` begin with a complete value, so both readers must also look at
  // what follows it.
  const std::string_view texts[] = {
      "", " ", "[1,2] x", "{} {}", "1 2", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "[1 2]", "{1:2}",
      "{\"a\":1,2}", "[tru]", "nul", "[", "[1", "[1,", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,",
      "\"abc", "\"\\x\"", "\"\\u12\"", "01", "1.", "-", "1e", "1e999", "[1.5e]", "\"a\tb\"", "{\"a\":\n  [1,\n  ]}",
      "\"\xff\"", "\"\xc3\"", "\"\\ud83d\"", "\"\\ud83d\\u0041\"", "\"\\ude00\"", "[-0.]", "[\"a\"x]", deep,
  };
  for (std::string_view text : texts) {
    auto strict = json::parse_strict(text);
    // Stops before `error()` is called on a successful result.
    ASSERT_FALSE(strict.has_value()) << text;
    auto ours = json::Cursor::run<JsonValue>(text, [](json::Cursor& c) { return c.read_value(); });
    ASSERT_FALSE(ours.has_value()) << text;
    // The message includes line and column, so the two readers have to agree on the position as
    // well as the wording.
    EXPECT_EQ(ours.error().message(), strict.error().message()) << text;
  }
}

}  // namespace
}  // namespace tolvane::core_controller
