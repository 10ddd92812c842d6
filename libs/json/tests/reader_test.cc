/*
 * Checks the strict and lenient readers on the trees they build, the positions they record and the
 * errors they give. Expected messages are compared whole, so a change in wording or in column
 * counting shows up here. Further tests drive the cursor's string scanning directly, convert trees
 * to nlohmann values and back, and cover the nesting limit and a leading byte order mark.
 */
#include "libs/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <nlohmann/json.hpp>

namespace tolvane::json {
namespace {

// Returns a marker when the text parses, so an input that is wrongly accepted fails the comparison
// and shows why.
std::string error_of(std::string_view text) {
  auto r = parse_strict(text);
  if (r) return "<parsed>";
  return r.error().message();
}

TEST(JsonReader, KeepsNumberFormsAndMembersInTextOrder) {
  // The kind follows from the text: 18446744073709551615 is the largest 64-bit unsigned integer,
  // and one more becomes a float. "-0" is a float too, since an integer cannot hold the sign of
  // zero.
  auto v = parse_strict(R"({"z": 1, "a": -2, "m": 30.0, "big": 18446744073709551615,
                          "huge": 18446744073709551616, "neg0": -0, "a": "again"})");
  ASSERT_TRUE(v) << v.error().message();
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].key, "z");
  EXPECT_EQ(m[0].value.kind(), Kind::Unsigned);
  EXPECT_EQ(m[1].value.kind(), Kind::Signed);
  EXPECT_EQ(m[1].value.as_signed(), -2);
  EXPECT_EQ(m[2].value.kind(), Kind::Float);
  EXPECT_EQ(m[3].value.as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(m[4].value.kind(), Kind::Float);
  EXPECT_EQ(m[5].value.kind(), Kind::Float);
  // Negative zero compares equal to zero, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(m[5].value.as_float()));
  EXPECT_EQ(m[6].key, "a");  // repeated keys stay, in order
  // With "a" present twice, find gives the later value, not the -2 at index 1.
  EXPECT_EQ(v->find("a")->as_string(), "again");
}

TEST(JsonReader, RecordsWhereValuesBeginAndEnd) {
  //                        0         1         2
  //                        0123456789012345678901234567
  auto v = parse_strict("{\"a\" : [1, \"x\"],\n \"b\": {}}");
  ASSERT_TRUE(v) << v.error().message();
  // Lines count from 1, while columns count the bytes of the line already passed. A value thus
  // begins at the column before its first byte and ends at the one after its last: the "x" at
  // offsets 11 to 13 has begin 11 and end 14.
  EXPECT_EQ(v->begin, (Position{1, 0}));
  EXPECT_EQ(v->end, (Position{2, 9}));
  const auto& a = v->members()[0];
  EXPECT_EQ(a.key_pos, (Position{1, 5}));  // at the colon, past the blank
  EXPECT_EQ(a.value.begin, (Position{1, 7}));
  EXPECT_EQ(a.value.end, (Position{1, 15}));
  EXPECT_EQ(a.value.items()[0].begin, (Position{1, 8}));
  EXPECT_EQ(a.value.items()[0].end, (Position{1, 9}));
  EXPECT_EQ(a.value.items()[1].begin, (Position{1, 11}));
  EXPECT_EQ(a.value.items()[1].end, (Position{1, 14}));
  const auto& b = v->members()[1];
  EXPECT_EQ(b.key_pos, (Position{2, 4}));
  EXPECT_EQ(b.value.begin, (Position{2, 6}));
  EXPECT_EQ(b.value.end, (Position{2, 8}));
}

TEST(JsonReader, NumberAtEndOfTextEndsThere) {
  auto v = parse_strict("  42");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->begin, (Position{1, 2}));
  EXPECT_EQ(v->end, (Position{1, 4}));
  auto w = parse_strict("42 \n");
  ASSERT_TRUE(w);
  // The end stays right behind the last digit, although the reader has to go on through the blank
  // and the line feed to check for trailing characters.
  EXPECT_EQ(w->end, (Position{1, 2}));
}

TEST(JsonReader, SyntaxErrorsAreToldWithTheirPlace) {
  // An error at an offending byte gives that byte's column counted from 1, so the x in "[1,2] x"
  // is at 7. When the text runs out, the column is the number of bytes on the last line, which is
  // 0 for empty text. What was being read decides the wording: "[1" ends in a list, but "[1," ends
  // where a value is due.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
}

