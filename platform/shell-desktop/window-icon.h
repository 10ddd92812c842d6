// The icon of every window of the desktop shell, which the window manager shows in its title bar
// and task switcher (the windows' `_NET_WM_ICON`): the program's icon as the front end carries it
// (platform/manifest/program-icon.h). The ICO file's picture gives the small size; the SVG picture
// is drawn at the larger ones where gdk-pixbuf has its SVG loader, and is left out where it has not.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

#include "platform/manifest/asset-table.h"

namespace tolvane::platform::shell::desktop {

// The pictures, smallest first; the caller owns one reference to each.
[[nodiscard]] std::vector<GdkPixbuf*> window_icons(const manifest::AssetTable& assets);

// Makes them the default icon of every window the shell opens from now on (GTK's default icon
// list); without any, the windows keep the window manager's own. Main thread.
void set_window_icons(const manifest::AssetTable& assets);

}  // namespace tolvane::platform::shell::desktop
