/*
 * Checks the exact text the emitter writes and that parsing this text gives the same values back.
 * Most tests build a Value or parse one, pass it to to_string and compare the bytes; a few drive
 * an Emitter directly, one call per key, value or bracket. Exact comparison pins layout and
 * quoting, and reading back shows that no scalar changed its kind or text. The last test does the
 * second half alone, over seeded random texts in each style and in four positions.
 */
#include "libs/yaml/emitter.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

namespace tolvane::yaml {
namespace {

// A failed parse is reported here and gives an empty string, so the comparison in the caller fails
// too instead of reading a missing value.
std::string reemit(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? to_string(*v) : "";
}

// Re-emitting must give the text itself and read back to the same value.
void expect_round_trip(std::string_view text) {
  EXPECT_EQ(reemit(text), text);
  auto a = parse(text);
  auto b = parse(reemit(text));
  // ASSERT leaves just this helper; the calling test goes on with its next statement.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// The text is both input and expected output. It pins that a sequence under a key starts at the
// key's own column, that a sequence inside a sequence shares the dash's line, and that empty
// collections use the flow form.
TEST(Emitter, BlockLayoutOfAProfile) {
  expect_round_trip(
      "mixed-port: 7890\n"
      "allow-lan: false\n"
      "dns:\n"
      "  enable: true\n"
      "  nameserver:\n"
      "  - 223.5.5.5\n"
      "  - https://doh.pub/dns-query\n"
      "  fallback-filter:\n"
      "    geoip: true\n"
      "proxies:\n"
      "- name: HK 01\n"
      "  type: ss\n"
      "  port: 443\n"
      "  plugin-opts:\n"
      "    mode: websocket\n"
      "- - nested\n"
      "  - - deeper\n"
      "- []\n"
      "- {}\n"
      "empty-list: []\n"
      "empty-map: {}\n"
      "rules:\n"
      "- DOMAIN-SUFFIX,google.com,PROXY\n"
      "- MATCH,DIRECT\n");
}

// Single quotes are the usual remedy, with a quote inside doubled: 'q' becomes '''q'''. Tabs and
// control characters need escapes, which YAML has only in double quotes. Texts such as "yes",
// "1.2.3" and "-x" guard the other side: they read back as texts unquoted and must stay bare.
TEST(Emitter, TextRuleQuotesLookAlikes) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"true", "'true'"},   {"False", "'False'"}, {"0123", "'0123'"},   {"~", "'~'"},
      {"null", "'null'"},   {"1e3", "'1e3'"},     {":", "':'"},         {"", "''"},
      {"8080", "'8080'"},   {"-1", "'-1'"},       {".inf", "'.inf'"},   {"0x1F", "'0x1F'"},
      {"yes", "yes"},       {"1.2.3", "1.2.3"},   {"a: b", "'a: b'"},   {"a #b", "'a #b'"},
      {"a#b", "a#b"},       {"*.lan", "'*.lan'"}, {"+.local", "+.local"}, {"- x", "'- x'"},
      {"-x", "-x"},         {"it's", "it's"},     {"'q'", "'''q'''"},   {" lead", "' lead'"},
      {"trail ", "'trail '"}, {"a\tb", "\"a\\tb\""}, {"bell\x07", "\"bell\\a\""}, {"\xC2\x85", "\"\\N\""},
      {"[x]", "'[x]'"},     {"{x}", "'{x}'"},     {"@at", "'@at'"},     {"%p", "'%p'"},
      {"? q", "'? q'"},     {"?q", "?q"},         {"---", "'---'"},     {"日本語", "日本語"},
      {"🇭🇰 香港 01", "🇭🇰 香港 01"},
  };
  for (const auto& c : cases) {
    Emitter e;
    ASSERT_TRUE(e.begin_mapping());
    ASSERT_TRUE(e.string("k"));
    ASSERT_TRUE(e.string(c.text));
    ASSERT_TRUE(e.end_mapping());
    EXPECT_EQ(e.text(), std::string("k: ") + c.written + "\n") << c.text;
    auto back = parse(e.text());
    ASSERT_TRUE(back) << c.text;
    // The kind is checked before the text, because an unquoted 8080 would come back as an integer.
    ASSERT_TRUE(back->get("k")->is_string()) << c.text;
    EXPECT_EQ(*back->get("k")->as_string(), c.text);
  }
}

