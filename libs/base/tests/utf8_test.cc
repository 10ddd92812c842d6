/*
 * Checks the strict UTF-8 reading through both entry points. One table pins validity and the lossy
 * text for the same input, a sweep moves good and faulty sequences through the eight-byte ASCII
 * steps, and a last table covers short cases for validity alone.
 */
#include "libs/base/utf8.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(Utf8, ValidityAndLossyForm) {
  struct Row {
    std::string in;
    bool valid;
    // ED A0 80 gives three marks: the lead fails as a surrogate, then A0 and 80 fail one by one as
    // continuation bytes without a lead.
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
    // At 7 a multi-byte sequence straddles the first step's edge. At 17 it ends the text, so E2 82
    // is cut short there by the end and elsewhere by an 'a'.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text(17, 'a');
      EXPECT_FALSE(valid_utf8(text.substr(0, at) + bad + text.substr(at))) << at;
      EXPECT_TRUE(valid_utf8(text.substr(0, at) + "\xe2\x82\xac\xf0\x9f\x98\x80" + text.substr(at))) << at;
    }
  }
}

TEST(Utf8, ValidityTable) {
  struct Row {
    std::string_view bytes;
    bool ok;
  } rows[] = {
      {"plain", true},          {"\xc3\xa9", true},         {"\xe4\xb8\xad", true},  {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},          {"\xc0\xaf", false},        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\x80", false},          {"a\xe4\xb8", false},
  };
  for (const auto& r : rows) EXPECT_EQ(valid_utf8(r.bytes), r.ok) << r.bytes;
}

}  // namespace
}  // namespace tolvane
