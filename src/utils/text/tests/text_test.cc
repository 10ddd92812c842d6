#include <gtest/gtest.h>

#include "src/utils/text/percent.h"
#include "libs/base/space.h"
#include "src/utils/text/split.h"

namespace tolvane::utils::text {
namespace {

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