// Texts of printable ASCII are told apart eight bytes at a time: whatever makes a text need quotes
// is still seen at every place in and around such a step, as a value and as a key.
TEST(WholeEmitter, QuotingIsSeenAtEveryOffset) {
  // Puts the same text into one document twice, as the value of "k" and as a key, and the lambda
  // named both spells out the two expected lines.
  auto written = [](const std::string& text) {
    Mapping m;
    m.insert("k", text);
    m.insert(text, 1);
    return to_string(Value(m));
  };
  auto both = [](const std::string& w) { return "k: " + w + "\n" + w + ": 1\n"; };
  // 17 filler bytes and one inserted byte make 18: two whole steps of eight and two bytes more.
  // Moving the insertion from 0 to 17 covers both ends, the step borders and the tail.
  for (std::size_t at = 0; at < 18; ++at) {
    // With at = 3 this is "aaa", then the inserted piece, then fourteen b's.
    const std::string before(at, 'a'), after(17 - at, 'b');
    EXPECT_EQ(written(before + "\x7f" + after), both("\"" + before + "\\x7F" + after + "\"")) << at;
    EXPECT_EQ(written(before + "\t" + after), both("\"" + before + "\\t" + after + "\"")) << at;
    EXPECT_EQ(written(before + ": " + after), both("'" + before + ": " + after + "'")) << at;
    EXPECT_EQ(written(before + " #" + after), both("'" + before + " #" + after + "'")) << at;
    // A colon or a hash inside a word needs nothing, except a colon at the end and a hash at the start;
    // a space only at either end.
    const std::string colon = before + ":" + after, hash = before + "#" + after, spaced = before + " " + after;
    EXPECT_EQ(written(colon), both(at == 17 ? "'" + colon + "'" : colon)) << at;
    EXPECT_EQ(written(hash), both(at == 0 ? "'" + hash + "'" : hash)) << at;
    EXPECT_EQ(written(spaced), both(at == 0 || at == 17 ? "'" + spaced + "'" : spaced)) << at;
  }
}

TEST(Emitter, KeysFollowTheTextRuleToo) {
  Mapping m;
  m.insert("true", 1);
  m.insert("0123", 2);
  m.insert("", 3);
  // An integer key and a null key are written bare, while the text keys that look like other kinds
  // get quotes, so the two sorts stay apart when read back.
  m.insert(Value(5), "five");
  m.insert(Value(), "null key");
  EXPECT_EQ(to_string(Value(m)), "'true': 1\n'0123': 2\n'': 3\n5: five\nnull: null key\n");
}

TEST(Emitter, MultiLineTexts) {
  Mapping m;
  // The sign after the bar records the line feeds at the end of the text: "|-" for none, "|" for
  // one, "|+" for more. A wrong sign would add or lose line feeds on reading.
  m.insert("strip", "line1\nline2");
  m.insert("clip", "line1\nline2\n");
  m.insert("keep", "line1\n\n");
  // Leading spaces need the explicit indentation digit in "|2-". Without it a reader would take
  // the indentation from the first line, four columns, and lose the two that belong to the text.
  m.insert("lead", "  indented\nnext");
  m.insert("blank", "a\n\nb");
  // A blank before a line feed sends the text to double quotes, with the break written as \n.
  m.insert("spaces", "trailing \nspace");
  Mapping inner;
  inner.insert("pac", "function F() {\n  return \"DIRECT\";\n}\n");
  m.insert("inner", inner);
  Value::Sequence list{Value("x\ny")};
  m.insert("list", list);
  const std::string text = to_string(Value(m));
  EXPECT_EQ(text,
            "strip: |-\n  line1\n  line2\n"
            "clip: |\n  line1\n  line2\n"
            "keep: |+\n  line1\n\n"
            "lead: |2-\n    indented\n  next\n"
            "blank: |-\n  a\n\n  b\n"
            "spaces: \"trailing \\nspace\"\n"
            "inner:\n  pac: |\n    function F() {\n      return \"DIRECT\";\n    }\n"
            "list:\n- |-\n  x\n  y\n");
  auto back = parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(m));
}

