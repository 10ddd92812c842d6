// Sample pictures for tests, encoded by gdk-pixbuf's own savers: a 4×3 picture as PNG, ICO and BMP,
// the same picture as JPEG, a format the icon decoder refuses, and grey PNGs of any size.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::platform::image::samples {

// "png", "ico", "bmp" or "jpeg"; empty when the saver is missing.
[[nodiscard]] std::string encoded(const char* format);

// A complete, valid grey PNG of any size, its rows deflated piece by piece so that even a picture
// of 8000×8000 costs a few hundred kilobytes to make and hold.
[[nodiscard]] std::string grey_png(std::uint32_t width, std::uint32_t height);

}  // namespace tolvane::platform::image::samples
