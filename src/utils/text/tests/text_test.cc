#include <gtest/gtest.h>

#include "src/utils/text/percent.h"
#include "src/utils/text/space.h"
#include "src/utils/text/split.h"
#include "src/utils/text/utf8.h"

namespace tolvane::utils::text {
namespace {

TEST(Utf8, ValidityAndLossyForm) {
  struct Row {
    std::string in;
    bool valid;
    std::string lossy;
  } rows[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", true, "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                       // overlong '/'
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},       // a surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"x\xE4\xB8", false, "x\xEF\xBF\xBD\xEF\xBF\xBD"},                     // cut short
  };
  for (const auto& r : rows) {
    EXPECT_EQ(valid_utf8(r.in), r.valid) << r.in;
    EXPECT_EQ(utf8_lossy(r.in), r.lossy) << r.in;
  }
}

// ASCII is skipped eight bytes at a time: a faulty or multi-byte sequence is judged wherever it
// falls in and around such a step.
TEST(Utf8, ValidityAtEveryOffset) {
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\x80"}) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text(17, 'a');
      EXPECT_FALSE(valid_utf8(text.substr(0, at) + bad + text.substr(at))) << at;
      EXPECT_TRUE(valid_utf8(text.substr(0, at) + "\xe2\x82\xac\xf0\x9f\x98\x80" + text.substr(at))) << at;
    }
  }
}

TEST(UnicodeSpace, EveryWhiteSpaceCharacterAtEitherEnd) {
  // Each White_Space character alone, then as padding on both sides of a word.
  const std::string_view spaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                     "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                     "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view sp : spaces) {
    SCOPED_TRACE(::testing::PrintToString(std::string(sp)));
    EXPECT_EQ(unicode_space_at_front(sp), sp.size());
    EXPECT_EQ(unicode_space_at_back(sp), sp.size());
    const std::string padded = std::string(sp) + std::string(sp) + "a b" + std::string(sp);
    EXPECT_EQ(trim_unicode_space(padded), "a b");
  }
}

TEST(UnicodeSpace, LookalikesAndBrokenBytesStay) {
  struct Row {
    std::string in;
    std::string trimmed;
  } rows[] = {
      {"", ""},
      {"   ", ""},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // U+200B ZERO WIDTH SPACE is no White_Space
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},
      {"\xC2", "\xC2"},                           // a cut-short U+00A0
      {"\xA0" "a", "\xA0" "a"},                   // a lone continuation byte
      {"a\xE3\x80", "a\xE3\x80"},                // a cut-short U+3000 at the back
      {"\xE2\x80\x80\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.in));
    EXPECT_EQ(trim_unicode_space(r.in), r.trimmed);
  }
  EXPECT_EQ(unicode_space_at_front("x "), 0u);
  EXPECT_EQ(unicode_space_at_back(" x"), 0u);
}

TEST(Split, KeepsEveryPieceEmptyOnesToo) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split("", ';'), (Pieces{""}));
  EXPECT_EQ(split("a", ';'), (Pieces{"a"}));
  EXPECT_EQ(split("a;b", ';'), (Pieces{"a", "b"}));
  EXPECT_EQ(split(";a;;b;", ';'), (Pieces{"", "a", "", "b", ""}));
  EXPECT_EQ(split("a.b", ';'), (Pieces{"a.b"}));
}

TEST(Percent, DecodesEscapesAndKeepsTheRest) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"my%20sub", "my sub"}, {"%E4%b8%AD", "\xE4\xB8\xAD"}, {"%41", "A"}, {"100%", "100%"},
      {"%4", "%4"},           {"%zz%41", "%zzA"},            {"%%41", "%A"}, {"%FF", "\xFF"},
      {"%+4", "%+4"},         {"%-1", "%-1"},                {"% 4", "% 4"},
  };
  for (const auto& r : rows) EXPECT_EQ(percent_decode_bytes(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace tolvane::utils::text
