/*
 * Checks the choice of encoding and the decoding that follows from it. A table runs web_decode
 * over bytes with an optional label, and a second test covers the two steps before it: reading the
 * charset from a content type and mapping a label to an encoding name.
 */
#include "libs/encoding/web-decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvane::encoding {
namespace {

TEST(MediaUnlockDecode, ByteOrderMarkThenLabelThenUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> label;
    std::string text;
  };
  // Inputs with NUL bytes pass their length, since a plain literal would end at the first NUL.
  // "a\xFF" "b" is split because the hex escape would otherwise take in the b. For iso-2022-kr the
  // whole input becomes one U+FFFD, while empty input stays empty.
  const Case cases[] = {
      {"caf\xE9", "ISO-8859-1", "café"},
      {"caf\xE9", " Latin1\t", "café"},                       // trimmed, any case
      {"\x80", "iso-8859-1", "\xE2\x82\xAC"},                 // the label means windows-1252: €
      {"a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},       // a stray byte in UTF-8
      {"caf\xE9", "no-such-charset", "caf\xEF\xBF\xBD"},      // an unknown label is UTF-8
      {"\xEF\xBB\xBFok", "iso-8859-1", "ok"},                 // the UTF-8 mark wins and is dropped
      {std::string("\xFF\xFE" "h\0i\0", 6), "iso-8859-1", "hi"},  // UTF-16LE by its mark
      {std::string("\xFE\xFF\0h\xD8\x00", 6), std::nullopt, "h\xEF\xBF\xBD"},  // a lone surrogate
      {"\x82\xA0", "shift_jis", "あ"},
      {"\xC4\xE3", "gb2312", "你"},
      {"anything", "iso-2022-kr", "\xEF\xBF\xBD"},
      {"", "iso-2022-kr", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(web_decode(c.bytes, c.label), c.text) << (c.label ? *c.label : "(none)");
}

TEST(MediaUnlockDecode, CharsetParameterOfAContentType) {
  EXPECT_EQ(content_type_charset("text/html; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(content_type_charset("text/html;Charset=\"utf-8\";q=1"), "utf-8");
  EXPECT_EQ(content_type_charset("text/html; format=flowed; charset=koi8-r"), "koi8-r");
  EXPECT_EQ(content_type_charset("text/html"), std::nullopt);
  // An empty charset value counts as none.
  EXPECT_EQ(content_type_charset("text/html; charset="), std::nullopt);
  EXPECT_EQ(web_encoding_for_label("ISO-8859-1"), "windows-1252");
  // Without a stated byte order, "utf-16" means little-endian.
  EXPECT_EQ(web_encoding_for_label("utf-16"), "UTF-16LE");
  EXPECT_EQ(web_encoding_for_label("utf-7"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::encoding
