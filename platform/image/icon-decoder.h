// The one decoder of icon pictures: PNG, ICO and BMP, recognised from the content and decoded
// whole by gdk-pixbuf into 8-bit RGBA. The tray's icons and the check of downloaded icons both read
// through it, so what the check accepts is exactly what the tray can show.
//
// A picture's size is read from its header before anything is decoded, and one larger than
// `kMaxIconSide` on a side is refused there: a small file can describe a huge picture, and decoding
// it would take memory and time out of all proportion to what an icon needs.
//
// Only those three formats are tried: gdk-pixbuf has loaders for many more (SVG among them, which
// would run a renderer over outside input), and this decoder never lets it guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::platform::image {

enum class IconFormat {
  Png,  // 89 50 4E 47 0D 0A 1A 0A
  Ico,  // 00 00 01 00
  Bmp,  // "BM"
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows without padding
};

// The longest side a picture may have; far beyond any icon or tray picture.
inline constexpr std::uint32_t kMaxIconSide = 4096;

// The format the bytes begin with, or none.
[[nodiscard]] std::optional<IconFormat> sniff_icon_format(std::string_view bytes);

// The largest picture of an ICO file when that picture is a whole PNG file (as icon editors store
// the large ones), with its size as its header states it: the form an icon theme's folders take.
// None when the largest picture is an older bitmap; a directory, an entry or a PNG header that is
// cut short fails.
struct PngPicture {
  std::string_view bytes;  // within the ICO file's bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] Result<std::optional<PngPicture>> png_in_icon(std::string_view ico);

// Decodes the whole payload (blocking work); a picture whose header gives a side over
// `kMaxIconSide` fails before its pixels are read; a format other than the three, or a picture cut short or damaged,
// fails with gdk-pixbuf's reason.
[[nodiscard]] Result<RgbaImage> decode_icon(std::string_view bytes);

}  // namespace tolvane::platform::image
