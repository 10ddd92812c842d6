// UTF-16LE conversions: round trips outside the basic plane, and what the lossy and strict forms do
// with broken input.
#include <gtest/gtest.h>

#include "libs/encoding/utf16.h"

namespace tolvane::encoding {
namespace {

TEST(OsIntegrationUtf16, RoundTripsAndBrokenInput) {
  for (std::string_view text : {"", "plain", "héllo", "中文", "😀 x"}) EXPECT_EQ(utf8_from_utf16le(utf16le_from_utf8(text)), text);
  EXPECT_EQ(utf16le_from_utf8("😀"), std::string("\x3D\xD8\x00\xDE", 4));
  EXPECT_EQ(utf16le_from_utf8("a\xFFz"), std::string("a\0\xFD\xFFz\0", 6));
  EXPECT_EQ(utf8_from_utf16le(std::string("\x00\xD8x\x00", 4)), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_from_utf16le_strict(std::string("\x00\xD8x\x00", 4)), std::nullopt);
  EXPECT_EQ(utf8_from_utf16le_strict(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(utf8_from_utf16le(std::string("a\0\0\0", 4)), std::string("a\0", 2)) << "NUL units are kept";
}

}  // namespace
}  // namespace tolvane::encoding
