/*
 * Compares the writer's output byte for byte with expected texts: escapes, float layout, commas
 * and member order. The later tests also take trees from nlohmann and from the strict parser, to
 * show which key order each one keeps.
 */
#include "libs/json/writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/json/reader.h"

namespace tolvane::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(quote("a\"b\\c\td\x01/\x7f\xc3\xa9\b\f\n\r\x1f"),
            "\"a\\\"b\\\\c\\td\\u0001/\x7f\xc3\xa9\\b\\f\\n\\r\\u001f\"");
}

// Plain text is copied eight bytes at a time: every character that needs an escape is still found
// at every place in and around such a step.
TEST(JsonWriter, EscapesAtEveryOffset) {
  for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'a');
      text[at] = special;
      // The expected text borrows the escape from quote itself: substr drops its opening quote and
      // pop_back its closing one, leaving the bare escape between the two plain parts.
      std::string want = "\"" + text.substr(0, at) + quote(std::string(1, special)).substr(1);
      want.pop_back();
      want += text.substr(at + 1) + "\"";
      EXPECT_EQ(quote(text), want) << at;
    }
  }
  EXPECT_EQ(quote(std::string(19, ' ') + "\x20\x7f\xc3\xa9"), "\"" + std::string(20, ' ') + "\x7f\xc3\xa9\"");
}

TEST(JsonWriter, FloatsAreShortestWithPointOrExponent) {
  struct Case {
    double d;
    // 1e15 is the largest power of ten written in full; 1e16 switches to an exponent.
    const char* text;
  } cases[] = {{30.0, "30.0"},     {0.1, "0.1"},       {-1.5, "-1.5"},   {1e300, "1e300"},
               {1e16, "1e16"},     {1e15, "1000000000000000.0"},           {0.0001, "0.0001"},
               {1e-7, "1e-7"},     {1.25e-7, "1.25e-7"}, {123.456, "123.456"}, {0.0, "0.0"}};
  for (const auto& c : cases) {
    std::string out;
    append_float(out, c.d);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, WritesCompactMembersInCallOrder) {
  Writer w;
  w.begin_object().key("z").number(std::uint64_t{18446744073709551615ull}).key("a").begin_array();
  w.number(std::int64_t{-32768}).null().boolean(true).string("x").end_array();
  // The default nlohmann object sorts its keys, so b, a comes out as a, b, while the writer's own
  // keys stay in call order.
  w.key("n").value(nlohmann::json::parse(R"({"b":1,"a":[2.0]})"));
  w.key("e").begin_object().end_object().end_object();
  EXPECT_EQ(w.text(), R"({"z":18446744073709551615,"a":[-32768,null,true,"x"],"n":{"a":[2.0],"b":1},"e":{}})");
}

TEST(JsonWriter, TreeRoundTripsThroughText) {
  // The escaped é comes back as raw UTF-8, and the repeated k survives.
  std::string text = R"({"z":[1,-1,1.5,"\u00e9\n",null,true,{}],"a":{"k":1,"k":2}})";
  auto v = parse_strict(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), "{\"z\":[1,-1,1.5,\"\xc3\xa9\\n\",null,true,{}],\"a\":{\"k\":1,\"k\":2}}");
}

}  // namespace
}  // namespace tolvane::json
