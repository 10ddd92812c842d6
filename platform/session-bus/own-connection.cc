/*
 * Opens a private bus connection to the given address, or to the session bus address looked up
 * first, and hands it to the caller.
 */
#include "platform/session-bus/own-connection.h"

namespace tolvane::platform::session_bus {

GDBusConnection* connect_own(const char* address, GError** error) {
  gchar* found = address ? nullptr : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!address && !found) return nullptr;
  // MESSAGE_BUS_CONNECTION makes GIO say Hello, which a message bus requires before other calls.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address ? address : found, flags, nullptr, nullptr, error);
  g_free(found);
  return bus;
}

}  // namespace tolvane::platform::session_bus