TEST(Emitter, LongLinesAreNeverFoldedAndUnicodeStaysRaw) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "localhost;127.*;10.* ";
  long_text += "end";
  Mapping m;
  m.insert("bypass", long_text);
  // The tab forces double quotes, so a long quoted text is tested for folding too.
  m.insert("quoted", "needs \"quotes\"\t" + long_text);
  m.insert("font", "微软雅黑, Ünïcödé");
  const std::string text = to_string(Value(m));
  // One line feed for each of the three entries. The long text has over 4,000 characters and 200
  // spaces where a line could be folded, so a single fold would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.find("font: 微软雅黑, Ünïcödé\n"), std::string::npos);
  auto back = parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(m));
}

// Quoted and literal texts keep their style, even where the text rule would ask for no quotes.
// Numbers, booleans and null are rewritten from their value instead: 0x1F returns as 31, and 1e3
// as 1000.0, whose point makes it read as a float again.
TEST(Emitter, ParsedQuotedAndBlockStylesAreKept) {
  expect_round_trip("a: \"double\"\nb: 'single'\nc: |-\n  lit\n  eral\nd: plain\n");
  // A folded block comes back as a literal one with the same text.
  EXPECT_EQ(reemit("f: >-\n  one\n  two\n"), "f: one two\n");
  // In a folded block a blank line stands for one line feed, so the text is "one\ntwo\n" and fits
  // a plain "|". The case before it folds to "one two", which has no break left and needs no
  // block.
  EXPECT_EQ(reemit("f: >\n  one\n\n  two\n"), "f: |\n  one\n  two\n");
  // Canonical forms for resolved scalars.
  EXPECT_EQ(reemit("a: 0x1F\nb: ~\nc: TRUE\nd: 1.50\ne: -.INF\nf: 1e3\n"),
            "a: 31\nb: null\nc: true\nd: 1.5\ne: -.inf\nf: 1000.0\n");
}

// The value was read as plain, and writing the new text in that style would turn it into a
// boolean. An edit through the pointer from as_string must therefore still meet the text rule.
TEST(Emitter, AStringEditedAfterReadingIsQuotedAgain) {
  auto v = parse("a: hello\n");
  ASSERT_TRUE(v);
  *v->get("a")->as_string() = "true";
  EXPECT_EQ(to_string(*v), "a: 'true'\n");
}

TEST(Emitter, TagsComplexKeysAndRoots) {
  expect_round_trip("a: !Ref x\nb: !Sub\n  k: v\nc: !!binary aGk=\n");
  expect_round_trip("? - a\n  - b\n: complex\n");
  // Read as an ordinary key, but at 140 characters written in the explicit "? " form. The expected
  // text differs from the input, so expect_round_trip would not do here.
  std::string long_key(140, 'k');
  EXPECT_EQ(reemit(long_key + ": v\n"), "? " + long_key + "\n: v\n");
  EXPECT_EQ(to_string(Value("just text")), "just text\n");
  EXPECT_EQ(to_string(Value("two\nlines")), "|-\n  two\n  lines\n");
  EXPECT_EQ(to_string(Value()), "null\n");
  EXPECT_EQ(to_string(Value::sequence()), "[]\n");
  EXPECT_EQ(to_string(Value::mapping()), "{}\n");
}

