/*
 * Asks GDK and Xlib what the default display is and offers.
 */
#include "platform/shell-desktop/display-probe.h"

#include <gdk/gdkx.h>

namespace tolvane::platform::shell::desktop {

bool display_is_x11() {
  auto* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

bool x11_display_has_dri3() {
  // Xlib can query only an X11 display; a missing display ends here too.
  if (!display_is_x11()) return false;
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), "DRI3", &opcode, &event, &error);
}

}  // namespace tolvane::platform::shell::desktop
