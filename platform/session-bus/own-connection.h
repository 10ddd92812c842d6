// A connection to the desktop session's bus of the caller's own, for one use.
//
// GIO's shared connection (`g_bus_get`) ends the program when the bus closes, as it does at a
// logout, and once closed it is never made again, so a bus that comes back at the same address
// would not be reached. A connection of one's own ends with its use: the next use connects afresh.
// A logout still ends the program, through its signals and the display going away.
#pragma once

#include <gio/gio.h>

namespace tolvane::platform::session_bus {

// Connects to the bus at `address`, or at the session bus's address as GIO finds it when none (the
// environment, else the desktop's own lookup). Null with `error` set when there is none or it does
// not answer. The caller closes the connection and lets it go.
[[nodiscard]] GDBusConnection* connect_own(const char* address, GError** error);

}  // namespace tolvane::platform::session_bus