// Inside a mapping the calls alternate between key and value, and string serves for both. The
// asserts stop the test at the first refused call, since later calls depend on the position it
// leaves.
TEST(Emitter, StreamingWithStyleControl) {
  Emitter e;
  ASSERT_TRUE(e.begin_mapping());
  ASSERT_TRUE(e.string("app_log_level"));
  ASSERT_TRUE(e.null());
  ASSERT_TRUE(e.string("port"));
  ASSERT_TRUE(e.unsigned_integer(65535));
  ASSERT_TRUE(e.string("timeout"));
  ASSERT_TRUE(e.integer(-32768));
  ASSERT_TRUE(e.string("forced"));
  // A requested style wins over the text rule: "plain" would need no quotes.
  ASSERT_TRUE(e.scalar("plain", ScalarStyle::DoubleQuoted));
  ASSERT_TRUE(e.string("single"));
  ASSERT_TRUE(e.scalar("it's", ScalarStyle::SingleQuoted));
  ASSERT_TRUE(e.string("menu_order"));
  ASSERT_TRUE(e.begin_sequence());
  ASSERT_TRUE(e.end_sequence());
  ASSERT_TRUE(e.string("test_list"));
  ASSERT_TRUE(e.begin_sequence());
  ASSERT_TRUE(e.begin_mapping());
  ASSERT_TRUE(e.string("uid"));
  ASSERT_TRUE(e.string("u1"));
  ASSERT_TRUE(e.string("name"));
  ASSERT_TRUE(e.null());
  ASSERT_TRUE(e.end_mapping());
  ASSERT_TRUE(e.end_sequence());
  // Closing the inner collections is not enough; the emitter is done once the root mapping has
  // ended.
  EXPECT_FALSE(e.done());
  ASSERT_TRUE(e.end_mapping());
  EXPECT_TRUE(e.done());
  EXPECT_EQ(e.text(),
            "app_log_level: null\nport: 65535\ntimeout: -32768\nforced: \"plain\"\nsingle: 'it''s'\n"
            "menu_order: []\ntest_list:\n- uid: u1\n  name: null\n");
  // A finished emitter refuses another root, and a fresh one refuses an end without a begin.
  EXPECT_FALSE(e.string("second root"));
  Emitter bad;
  EXPECT_FALSE(bad.end_mapping());
  ASSERT_TRUE(bad.begin_mapping());
  ASSERT_TRUE(bad.string("k"));
  EXPECT_FALSE(bad.end_mapping());  // a key without a value
}

// A block scalar can't hold U+0085, U+2028 or U+2029: beside a line feed they go double-quoted.
TEST(ReviewYamlRoundTrip, OtherLineBreaksBesideALineFeedAreEscaped) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The line feed in each text would otherwise lead to a literal block. The escapes are \L for
  // U+2028, \P for U+2029 and \N for U+0085.
  const Case cases[] = {
      {"a {}\n/* \xE2\x80\xA8 */\n", "\"a {}\\n/* \\L */\\n\""},
      {"one\ntwo\xE2\x80\xA9three", "\"one\\ntwo\\Pthree\""},
      {"\xC2\x85\nx", "\"\\N\\nx\""},
  };
  for (const auto& c : cases) {
    Mapping theme;
    theme.insert("css_injection", c.text);
    const std::string out = to_string(Value(theme));
    EXPECT_EQ(out, std::string("css_injection: ") + c.written + "\n");
    auto back = parse(out);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back->get("css_injection")->as_string(), c.text);
  }
}

// Bytes outside printable ASCII as \xNN, so that a failing case can be read and pasted.
std::string escaped(std::string_view text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as large numbers and print as two hex digits. The
  // backslash is escaped as well, which keeps a real one apart from the start of an escape.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') out += static_cast<char>(c);
    else out += fmt::format("\\x{:02X}", c);
  }
  return out;
}

