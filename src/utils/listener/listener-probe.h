// The proxy listener probe: before the core is asked to listen on new ports, each listener a core
// configuration names is claimed here with exclusive sockets, to tell whether all are free, one is
// taken, one can never be opened as configured, or the check itself failed.
//
// Every socket claimed stays open until the whole list is handled, so two listeners of one list that
// collide are caught by the second bind. TCP sockets set SO_REUSEADDR, as the core does, so that a
// port left in TIME_WAIT by a core that just stopped reads as free while a socket that listens there
// still refuses the bind; UDP sockets leave it off, since there it would allow a shared bind. All
// calls block (binds, the listener table of /proc/net/tcp and tcp6, a 200 ms connection test): run
// them on the blocking pool. Nothing is kept between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "libs/json/value.h"
#include "libs/yaml/value.h"

namespace tolvane::utils::listener {

enum class ListenerTransport : std::uint8_t { Tcp = 0, Udp = 1 };
// "TCP" / "UDP", as messages write it.
[[nodiscard]] std::string_view transport_text(ListenerTransport transport);
// "tcp" / "udp", as the front end names it.
[[nodiscard]] std::string_view transport_json(ListenerTransport transport);

// An IPv4 or IPv6 address; the unspecified address of a family is its wildcard.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // "1.2.3.4" or an IPv6 text (no brackets, no zone).
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);
  [[nodiscard]] static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  [[nodiscard]] static IpAddress any_v4() { return {}; }
  [[nodiscard]] static IpAddress any_v6() { return IpAddress{true, {}}; }
  [[nodiscard]] bool is_wildcard() const;
  [[nodiscard]] std::string text() const;
  // "127.0.0.1:7897" or "[::1]:7897".
  [[nodiscard]] std::string socket_text(std::uint16_t port) const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// One listener to claim.
struct ProxyListener {
  std::string_view name;  // "mixed", "socks", "http", or "listener" for a typed address
  std::uint16_t port = 0;
  IpAddress address;
  ListenerTransport transport = ListenerTransport::Tcp;
  friend bool operator==(const ProxyListener&, const ProxyListener&) = default;
};

// Same port, transport and family, and equal addresses or either one the family's wildcard.
[[nodiscard]] bool overlaps(const ProxyListener& a, const ProxyListener& b);

struct ListenerProbeOutcome {
  enum class Kind : std::uint8_t {
    Available = 0,      // every listener could be claimed
    Conflict = 1,       // `transport` and `port` are held by someone else
    Invalid = 2,        // a listener can never be opened as configured here; `message` says why
    Indeterminate = 3,  // the check itself failed; `message` says why
  };
  Kind kind = Kind::Available;
  ListenerTransport transport = ListenerTransport::Tcp;
  std::uint16_t port = 0;
  std::string message;

  [[nodiscard]] static ListenerProbeOutcome available() { return {}; }
  [[nodiscard]] static ListenerProbeOutcome conflict(ListenerTransport transport, std::uint16_t port) {
    return {Kind::Conflict, transport, port, {}};
  }
  [[nodiscard]] static ListenerProbeOutcome invalid(std::string message) {
    return {Kind::Invalid, ListenerTransport::Tcp, 0, std::move(message)};
  }
  [[nodiscard]] static ListenerProbeOutcome indeterminate(std::string message) {
    return {Kind::Indeterminate, ListenerTransport::Tcp, 0, std::move(message)};
  }
  [[nodiscard]] bool is_available() const { return kind == Kind::Available; }
  // {"status":"available"}, {"status":"conflict","port":…,"transport":"tcp"|"udp"},
  // {"status":"invalid"|"indeterminate","message":…}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const ListenerProbeOutcome&, const ListenerProbeOutcome&) = default;
};

// An address typed by the user and the transports to try it with.
struct ListenerProbe {
  std::string address;
  std::vector<ListenerTransport> transports;
};
// The page's {"address": text, "transports": ["tcp" | "udp", …]} (or the two as an array), both
// keys required; refusals are the JSON reader's texts ("missing field `transports`", "unknown
// variant `sctp`, expected `tcp` or `udp`").
[[nodiscard]] Result<ListenerProbe> read_listener_probe(const json::Value& value);

// The addresses a configuration's proxy listeners bind, from "allow-lan", "bind-address" and "ipv6"
// (tags looked through): 127.0.0.1 without LAN access; 0.0.0.0 and, unless "ipv6" is false, :: for
// "*" (also when the key is missing, empty or no text); 127.0.0.1 for "localhost" in any case; else
// the one address given (brackets stripped), or "invalid bind-address {value}" with the cause
// "invalid IP address syntax".
[[nodiscard]] Result<std::vector<IpAddress>> listener_hosts_from_config(const yaml::Mapping& config);
// The listeners of "mixed-port" (TCP, UDP), "socks-port" (TCP, UDP) and "port" (TCP), each on every
// host; "redir-port" and "tproxy-port" are never probed. A value that is no integer (or digit text
// with one optional '+') in 1..65535 fails with "{key} must be an integer between 1 and 65535".
[[nodiscard]] Result<std::vector<ProxyListener>> proxy_listeners_from_config(const yaml::Mapping& config);
// Checks a typed "host:port" on the given transports (repeats dropped).
[[nodiscard]] ListenerProbeOutcome validate_listener_address(const ListenerProbe& probe);
// The candidate's listeners against each other, then those the current configuration does not
// already own (when `include_current`) against the system.
[[nodiscard]] ListenerProbeOutcome probe_listeners(const yaml::Mapping& current, const yaml::Mapping& candidate,
                                                   bool include_current);
// Claims every listener in order; the first that cannot be claimed ends the probe.
[[nodiscard]] ListenerProbeOutcome read_tcp_listeners(const std::vector<ProxyListener>& listeners);

}  // namespace tolvane::utils::listener
