// Sample pictures for tests, encoded by gdk-pixbuf's own savers: a 4×3 picture as PNG, ICO and BMP,
// and the same picture as JPEG, a format the icon decoder refuses.
#pragma once

#include <string>

namespace tolvane::platform::image::samples {

// "png", "ico", "bmp" or "jpeg"; empty when the saver is missing.
[[nodiscard]] std::string encoded(const char* format);

}  // namespace tolvane::platform::image::samples
