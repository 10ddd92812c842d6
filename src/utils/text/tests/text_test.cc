#include <gtest/gtest.h>

#include "src/utils/text/percent.h"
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
