#include "platform/image/icon-decoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace tolvane::platform::image {

namespace {

const char* loader_name(IconFormat format) {
  switch (format) {
    case IconFormat::Png: return "png";
    case IconFormat::Ico: return "ico";
    case IconFormat::Bmp: return "bmp";
  }
  return "png";
}

struct Unref {
  void operator()(GObject* o) const { g_object_unref(o); }
};

Error take_error(GError* error, std::string_view what) {
  std::string text = error ? error->message : "unknown gdk-pixbuf error";
  if (error) g_error_free(error);
  return Error(std::string(what) + ": " + text);
}

// gdk-pixbuf's PNG loader shows a picture whose image data is all there even when the file stops
// before its end chunk; a download cut there is still a broken file, so the chunks are walked up
// to IEND first.
bool png_reaches_its_end(std::string_view bytes) {
  std::size_t at = 8;
  auto be32 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 3]));
  };
  while (at + 12 <= bytes.size()) {
    std::uint64_t length = be32(at);
    if (at + 12 + length > bytes.size()) return false;
    if (bytes.substr(at + 4, 4) == "IEND") return true;
    at += 12 + length;
  }
  return false;
}

std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// gdk-pixbuf's ICO loader reads only the older bitmap entries, while icon editors store the large
// pictures of an ICO as whole PNG files. The directory is read here: when its largest picture is a
// PNG, that PNG is the picture; otherwise the loader reads the file. A directory or an entry that
// reaches past the file's end is a broken file either way.
Result<std::optional<std::string_view>> largest_png_entry(std::string_view bytes) {
  if (bytes.size() < 6) return fail("the picture does not decode: the ICO file is cut short");
  const std::uint32_t count = le(bytes, 4, 2);
  if (bytes.size() < 6 + 16 * static_cast<std::size_t>(count))
    return fail("the picture does not decode: the ICO directory is cut short");
  std::optional<std::string_view> best;
  std::uint64_t best_area = 0;
  std::uint32_t best_depth = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * static_cast<std::size_t>(i);
    const std::uint64_t width = bytes[at] ? static_cast<unsigned char>(bytes[at]) : 256;
    const std::uint64_t height = bytes[at + 1] ? static_cast<unsigned char>(bytes[at + 1]) : 256;
    const std::uint32_t depth = le(bytes, at + 6, 2);
    const std::uint64_t size = le(bytes, at + 8, 4);
    const std::uint64_t offset = le(bytes, at + 12, 4);
    if (offset + size > bytes.size()) return fail("the picture does not decode: an ICO picture reaches past the file's end");
    if (width * height < best_area || (width * height == best_area && depth <= best_depth)) continue;
    best_area = width * height;
    best_depth = depth;
    const std::string_view picture = bytes.substr(offset, size);
    best = sniff_icon_format(picture) == IconFormat::Png ? std::optional(picture) : std::nullopt;
  }
  return best;
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The picture's width and height as its header states them, for the formats whose header says
// it; none when the header is too short (the decoder then names the damage).
std::optional<std::pair<std::uint64_t, std::uint64_t>> header_size(IconFormat format, std::string_view bytes) {
  switch (format) {
    case IconFormat::Png:
      // Signature, then the IHDR chunk: length, "IHDR", width, height (big-endian).
      if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
      return std::pair{std::uint64_t{be32(bytes, 16)}, std::uint64_t{be32(bytes, 20)}};
    case IconFormat::Bmp: {
      if (bytes.size() < 26) return std::nullopt;
      const std::uint32_t info = le(bytes, 14, 4);
      if (info == 12) return std::pair{std::uint64_t{le(bytes, 18, 2)}, std::uint64_t{le(bytes, 20, 2)}};
      // Signed 32-bit values; a negative height is a top-down picture.
      auto magnitude = [](std::uint32_t v) {
        auto s = static_cast<std::int32_t>(v);
        return static_cast<std::uint64_t>(s < 0 ? -static_cast<std::int64_t>(s) : static_cast<std::int64_t>(s));
      };
      return std::pair{magnitude(le(bytes, 18, 4)), magnitude(le(bytes, 22, 4))};
    }
    case IconFormat::Ico: break;  // each entry's side is one byte (256 at most)
  }
  return std::nullopt;
}

Status check_side(std::uint64_t width, std::uint64_t height) {
  if (width > kMaxIconSide || height > kMaxIconSide)
    return fail(fmt::format("the picture is too large: {}x{} (at most {} on a side)", width, height, kMaxIconSide));
  return {};
}

