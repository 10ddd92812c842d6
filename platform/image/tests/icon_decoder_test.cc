// The icon decoder over pictures gdk-pixbuf itself encoded: the three formats decode whole, an ICO
// whose pictures are stored as PNG (as icon editors write them) decodes its largest one, a picture
// cut short and every other format are refused.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  if (!jpeg.empty()) {
    EXPECT_FALSE(decode_icon(jpeg));
  }
  EXPECT_FALSE(decode_icon(""));
  EXPECT_FALSE(decode_icon("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
}

// An ICO file around the given entries, each stored whole at its offset: (width, height, bytes),
// 256 written as 0 as the format does.
std::string ico_of(const std::vector<std::pair<std::pair<int, int>, std::string>>& entries) {
  auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
  };
  std::string out;
  le(out, 0, 2);
  le(out, 1, 2);
  le(out, static_cast<std::uint32_t>(entries.size()), 2);
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const auto& [size, bytes] : entries) {
    out.push_back(static_cast<char>(size.first & 0xff));
    out.push_back(static_cast<char>(size.second & 0xff));
    le(out, 0, 2);   // colours, reserved
    le(out, 1, 2);   // planes
    le(out, 32, 2);  // bits per pixel
    le(out, static_cast<std::uint32_t>(bytes.size()), 4);
    le(out, offset, 4);
    offset += static_cast<std::uint32_t>(bytes.size());
  }
  for (const auto& entry : entries) out += entry.second;
  return out;
}

TEST(OsIntegrationIconDecoder, AnIcoOfPngPicturesDecodesItsLargest) {
  auto png = samples::encoded("png");
  ASSERT_FALSE(png.empty());
  // The 4x3 PNG is the largest entry, listed after a smaller one and stored as PNG.
  auto small = ico_of({{{4, 3}, png}});
  auto image = decode_icon(ico_of({{{2, 2}, png.substr(0, png.size() - 12)}, {{4, 3}, png}}));
  ASSERT_TRUE(image) << image.error().full();
  EXPECT_EQ(image->width, 4u);
  EXPECT_EQ(image->height, 3u);
  ASSERT_EQ(image->rgba.size(), 4u * 3u * 4u);
  EXPECT_EQ(image->rgba[0], 0x20);
  EXPECT_EQ(image->rgba[2], 0xf0);
  ASSERT_TRUE(decode_icon(small)) << decode_icon(small).error().full();

  // A PNG entry cut short, or one that reaches past the file's end, is a broken file.
  EXPECT_FALSE(decode_icon(ico_of({{{4, 3}, png.substr(0, png.size() - 12)}})));
  EXPECT_FALSE(decode_icon(small.substr(0, small.size() - 20)));
  // A directory that promises more entries than the file holds.
  EXPECT_FALSE(decode_icon(small.substr(0, 6 + 8)));
}

// What an icon theme takes from an ICO file: its largest picture as the PNG file it is, with the
// size its header states; an ICO whose largest picture is a bitmap has none, and a cut file fails.
TEST(DesktopKeptIconPng, TheLargestPngOfAnIcoIsTakenWhole) {
  auto png = samples::encoded("png");
  auto bitmap_ico = samples::encoded("ico");
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(bitmap_ico.empty());
  const std::string ico = ico_of({{{2, 2}, samples::grey_png(2, 2)}, {{4, 3}, png}});
  auto taken = png_in_icon(ico);
  ASSERT_TRUE(taken) << taken.error().full();
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->bytes, png);
  EXPECT_EQ((*taken)->width, 4u);
  EXPECT_EQ((*taken)->height, 3u);

  auto none = png_in_icon(bitmap_ico);
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(png_in_icon(ico.substr(0, ico.size() - 20)));
  EXPECT_FALSE(png_in_icon(ico_of({{{4, 3}, png.substr(0, 20)}})));  // a PNG header cut short
  EXPECT_FALSE(png_in_icon(png));  // not an ICO file
}

// A small file can describe a huge picture: the size is read from the header and refused there,
// before any pixel is decoded; a picture at the limit still decodes.
TEST(AuditPictureBounds, PicturesBeyondTheLimitAreRefusedBeforeDecoding) {
  const std::string huge = samples::grey_png(8000, 8000);
  EXPECT_LT(huge.size(), 1u << 20);
  auto refused = decode_icon(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full().find("too large: 8000x8000"), std::string::npos) << refused.error().full();

  // A bitmap whose header alone claims the size (no pixels follow) is refused for the size, not
  // for being cut short.
  std::string bmp = samples::encoded("bmp");
  ASSERT_GE(bmp.size(), 26u);
  const std::uint32_t side = 8000;
  for (int i = 0; i < 4; ++i) {
    bmp[18 + i] = static_cast<char>((side >> (8 * i)) & 0xFF);
    bmp[22 + i] = static_cast<char>((side >> (8 * i)) & 0xFF);
  }
  auto bitmap = decode_icon(bmp);
  ASSERT_FALSE(bitmap);
  EXPECT_NE(bitmap.error().full().find("too large"), std::string::npos) << bitmap.error().full();

  // The same picture inside an ICO is met through its PNG entry.
  EXPECT_FALSE(decode_icon(ico_of({{{0, 0}, huge}})));

  auto wide = decode_icon(samples::grey_png(kMaxIconSide, 2));
  ASSERT_TRUE(wide) << wide.error().full();
  EXPECT_EQ(wide->width, kMaxIconSide);
  EXPECT_FALSE(decode_icon(samples::grey_png(kMaxIconSide + 1, 2)));
}

}  // namespace
}  // namespace tolvane::platform::image
