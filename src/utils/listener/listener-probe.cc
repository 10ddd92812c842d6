/*
 * Finds out whether proxy listeners can be opened by actually opening them for a moment. A
 * configuration becomes a list of hosts and then one entry per port, host and transport; a single
 * address from a JSON probe is validated and becomes entries of the same kind. Both paths end in
 * read_tcp_listeners, which claims TCP and UDP entries alike and turns the first decisive failure
 * into conflict, invalid or indeterminate. The claimed sockets close when it returns, so
 * "available" describes that moment and reserves nothing.
 */
#include "src/utils/listener/listener-probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/json/decode.h"
#include "libs/logging/log.h"
#include "platform/security/unique-fd.h"

namespace tolvane::utils::listener {
namespace {

using Fd = platform::security::UniqueFd;

std::string os_text(int err) { return std::system_category().message(err); }

// One socket address of either family.
struct SockAddr {
  // Large and aligned enough for either family; zeroed, so the fields that to_sockaddr leaves
  // alone, such as the IPv6 scope, are 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The address bytes are copied as they are because they are already in network order, as inet_pton
// writes them; only the port needs htons.
SockAddr to_sockaddr(const IpAddress& address, std::uint16_t port) {
  SockAddr out;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

// A port as the configuration may hold it: a non-negative integer or a digit text with one optional
// leading '+', in 1..65535.
std::optional<std::uint16_t> config_port(const yaml::Value& value) {
  const yaml::Value& v = value.untagged();
  std::optional<std::uint64_t> number;
  if (const auto* n = v.as_number()) {
    // A number of another kind leaves `number` empty and is refused at the range check, as is a
    // value that is neither number nor text.
    if (n->kind() == yaml::Number::Kind::PosInt) number = n->as_u64();
  } else if (const auto* text = v.as_string()) {
    std::string_view digits(*text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Ten digits reach at most 9999999999, so the 64-bit sum cannot overflow. Leading zeros count
    // towards the ten.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t acc = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      acc = acc * 10 + std::uint64_t(c - '0');
    }
    number = acc;
  }
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

// Takes off one complete pair only: "[::1]" becomes "::1", while "[::1" comes back unchanged and
// then fails to parse as an address.
std::string_view strip_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

struct ListenerEntry {
  std::string_view key;
  std::string_view name;
  std::vector<ListenerTransport> transports;
  // Entries with false are passed over by proxy_listeners_from_config, so their ports are neither
  // validated nor claimed.
  bool probed;
};

// The order here is the order in which listeners are claimed, and so decides which of several
// problems is reported.
const std::vector<ListenerEntry>& listener_entries() {
  static const std::vector<ListenerEntry> entries = {
      {"mixed-port", "mixed", {ListenerTransport::Tcp, ListenerTransport::Udp}, true},
      {"socks-port", "socks", {ListenerTransport::Tcp, ListenerTransport::Udp}, true},
      {"port", "http", {ListenerTransport::Tcp}, true},
      {"redir-port", "redir", {ListenerTransport::Tcp}, false},
      {"tproxy-port", "tproxy", {ListenerTransport::Tcp, ListenerTransport::Udp}, false},
  };
  return entries;
}

// Whether the system's TCP table of the family has a socket listening on the wildcard address at
// `port`; an error when the table cannot be read.
Result<bool> wildcard_listener_in_table(bool v6, std::uint16_t port) {
  const char* path = v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  std::ifstream in(path);
  if (!in) return fail(fmt::format("cannot read {}: {}", path, os_text(errno)));
  // The table writes addresses in hex, 8 digits for IPv4 and 32 for IPv6. All zeros read the same
  // in any byte order, so no conversion is needed.
  const std::string wildcard(v6 ? 32 : 8, '0');
  std::string line;
  std::getline(in, line);  // the column header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
    if (local.substr(0, colon) != wildcard) continue;
    // The port is hex too: a local field of "00000000:1ED2" is the wildcard address at port 7890.
    unsigned long value = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (value == port) return true;
  }
  if (in.bad()) return fail(fmt::format("cannot read {}", path));
  return false;
}

// Whether something accepts a TCP connection at the address within 200 ms; false only when the
// connection is refused.
bool connection_not_refused(const ProxyListener& listener) {
  Fd fd(::socket(listener.address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  // An error that is not a refusal proves nothing about the port, so it counts as "not refused"
  // and the caller keeps its conflict.
  if (fd.get() < 0) return true;
  SockAddr addr = to_sockaddr(listener.address, listener.port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr.storage), addr.length) == 0) return true;
  if (errno == ECONNREFUSED) return false;
  if (errno != EINPROGRESS) return true;
  pollfd p{fd.get(), POLLOUT, 0};
  // A timeout or a failed poll gives no refusal either, for example when packets to the address
  // are dropped.
  if (::poll(&p, 1, 200) <= 0) return true;
  // Once the socket polls ready, SO_ERROR holds the result of the connect, with 0 for success.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return true;
  return err != ECONNREFUSED;
}

// One failed step of a claim: the errno, and whether it is the listener table's own failure.
struct ClaimError {
  int err = 0;
  std::string text;
};

// Claims one listener; the socket on success.
std::expected<Fd, ClaimError> claim(const ProxyListener& listener) {
  // errno is passed by value, so closing the socket on the way out cannot change the reported
  // error.
  auto os_error = [](int err) { return std::unexpected(ClaimError{err, os_text(err)}); };
  const bool tcp = listener.transport == ListenerTransport::Tcp;
  const int family = listener.address.v6 ? AF_INET6 : AF_INET;
  Fd fd(::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, tcp ? IPPROTO_TCP : IPPROTO_UDP));
  if (fd.get() < 0) return os_error(errno);
  const int one = 1;
  if (listener.address.v6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return os_error(errno);
  // Lets the bind succeed over old connections in TIME_WAIT. It is left off for UDP, where Linux
  // would let two sockets that both set it share a port and so hide the other holder.
  if (tcp && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_error(errno);
  SockAddr addr = to_sockaddr(listener.address, listener.port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr.storage), addr.length) != 0) return os_error(errno);
  if (tcp) {
    // A bound socket is not yet a listener; listen can itself report that the port is in use.
    if (::listen(fd.get(), 1) != 0) return os_error(errno);
    // A listener on the wildcard address also serves this specific one, so it counts as a holder
    // even if bind and listen went through.
    if (!listener.address.is_wildcard()) {
      auto held = wildcard_listener_in_table(listener.address.v6, listener.port);
      // The error number 0 matches none of the errno cases in read_tcp_listeners, so an unreadable
      // table ends as indeterminate.
      if (!held) return std::unexpected(ClaimError{0, held.error().full()});
      if (*held) return os_error(EADDRINUSE);
    }
  }
  return fd;
}

}  // namespace

std::string_view transport_text(ListenerTransport transport) {
  return transport == ListenerTransport::Tcp ? "TCP" : "UDP";
}

std::string_view transport_json(ListenerTransport transport) {
  return transport == ListenerTransport::Tcp ? "tcp" : "udp";
}

namespace {

Result<std::vector<ListenerTransport>> read_transports(const json::Value& list) {
  // The index of the matched name is cast straight to ListenerTransport, so this order must stay
  // that of the enum's values.
  static constexpr std::string_view kNames[] = {"tcp", "udp"};
  if (Status is_list = json::expect_array(list); !is_list) return std::unexpected(std::move(is_list).error());
  std::vector<ListenerTransport> out;
  for (const json::Value& item : list.items()) {
    auto index = json::read_variant(item, kNames, "variant identifier");
    if (!index) return std::unexpected(std::move(index).error());
    out.push_back(static_cast<ListenerTransport>(*index));
  }
  return out;
}

}  // namespace

// Accepts an array of address and transports in that order, or an object with those keys in either
// order. Unknown object keys are ignored, while a repeated known key is an error. Only the shape
// is checked here; validate_listener_address judges the address text and an empty transport list.
Result<ListenerProbe> read_listener_probe(const json::Value& value) {
  ListenerProbe probe;
  if (value.is_array()) {
    const auto& items = value.items();
    // Elements are read in turn, so a bad address is reported before a missing transport list, and
    // surplus elements only after both have been read.
    if (items.size() < 1) return fail(json::invalid_length(value, 0, "struct ListenerProbe with 2 elements"));
    auto address = json::read_string(items[0]);
    if (!address) return std::unexpected(std::move(address).error());
    if (items.size() < 2) return fail(json::invalid_length(value, 1, "struct ListenerProbe with 2 elements"));
    auto transports = read_transports(items[1]);
    if (!transports) return std::unexpected(std::move(transports).error());
    if (items.size() > 2) return fail(json::invalid_length(value, items.size(), "fewer elements in array"));
    return ListenerProbe{std::move(*address), std::move(*transports)};
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct ListenerProbe"));
  bool has_address = false, has_transports = false;
  for (const auto& member : value.members()) {
    if (member.key == "address") {
      if (has_address) return fail(json::duplicate_field(member));
      auto address = json::read_string(member.value);
      if (!address) return std::unexpected(std::move(address).error());
      probe.address = std::move(*address);
      has_address = true;
    } else if (member.key == "transports") {
      if (has_transports) return fail(json::duplicate_field(member));
      auto transports = read_transports(member.value);
      if (!transports) return std::unexpected(std::move(transports).error());
      probe.transports = std::move(*transports);
      has_transports = true;
    }
  }
  if (!has_address) return fail(json::missing_field(value, "address"));
  if (!has_transports) return fail(json::missing_field(value, "transports"));
  return probe;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string owned(text);
  IpAddress out;
  // IPv4 is tried first. `v6` is set only for the second attempt, so it matches the family of the
  // bytes returned.
  if (::inet_pton(AF_INET, owned.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, owned.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.bytes[0] = a, out.bytes[1] = b, out.bytes[2] = c, out.bytes[3] = d;
  return out;
}

// Only the first 4 bytes count for IPv4.
bool IpAddress::is_wildcard() const {
  for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::string IpAddress::socket_text(std::uint16_t port) const {
  return v6 ? fmt::format("[{}]:{}", text(), port) : fmt::format("{}:{}", text(), port);
}

bool overlaps(const ProxyListener& a, const ProxyListener& b) {
  if (a.port != b.port || a.transport != b.transport || a.address.v6 != b.address.v6) return false;
  return a.address == b.address || a.address.is_wildcard() || b.address.is_wildcard();
}

// Port and transport appear only for a conflict, and the message only for invalid and
// indeterminate.
nlohmann::ordered_json ListenerProbeOutcome::to_json() const {
  nlohmann::ordered_json out;
  switch (kind) {
    case Kind::Available: out["status"] = "available"; break;
    case Kind::Conflict:
      out["status"] = "conflict";
      out["port"] = port;
      out["transport"] = transport_json(transport);
      break;
    case Kind::Invalid:
      out["status"] = "invalid";
      out["message"] = message;
      break;
    case Kind::Indeterminate:
      out["status"] = "indeterminate";
      out["message"] = message;
      break;
  }
  return out;
}

Result<std::vector<IpAddress>> listener_hosts_from_config(const yaml::Mapping& config) {
  auto boolean = [&](std::string_view key) -> std::optional<bool> {
    const auto* v = config.get(key);
    return v ? v->untagged().as_bool() : std::nullopt;
  };
  // Matters only for the bind address "*"; an explicit IPv6 bind-address is used even when this is
  // false.
  const bool ipv6 = boolean("ipv6").value_or(true);
  // A missing or non-boolean allow-lan counts as off, and bind-address is then not looked at, so a
  // malformed one causes no error.
  if (boolean("allow-lan") != true) return std::vector{IpAddress::v4(127, 0, 0, 1)};
  std::string bind = "*";
  if (const auto* v = config.get("bind-address"))
    if (const auto* text = v->untagged().as_string(); text && !text->empty()) bind = *text;
  if (ascii_iequals(bind, "localhost")) return std::vector{IpAddress::v4(127, 0, 0, 1)};
  if (bind == "*") {
    std::vector<IpAddress> hosts{IpAddress::any_v4()};
    if (ipv6) hosts.push_back(IpAddress::any_v6());
    return hosts;
  }
  if (auto address = IpAddress::parse(strip_brackets(bind))) return std::vector{*address};
  return fail(Error("invalid IP address syntax").context("invalid bind-address " + bind));
}

// Makes one entry per probed port, host and transport. With mixed-port 7890, allow-lan on, ipv6 on
// and no bind-address, that is two wildcard hosts times TCP and UDP: four entries.
Result<std::vector<ProxyListener>> proxy_listeners_from_config(const yaml::Mapping& config) {
  // The hosts come first, so a bad bind-address fails even a configuration without ports.
  auto hosts = TVN_TRY(listener_hosts_from_config(config));
  std::vector<ProxyListener> listeners;
  for (const auto& entry : listener_entries()) {
    if (!entry.probed) continue;
    const auto* value = config.get(entry.key);
    // An absent port means no such listener, but one that is present must be valid; 0 is an error,
    // not a way to switch it off.
    if (!value) continue;
    auto port = config_port(*value);
    if (!port) return fail(fmt::format("{} must be an integer between 1 and 65535", entry.key));
    for (const auto& host : hosts)
      for (auto transport : entry.transports) listeners.push_back({entry.name, *port, host, transport});
  }
  return listeners;
}

ListenerProbeOutcome validate_listener_address(const ListenerProbe& probe) {
  std::string_view text(probe.address);
  std::optional<IpAddress> host;
  std::uint16_t port = 0;
  // The last colon separates the port, so "[::1]:7890" splits into "[::1]" and "7890".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return ListenerProbeOutcome::invalid("listener address must include a port");
  std::string_view port_text = text.substr(colon + 1);
  std::string_view host_text = text.substr(0, colon);
  {
    std::string_view digits = port_text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // The length is tested before the sum is used, so a sum that wraps on a long text is never
    // trusted. "70000" has five digits and falls to the 65535 limit instead.
    bool ok = !digits.empty() && digits.size() <= 5;
    std::uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      else value = value * 10 + std::uint32_t(c - '0');
    }
    if (!ok || value > 65535) return ListenerProbeOutcome::invalid("invalid listener port " + std::string(port_text));
    if (value == 0) return ListenerProbeOutcome::invalid("listener port must be between 1 and 65535");
    port = static_cast<std::uint16_t>(value);
  }
  std::string_view bare = strip_brackets(host_text);
  if (ascii_iequals(bare, "localhost")) host = IpAddress::v4(127, 0, 0, 1);
  else host = IpAddress::parse(bare);
  if (!host) return ListenerProbeOutcome::invalid("invalid listener host " + std::string(host_text));

  std::vector<ListenerTransport> transports;
  // Repeats are dropped because a second claim on the same port would run into the first, still
  // open, and report a conflict of the probe with itself.
  for (auto t : probe.transports)
    if (std::find(transports.begin(), transports.end(), t) == transports.end()) transports.push_back(t);
  if (transports.empty()) return ListenerProbeOutcome::invalid("listener transport list cannot be empty");
  std::vector<ProxyListener> listeners;
  for (auto t : transports) listeners.push_back({"listener", port, *host, t});
  return read_tcp_listeners(listeners);
}

// Judges a candidate configuration in three steps: conflicts among its own listeners, removal of
// those the current configuration covers, and a claim on the rest. `include_current` says whether
// the current listeners count as already held.
ListenerProbeOutcome probe_listeners(const yaml::Mapping& current, const yaml::Mapping& candidate,
                                     bool include_current) {
  std::vector<ProxyListener> owned;
  if (include_current) {
    auto listeners = proxy_listeners_from_config(current);
    if (!listeners)
      return ListenerProbeOutcome::invalid("current proxy listener configuration is invalid: " + listeners.error().full());
    owned = std::move(*listeners);
  }
  auto listeners = proxy_listeners_from_config(candidate);
  if (!listeners)
    return ListenerProbeOutcome::invalid("candidate proxy listener configuration is invalid: " + listeners.error().full());
  // Finds clashes that need no socket. With mixed-port and socks-port both 7890 on one host, the
  // entries are mixed TCP, mixed UDP, socks TCP and socks UDP; the third overlaps the first, so
  // the answer is a TCP conflict on 7890.
  for (std::size_t i = 0; i < listeners->size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (overlaps((*listeners)[i], (*listeners)[j]))
        return ListenerProbeOutcome::conflict((*listeners)[i].transport, (*listeners)[i].port);
  std::vector<ProxyListener> fresh;
  for (const auto& listener : *listeners) {
    bool held_by_core = false;
    for (const auto& mine : owned) held_by_core = held_by_core || overlaps(listener, mine);
    if (!held_by_core) fresh.push_back(listener);
  }
  return read_tcp_listeners(fresh);
}

// Claims the listeners in order and stops at the first that cannot be had. An empty list is
// available.
ListenerProbeOutcome read_tcp_listeners(const std::vector<ProxyListener>& listeners) {
  // Keeps every claimed socket open until the return, so the listeners are shown to be available
  // together and not just one after another.
  std::vector<Fd> kept;
  for (const auto& listener : listeners) {
    auto claimed = claim(listener);
    if (claimed) {
      kept.push_back(std::move(*claimed));
      continue;
    }
    const ClaimError& e = claimed.error();
    const std::string address = listener.address.socket_text(listener.port);
    const auto transport = transport_text(listener.transport);
    if (e.err == EADDRINUSE) {
      // A specific TCP address can be in use without a listener, for instance when a socket is
      // bound but not listening. If a connection is refused there, the entry passes, though no
      // socket is kept for it. Wildcard and UDP entries do not get this second look.
      if (listener.transport == ListenerTransport::Tcp && !listener.address.is_wildcard() &&
          !connection_not_refused(listener)) {
        LOG_INFO(LogType::Network, "{} could not bind {} ({}), but nothing answers there; treating it as free",
                 listener.name, address, e.text);
        continue;
      }
      LOG_WARN(LogType::Network, "{} cannot claim {} over {}: {}", listener.name, address, transport, e.text);
      return ListenerProbeOutcome::conflict(listener.transport, listener.port);
    }
    // A privileged port, an address this machine lacks, a bad argument or a missing family: the
    // listener can never be opened as configured. (A port another program holds is EADDRINUSE here.)
    if (e.err == EACCES || e.err == EADDRNOTAVAIL || e.err == EINVAL || e.err == EAFNOSUPPORT ||
        e.err == EPROTONOSUPPORT)
      return ListenerProbeOutcome::invalid(
          fmt::format("{} cannot listen on {} over {}: {}", listener.name, address, transport, e.text));
    // What remains says nothing about the port itself, such as running out of descriptors or an
    // unreadable listener table.
    return ListenerProbeOutcome::indeterminate(
        fmt::format("unable to verify {} on {} over {}: {}", listener.name, address, transport, e.text));
  }
  return ListenerProbeOutcome::available();
}

}  // namespace tolvane::utils::listener
