/*
 * Reads the host name and the network interfaces from the system and hands them back as plain
 * copies. getifaddrs lists an interface once for each of its addresses, so list_interfaces folds
 * that list into one record per name through entry_for, and address_text turns the socket
 * addresses into text. Nothing is kept between calls.
 */
#include "platform/net-info/net-info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace tolvane::platform::net_info {
namespace {

std::optional<std::string> address_text(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf.data(), buf.size())) return std::string(buf.data());
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf.data(), buf.size())) return std::string(buf.data());
  }
  return std::nullopt;
}

// The reference points into `out` and holds until the next push_back, so the caller fetches it
// anew for each list entry. A new record's index is 0 when if_nametoindex fails, the same as the
// field's default.
NetworkInterface& entry_for(std::vector<NetworkInterface>& out, const ifaddrs* ifa) {
  auto it = std::find_if(out.begin(), out.end(), [&](const NetworkInterface& i) { return i.name == ifa->ifa_name; });
  if (it != out.end()) return *it;
  NetworkInterface n;
  n.name = ifa->ifa_name;
  n.index = if_nametoindex(ifa->ifa_name);
  out.push_back(std::move(n));
  return out.back();
}

}  // namespace

std::string host_name() {
  std::array<char, 256> buf{};
  // One byte less than the buffer: a cut-off name may come without its zero, and the last byte
  // stays 0.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

std::vector<std::string> interface_names() {
  std::vector<std::string> names;
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return names;
  // The array ends with an entry of index 0 and a null name.
  for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) names.emplace_back(i->if_name);
  if_freenameindex(list);
  return names;
}

Result<std::vector<NetworkInterface>> list_interfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return fail(std::error_code(errno, std::system_category()).message());
  std::vector<NetworkInterface> out;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    NetworkInterface& entry = entry_for(out, ifa);
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) entry.loopback = true;
    const sockaddr* sa = ifa->ifa_addr;
    // The interface is already recorded, so one without an address still appears in the result.
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
      bool any = false;
      // An address of zeros only, as loopback reports, leaves `mac` empty.
      for (int i = 0; i < ll->sll_halen; ++i) any = any || ll->sll_addr[i] != 0;
      if (ll->sll_halen == 6 && any)
        entry.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", ll->sll_addr[0], ll->sll_addr[1],
                                ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
      continue;
    }
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) continue;
    InterfaceAddress a;
    a.v6 = sa->sa_family == AF_INET6;
    a.ip = address_text(sa).value_or("");
    a.netmask = address_text(ifa->ifa_netmask);
    // ifa_broadaddr shares its storage with the point-to-point peer address; the flag tells which
    // one is there.
    if (!a.v6 && (ifa->ifa_flags & IFF_BROADCAST) != 0) a.broadcast = address_text(ifa->ifa_broadaddr);
    entry.addresses.push_back(std::move(a));
  }
  freeifaddrs(head);
  return out;
}

}  // namespace tolvane::platform::net_info
