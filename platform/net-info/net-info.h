// The machine's host name and network interfaces, in place of the computer-name call and the adapter
// listing.
//
// Two facilities, as the callers expect: the interface names of the system-information reader
// (`if_nameindex`) and the adapter listing with addresses (`getifaddrs`), which name an interface
// alike; a caller keeps the adapters whose name the reader also reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::platform::net_info {

struct InterfaceAddress {
  bool v6 = false;
  std::string ip;                        // the family's standard text form
  std::optional<std::string> broadcast;  // IPv4 only, when the interface has one
  std::optional<std::string> netmask;
};

struct NetworkInterface {
  std::string name;
  std::vector<InterfaceAddress> addresses;  // in the listing's order
  std::optional<std::string> mac;           // "aa:bb:cc:dd:ee:ff"; none without a hardware address
  std::uint32_t index = 0;
  bool loopback = false;
};

// The host name as the system reports it; bytes, not necessarily UTF-8.
[[nodiscard]] std::string host_name();
// The names of the interfaces the system knows; empty when it lists none.
[[nodiscard]] std::vector<std::string> interface_names();
// Every interface with its IPv4 and IPv6 addresses, in the order the listing first names them.
[[nodiscard]] Result<std::vector<NetworkInterface>> list_interfaces();

}  // namespace tolvane::platform::net_info
