#include "platform/image/tests/icon-samples.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tolvane::platform::image::samples {

std::string encoded(const char* format) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4, 3);
  gdk_pixbuf_fill(pixbuf, 0x20a0f0ffu);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &error, nullptr)) out.assign(buffer, size);
  if (error) g_error_free(error);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

}  // namespace tolvane::platform::image::samples
