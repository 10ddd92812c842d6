// What the shell needs to know of the X display before the first web view exists. Kept apart
// because Xlib's headers define macros (Status, None, Bool) that clash with the program's names.
#pragma once

namespace tolvane::platform::shell::desktop {

// Whether GDK's display is an X11 display; false for Wayland or when there is none.
[[nodiscard]] bool display_is_x11();
// Whether the X display offers DRI3, the way GPU buffers reach the X server.
[[nodiscard]] bool x11_display_has_dri3();

}  // namespace tolvane::platform::shell::desktop