// Strings are scanned eight bytes at a time: an escape, a control, a quote and a byte past ASCII
// are each still found at every place in and around such a step, and errors keep their column.
TEST(WholeJsonReader, StringSpecialsAtEveryOffset) {
  auto read = [](const std::string& quoted) {
    return Cursor::run<std::string>(quoted, [](Cursor& c) { return c.read_string(); });
  };
  // The two fillers add up to 19 bytes at each turn, so the special byte moves through the string
  // while the length around it stays the same. Twenty places cover more than two steps of eight.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string before(at, 'a'), after(19 - at, 'b');
    auto escaped = read("\"" + before + "\\n" + after + "\"");
    ASSERT_TRUE(escaped) << at;
    EXPECT_EQ(*escaped, before + "\n" + after);
    // These two bytes are one UTF-8 character, which must come through unchanged wherever it
    // falls.
    auto accented = read("\"" + before + "\xc3\xa9" + after + "\"");
    ASSERT_TRUE(accented) << at;
    EXPECT_EQ(*accented, before + "\xc3\xa9" + after);
    // The opening quote is column 1 and the filler takes the next `at` columns, so the bad byte is
    // in column at + 2: with 7 filler bytes, column 9.
    const std::string column = std::to_string(at + 2);
    EXPECT_EQ(error_of("\"" + before + "\x01" + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    EXPECT_EQ(error_of("\"" + before + "\xff" + after + "\""), "invalid unicode code point at line 1 column " + column);
    // The middle quote ends the string early. The cursor must stop right behind it, having
    // consumed the filler and two quotes, and leave the rest unread.
    const std::string cut = "\"" + before + "\"" + after + "\"";
    Cursor early(cut);
    EXPECT_EQ(early.read_string(), before) << at;
    EXPECT_EQ(early.offset(), at + 2);
  }
}

TEST(JsonReader, RefusesNestingOf128Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_strict(ok));
  // The brackets are balanced, so depth alone can be the reason for the refusal, which comes at
  // the 128th opening one.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
  // A bomb of unclosed lists fails at the limit, without reading the rest.
  std::string bomb(1'000'000, '[');
  EXPECT_EQ(error_of(bomb), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  // Each repetition is five bytes long, so 127 of them take 635 bytes and the 128th brace is in
  // column 636.
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, LenientKeepsLastOfRepeatedKeysSortedWithoutPositions) {
  // The repeated "y" sits in a nested object to show that sorting and keeping the last value apply
  // below the top level too: the inner result is "x" with 2, then "y" with 3.
  auto v = parse_lenient(R"({"b": 1, "a": {"y": 1, "x": 2, "y": 3}, "b": 2})");
  ASSERT_TRUE(v) << v.error().message();
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].key, "a");
  EXPECT_EQ(m[1].key, "b");
  EXPECT_EQ(m[1].value.as_unsigned(), 2u);
  ASSERT_EQ(m[0].value.members().size(), 2u);
  EXPECT_EQ(m[0].value.members()[0].key, "x");
  EXPECT_EQ(m[0].value.members()[1].value.as_unsigned(), 3u);
  EXPECT_FALSE(v->begin.known());
  EXPECT_FALSE(m[0].key_pos.known());

  // The wording matches that of the strict reader, without the " at line L column C" ending.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"[1] 2", "trailing characters"},
      {std::string(128, '['), "recursion limit exceeded"},
      {"{\"a\" 1}", "expected `:`"},
  };
  for (const auto& c : cases) {
    auto r = parse_lenient(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(JsonReader, BridgesToNlohmann) {
  auto v = parse_strict(R"({"z": [1, -1, 1.5, "s", null, true], "a": {"k": 1, "k": 2}})");
  ASSERT_TRUE(v);
  // The default nlohmann object sorts its keys, so "a" moves ahead of "z"; the order-keeping one
  // below leaves "z" first. Both keep the later value of "k".
  nlohmann::json j = to_nlohmann(*v);
  EXPECT_EQ(j.dump(), R"({"a":{"k":2},"z":[1,-1,1.5,"s",null,true]})");
  nlohmann::ordered_json o = to_ordered_nlohmann(*v);
  EXPECT_EQ(o.dump(), R"({"z":[1,-1,1.5,"s",null,true],"a":{"k":2}})");
  Value back = from_nlohmann(j);
  Value lenient = *v;
  // This works in place, hence the copy. A tree that has been through nlohmann must equal the
  // strict tree once its positions, repeats and text order are gone.
  make_lenient(lenient);
  EXPECT_EQ(back, lenient);
  // Index 1 is "z" after sorting. The kinds show that 1 and -1 stay unsigned and signed on the way
  // through nlohmann.
  EXPECT_EQ(back.members()[1].value.items()[0].kind(), Kind::Unsigned);
  EXPECT_EQ(back.members()[1].value.items()[1].kind(), Kind::Signed);
}

// The trees take a text that begins with a UTF-8 byte order mark, as nlohmann's parser does, with
// positions still counted from the first byte.
TEST(LayoutCodec, TreesSkipALeadingByteOrderMark) {
  auto v = parse_strict("\xEF\xBB\xBF{\"a\":1}");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->begin, (Position{1, 3}));
  EXPECT_TRUE(parse_lenient("\xEF\xBB\xBF[]").has_value());
  // Only one mark is skipped, so the second is an unexpected byte in column 4. The literal is
  // split because a hex escape would otherwise take the digit 1 as part of itself.
  EXPECT_EQ(parse_strict("\xEF\xBB\xBF\xEF\xBB\xBF" "1").error().message(), "expected value at line 1 column 4");
}

}  // namespace
}  // namespace tolvane::json
