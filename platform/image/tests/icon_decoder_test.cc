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

}  // namespace
}  // namespace tolvane::platform::image
