/*
 * Makes picture bytes in memory for tests: gdk-pixbuf encodes a small filled picture, or a grey
 * PNG is assembled by hand around zlib. The second way feeds one reused row of zeros through the
 * compressor, so the raw picture is never held whole. One helper frames each PNG chunk with its
 * length and checksum.
 */
#include "platform/image/tests/icon-samples.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <string_view>
#include <vector>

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

namespace {

void put32(std::string& out, std::uint32_t v) {
  // Most significant byte first, as PNG needs: 8000 (0x1F40) becomes 00 00 1F 40.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  // The checksum covers type and data but not the length, hence the joined `body`.
  put32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string grey_png(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, width);
  put32(header, height);
  // Without the explicit length the string would end at the first zero byte.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, deflate, no filter, no interlace
  chunk(out, "IHDR", header);
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::vector<unsigned char> row(std::size_t{width} + 1, 0);  // filter byte 0, then the grey samples
  std::string data;
  std::vector<unsigned char> buf(64 * 1024);
  // One pass more than there are rows: at y == height, Z_FINISH ends the stream.
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    int rc = Z_OK;
    // A full buffer may leave output pending, so deflate runs again.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      data.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  chunk(out, "IDAT", data);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace tolvane::platform::image::samples