// Random texts built from the pieces that decide a scalar's style: every line-break kind, both
// quotes, blanks at either end, comment and mapping indicators, look-alikes of other kinds, control
// characters and characters past the BMP. Each is written in every requested style and in every
// position a scalar can take; each must read back as the same text.
TEST(ReviewYamlRoundTrip, SeededRandomTextsReadBackEqual) {
  // Neighbouring pieces also form new cases: "\r" then "\n" makes one line break, and ":" then " "
  // makes a mapping indicator.
  static constexpr std::string_view kPieces[] = {
      "\n", "\n\n", "\r", "\r\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", " ", "  ", "\t", "'", "\"", "\\",
      "#", " #", ": ", ":", "- ", "-", "? ", "?", ",", "[", "]", "{", "}", "&", "*", "!", "|", ">", "%", "@",
      "`", "---", "...", "<<", "~", "null", "true", "0", "017", "1.5", "0x1F", "a", "b", "word", "é", "香港",
      "\xC2\xA0", "\xEF\xBB\xBF", "\x01", "\x1B", "\x7F", "\xC2\x9F", "\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0",
      "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD"};
  static constexpr ScalarStyle kStyles[] = {ScalarStyle::Any, ScalarStyle::Plain, ScalarStyle::SingleQuoted,
                                            ScalarStyle::DoubleQuoted, ScalarStyle::Literal, ScalarStyle::Folded};
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20240611);
  // Both bounds are inclusive, hence the - 1. The length may be 0, which brings in the empty text.
  std::uniform_int_distribution<std::size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 9);
  // Indexed by the style's enum value. kStyles must list the styles without gaps from 0, or the
  // index would pass the end.
  int failures[std::size(kStyles)] = {};
  // A null back stands for a document that did not parse or came back in another shape, and counts
  // as a failure like a changed text.
  auto check = [&](const std::string& text, ScalarStyle style, std::string_view where,
                   const std::string& written, const Value* back) {
    if (back && back->is_string() && *back->as_string() == text) return;
    // The first few of each requested style are shown.
    if (++failures[static_cast<int>(style)] <= 3)
      ADD_FAILURE() << where << " style " << static_cast<int>(style) << " text \"" << escaped(text) << "\" written as \""
                    << escaped(written) << "\"";
  };
  // 6,000 texts in 6 styles and 4 positions make 144,000 checks. ADD_FAILURE does not stop the
  // test, so the counts cover the whole run.
  for (int n = 0; n < 6000; ++n) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += kPieces[piece(rng)];
    for (ScalarStyle style : kStyles) {
      const Value scalar = Value::text(text, style);
      // As a root, a mapping value two levels down, a sequence item under a key, and a key.
      {
        const std::string out = to_string(scalar);
        auto back = parse(out);
        check(text, style, "root", out, back ? &*back : nullptr);
      }
      {
        Mapping inner;
        inner.insert("k", scalar);
        Mapping outer;
        outer.insert("outer", Value(inner));
        // The 1 after the scalar gives it a neighbour: a scalar that ran on too far would swallow
        // it and differ from the text.
        outer.insert("list", Value(Value::Sequence{scalar, Value(1)}));
        const std::string out = to_string(Value(outer));
        auto back = parse(out);
        const Value* v = back ? back->get("outer") : nullptr;
        check(text, style, "nested value", out, v ? v->get("k") : nullptr);
        const Value* list = back ? back->get("list") : nullptr;
        // The shape is checked step by step before front(), which needs a sequence with at least
        // one item.
        const Value* item = list && list->is_sequence() && !list->as_sequence()->empty() ? &list->as_sequence()->front() : nullptr;
        check(text, style, "sequence item", out, item);
      }
      {
        Mapping m;
        m.insert(scalar, "v");
        m.insert("next", "w");
        const std::string out = to_string(Value(m));
        auto back = parse(out);
        const Mapping* bm = back ? back->as_mapping() : nullptr;
        // No run of pieces spells "next", so the two keys differ and a correct reading has two
        // entries. Any other size means the key was split or merged.
        const Value* key = bm && bm->size() == 2 ? &bm->at(0).key() : nullptr;
        check(text, style, "key", out, key);
      }
    }
  }
  // Checks the totals, since failures past the third of a style were counted without being shown.
  for (ScalarStyle style : kStyles)
    EXPECT_EQ(failures[static_cast<int>(style)], 0) << "failures in style " << static_cast<int>(style);
}

}  // namespace
}  // namespace tolvane::yaml
