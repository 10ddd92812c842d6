/*
 * Turns the program's icon files into one list of pictures and hands it to GTK as the default for
 * its windows. Each SVG file is drawn once per side in kDrawnSides, and any other file is decoded
 * to a single picture. A picture that fails is logged and left out, so one bad file does not cost
 * the others. Each picture carries one reference, which passes from the drawing step through the
 * list to its caller.
 */
#include "platform/shell-desktop/window-icon.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "libs/logging/log.h"
#include "platform/image/icon-decoder.h"
#include "platform/manifest/program-icon.h"
#include "platform/shell-desktop/desktop-tray.h"

namespace tolvane::platform::shell::desktop {

namespace {

using ::tolvane::LogType;

// The sizes the SVG picture is drawn at, beside the ICO file's own.
constexpr int kDrawnSides[] = {64, 128, 256};

// The SVG picture drawn `side` pixels square; none without gdk-pixbuf's SVG loader.
GdkPixbuf* drawn(const std::string& svg, int side) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
  if (!loader) {
    LOG_DEBUG(LogType::Window, "the window icon is not drawn at {} pixels: {}", side, error ? error->message : "no SVG loader");
    if (error) g_error_free(error);
    return nullptr;
  }
  // The size has to be set before the first bytes go in, because the loader settles it while it
  // parses them.
  gdk_pixbuf_loader_set_size(loader, side, side);
  const bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), &error);
  // The loader is closed whatever the write did; after a failed write its own complaint adds nothing.
  GError* closing = nullptr;
  // GLib does not allow a GError that is already set to be passed to another call, so the write's
  // error stays untouched for the log below.
  const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &error : &closing);
  if (closing) g_error_free(closing);
  GdkPixbuf* pb = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the picture it returns, so without this reference the unref of the loader
  // would free it.
  if (pb) g_object_ref(pb);
  else LOG_WARN(LogType::Window, "the window icon does not draw: {}", error ? error->message : "no picture");
  if (error) g_error_free(error);
  g_object_unref(loader);
  return pb;
}

}  // namespace

std::vector<GdkPixbuf*> window_icons(const manifest::AssetTable& assets) {
  std::vector<GdkPixbuf*> out;
  for (const auto& file : manifest::program_icons(assets)) {
    if (file.is_svg()) {
      for (const int side : kDrawnSides)
        if (GdkPixbuf* pb = drawn(file.bytes, side)) out.push_back(pb);
      continue;
    }
    auto picture = image::decode_icon(file.bytes);
    if (!picture) {
      LOG_WARN(LogType::Window, "the window icon {} does not decode: {}", file.path, picture.error().full());
      continue;
    }
    if (GdkPixbuf* pb = pixbuf_of(Icon{picture->width, picture->height, std::move(picture->rgba)})) out.push_back(pb);
  }
  // Pictures of equal width keep the order they were added in: widths 64, 128, 256 and then 32
  // become 32, 64, 128, 256.
  std::stable_sort(out.begin(), out.end(),
                   [](GdkPixbuf* a, GdkPixbuf* b) { return gdk_pixbuf_get_width(a) < gdk_pixbuf_get_width(b); });
  return out;
}

void set_window_icons(const manifest::AssetTable& assets) {
  const auto icons = window_icons(assets);
  if (icons.empty()) {
    LOG_WARN(LogType::Window, "the windows have no icon: the front end names none that decodes");
    return;
  }
  GList* list = nullptr;
  for (GdkPixbuf* pb : icons) list = g_list_append(list, pb);
  gtk_window_set_default_icon_list(list);
  // GTK took its own references above, so the ones from window_icons are dropped here with the
  // list.
  g_list_free_full(list, g_object_unref);
}

}  // namespace tolvane::platform::shell::desktop