// Checked again as the loader learns the size, for whatever the header reading above does not
// cover (the bitmaps inside an ICO file).
struct SizeGate {
  bool refused = false;
  std::uint64_t width = 0, height = 0;
  static void on_size(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    auto* gate = static_cast<SizeGate*>(data);
    if (check_side(static_cast<std::uint64_t>(std::max(width, 0)), static_cast<std::uint64_t>(std::max(height, 0))))
      return;
    gate->refused = true;
    gate->width = static_cast<std::uint64_t>(width);
    gate->height = static_cast<std::uint64_t>(height);
    // The smallest target keeps a loader that scales while it reads from allocating the picture.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
};

// The bytes go to the loader in pieces, so that a refusal at the size stops the feeding.
constexpr std::size_t kFeedChunk = 16 * 1024;

}  // namespace

Result<std::optional<PngPicture>> png_in_icon(std::string_view ico) {
  if (sniff_icon_format(ico) != IconFormat::Ico) return fail("not an ICO file");
  const auto png = TVN_TRY(largest_png_entry(ico));
  if (!png) return std::optional<PngPicture>();
  const auto size = header_size(IconFormat::Png, *png);
  if (!size) return fail("the picture does not decode: the PNG header inside the ICO file is cut short");
  return std::optional(PngPicture{*png, static_cast<std::uint32_t>(size->first), static_cast<std::uint32_t>(size->second)});
}

std::optional<IconFormat> sniff_icon_format(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return IconFormat::Png;
  if (bytes.starts_with(std::string_view("\0\0\1\0", 4))) return IconFormat::Ico;
  if (bytes.starts_with("BM")) return IconFormat::Bmp;
  return std::nullopt;
}

Result<RgbaImage> decode_icon(std::string_view bytes) {
  auto format = sniff_icon_format(bytes);
  if (!format) return fail("not a PNG, ICO or BMP picture");
  if (*format == IconFormat::Png && !png_reaches_its_end(bytes)) return fail("the picture does not decode: the PNG file is cut short");
  if (*format == IconFormat::Ico) {
    auto png = largest_png_entry(bytes);
    if (!png) return fail(png.error());
    if (*png) return decode_icon(**png);
  }
  if (auto size = header_size(*format, bytes)) TVN_TRY(check_side(size->first, size->second));
  GError* error = nullptr;
  GdkPixbufLoader* raw = gdk_pixbuf_loader_new_with_type(loader_name(*format), &error);
  if (!raw) return fail(take_error(error, "no picture loader"));
  std::unique_ptr<GObject, Unref> loader(G_OBJECT(raw));
  SizeGate gate;
  g_signal_connect(raw, "size-prepared", G_CALLBACK(&SizeGate::on_size), &gate);
  auto abandon = [raw] {
    GError* ignored = nullptr;
    gdk_pixbuf_loader_close(raw, &ignored);
    if (ignored) g_error_free(ignored);
  };
  for (std::size_t at = 0; at < bytes.size() && !gate.refused; at += kFeedChunk) {
    const std::string_view piece = bytes.substr(at, kFeedChunk);
    if (!gdk_pixbuf_loader_write(raw, reinterpret_cast<const guchar*>(piece.data()), piece.size(), &error)) {
      abandon();
      if (gate.refused) break;
      return fail(take_error(error, "the picture does not decode"));
    }
  }
  if (gate.refused) {
    if (error) g_error_free(error);
    abandon();
    return std::unexpected(check_side(gate.width, gate.height).error());
  }
  // Closing is what tells a complete picture from one cut short.
  if (!gdk_pixbuf_loader_close(raw, &error)) return fail(take_error(error, "the picture does not decode"));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(raw);
  if (!pixbuf) return fail("the picture does not decode: no image");
  std::unique_ptr<GObject, Unref> rgba_owner;
  GdkPixbuf* rgba = pixbuf;
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    if (!rgba) return fail("the picture does not decode: no memory for its pixels");
    rgba_owner.reset(G_OBJECT(rgba));
  }
  if (gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4)
    return fail("the picture does not decode: unexpected pixel layout");
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  out.rgba.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
    out.rgba.insert(out.rgba.end(), row, row + static_cast<std::size_t>(out.width) * 4);
  }
  return out;
}

}  // namespace tolvane::platform::image
