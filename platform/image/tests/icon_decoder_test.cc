// The icon decoder over pictures gdk-pixbuf itself encoded: the three formats decode whole, a
// picture cut short and every other format are refused.
#include <gtest/gtest.h>

#include "platform/image/icon-decoder.h"
#include "platform/image/tests/icon-samples.h"

namespace tolvane::platform::image {
namespace {

TEST(OsIntegrationIconDecoder, DecodesTheThreeFormatsWhole) {
  for (const char* format : {"png", "ico", "bmp"}) {
    auto bytes = samples::encoded(format);
    ASSERT_FALSE(bytes.empty()) << format;
    auto image = decode_icon(bytes);
    ASSERT_TRUE(image) << format << ": " << image.error().full();
    EXPECT_EQ(image->width, 4u) << format;
    EXPECT_EQ(image->height, 3u) << format;
    ASSERT_EQ(image->rgba.size(), 4u * 3u * 4u) << format;
    EXPECT_EQ(image->rgba[0], 0x20) << format;
    EXPECT_EQ(image->rgba[2], 0xf0) << format;
  }
}

TEST(OsIntegrationIconDecoder, RefusesCutAndForeignPictures) {
  auto png = samples::encoded("png");
  EXPECT_FALSE(decode_icon(png.substr(0, png.size() - 12)));
  EXPECT_FALSE(decode_icon(png.substr(0, 40)));
  auto bmp = samples::encoded("bmp");
  EXPECT_FALSE(decode_icon(bmp.substr(0, bmp.size() / 2)));
  auto jpeg = samples::encoded("jpeg");
  if (!jpeg.empty()) EXPECT_FALSE(decode_icon(jpeg));
  EXPECT_FALSE(decode_icon(""));
  EXPECT_FALSE(decode_icon("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
}

}  // namespace
}  // namespace tolvane::platform::image
