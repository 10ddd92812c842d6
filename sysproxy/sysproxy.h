// The lowest layer of the system proxy: the current user's proxy setting read from the Internet
// Settings values and written through the per-connection options, for the default connection and
// for every dial-up or VPN entry, with the two notifications after.
//
// `Sysproxy` is a fixed proxy with its bypass list, `Autoproxy` a PAC address. The setter keeps no
// state: every read opens and closes the key, every write enumerates the entries afresh and stops at
// the first failing call, leaving what it already wrote. It runs over `ProxyApi`, so the sequencing
// is the same on the stand-in as it would be against the real calls. Writes block: async callers
// run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "platform/internet-settings/proxy-api.h"

namespace tolvane::sysproxy {

using platform::internet_settings::ProxyApi;

struct Sysproxy {
  std::string host;    // an IPv6 address without its square brackets
  std::string bypass;  // exactly as stored; never split or joined here
  std::uint16_t port = 0;
  bool enable = false;
  friend bool operator==(const Sysproxy&, const Sysproxy&) = default;
};

struct Autoproxy {
  std::string url;
  bool enable = false;
  friend bool operator==(const Autoproxy&, const Autoproxy&) = default;
};

// The records in their debug form: Sysproxy { host: "…", bypass: "…", port: 7897, enable: true }.
[[nodiscard]] std::string debug_form(const Sysproxy& s);
[[nodiscard]] std::string debug_form(const Autoproxy& a);

inline constexpr std::string_view kNotSupportText = "failed to set proxy for this environment";

// The setter's failure. `Io` (the key could not be opened), `SystemCall` (a failed call, with its OS
// code) and `NotSupport` (a platform with no place for the write) come from this module; the others
// are the kinds its callers may be handed.
struct SysproxySetterError {
  enum class Kind { ParseStr, Io, NetworkInterface, NotSupport, RequiresAdminPrivileges, ProxyWrite, SystemCall };
  Kind kind = Kind::SystemCall;
  std::uint32_t os_code = 0;
  // ParseStr's text; for Io, NotSupport and SystemCall what the platform said of the failure (its
  // cause on the desktop), which takes the place of the system's message for the code.
  std::string text;
  [[nodiscard]] std::string display() const;
  // As the program's error: the display text; a `NotSupport` is of kind Unavailable, so that a
  // caller far up the chain still tells a write this platform cannot keep from a failed call.
  [[nodiscard]] Error to_error() const;
};

template <class T>
using SetterResult = std::expected<T, SysproxySetterError>;

// Host and port of a "ProxyServer" text ("127.0.0.1:7897", "[::1]:7890", "example.com"); never fails.
[[nodiscard]] std::pair<std::string, std::uint16_t> parse_proxy_server(std::string_view text);

// The text the fixed-proxy write puts into "ProxyServer": "host:port", "[host]:port" for an IPv6
// address (so that others can split host and port again).
[[nodiscard]] std::string proxy_server_text(const Sysproxy& s);

[[nodiscard]] SetterResult<Sysproxy> get_system_proxy(ProxyApi& api);
[[nodiscard]] SetterResult<void> set_system_proxy(ProxyApi& api, const Sysproxy& s);
[[nodiscard]] SetterResult<void> unset_system_proxy(ProxyApi& api);
[[nodiscard]] SetterResult<Autoproxy> get_auto_proxy(ProxyApi& api);
[[nodiscard]] SetterResult<void> set_auto_proxy(ProxyApi& api, const Autoproxy& a);

// Undoes what an earlier run left on the desktop (`ProxyApi::put_back_leftover`); `own` and `own_pac`
// are the writes this run would make, by which a leftover with nothing believable kept is known.
// Not while this run's own proxy is on: its write would read as a leftover.
[[nodiscard]] SetterResult<void> put_back_leftover(ProxyApi& api, const Sysproxy& own, const std::optional<Autoproxy>& own_pac);

[[nodiscard]] SetterResult<std::vector<std::string>> enumerate_ras_entries(ProxyApi& api);

// Which record a step of the pair writes.
enum class PairStep { Sysproxy, Autoproxy };
struct PairFailure {
  std::uint8_t completed = 0;  // writes that changed the setting before the failure: 0 or 1
  Error error;
};
// Writes the two records in the given order, stopping at the first failure.
[[nodiscard]] std::expected<void, PairFailure> write_proxy_pair(ProxyApi& api, const Sysproxy& sys, const Autoproxy& autop,
                                                                PairStep first, PairStep second);

}  // namespace tolvane::sysproxy
