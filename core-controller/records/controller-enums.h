// The enumerations of the core controller's records.
//
// Two families. The open ones (`TunStack`, `NetworkType`, `InboundType`, `DnsMode`, `ProxyType`,
// `ProviderType`, `VehicleType`, `RuleBehavior`, `RuleFormat`, `RuleType`) keep a text they do not list
// as `Other`, exactly as received, and write it back unchanged: the core gains kinds faster than the
// client learns them, and the front end still has to see them. The closed ones (`LogLevel`, `ClashMode`,
// `FindProcessMode`, `CoreUpdateChannel`) refuse an unlisted text with the unknown-variant error.
// Texts are compared exactly, case-sensitive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/json/cursor.h"

namespace tolvane::core_controller {

// A listed variant (index into `Traits::kTexts`) or other text. The first listed variant is the default.
template <class Traits>
class OpenEnum {
 public:
  using Kind = typename Traits::Kind;
  static constexpr std::size_t kCount = std::size(Traits::kTexts);

  OpenEnum() = default;
  OpenEnum(Kind kind) : index_(static_cast<std::uint16_t>(kind)) {}  // NOLINT: listed variants convert

  [[nodiscard]] static OpenEnum from_text(std::string_view text) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (Traits::kTexts[i] == text) return OpenEnum(static_cast<std::uint16_t>(i));
    }
    OpenEnum other(static_cast<std::uint16_t>(kCount));
    other.other_.assign(text);
    return other;
  }
  [[nodiscard]] static OpenEnum other(std::string text) { return from_text(text); }

  [[nodiscard]] bool is_other() const { return index_ == kCount; }
  // The listed variant; meaningless for other text (check `is_other` first).
  [[nodiscard]] Kind kind() const { return static_cast<Kind>(index_); }
  [[nodiscard]] std::string_view text() const { return is_other() ? std::string_view(other_) : Traits::kTexts[index_]; }

  friend bool operator==(const OpenEnum& a, const OpenEnum& b) {
    return a.index_ == b.index_ && (!a.is_other() || a.other_ == b.other_);
  }
  friend bool operator==(const OpenEnum& a, Kind k) { return !a.is_other() && a.kind() == k; }

 private:
  explicit OpenEnum(std::uint16_t index) : index_(index) {}
  std::uint16_t index_ = 0;
  std::string other_;
};

// Reads a JSON string (else the invalid-type error naming "a string") into an open enumeration.
template <class E>
[[nodiscard]] E read_open_enum(json::Cursor& cursor) {
  std::string text;
  cursor.read_string(text, "a string");
  return E::from_text(text);
}

// ---- open enumerations -------------------------------------------------------------------------

struct TunStackTraits {
  enum class Kind : std::uint8_t { Mixed, gVisor, System };
  static constexpr std::string_view kTexts[] = {"Mixed", "gVisor", "System"};
};
using TunStack = OpenEnum<TunStackTraits>;

struct NetworkTypeTraits {
  enum class Kind : std::uint8_t { Tcp, Udp, All };
  static constexpr std::string_view kTexts[] = {"tcp", "udp", "all"};
};
using NetworkType = OpenEnum<NetworkTypeTraits>;

struct InboundTypeTraits {
  enum class Kind : std::uint8_t {
    Http, Https, Socks4, Socks5, ShadowSocks, Snell, Vmess, Vless, Redir, TProxy,
    Trojan, Tunnel, Tun, Tuic, Hysteria2, AnyTLS, Mieru, Sudoku, TrustTunnel, Inner,
  };
  static constexpr std::string_view kTexts[] = {
      "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Snell", "Vmess", "Vless", "Redir", "TProxy",
      "Trojan", "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Mieru", "Sudoku", "TrustTunnel", "Inner"};
};
using InboundType = OpenEnum<InboundTypeTraits>;

struct DnsModeTraits {
  enum class Kind : std::uint8_t { Normal, FakeIp, RedirHost, Hosts };
  static constexpr std::string_view kTexts[] = {"normal", "fake-ip", "redir-host", "hosts"};
};
using DnsMode = OpenEnum<DnsModeTraits>;

struct ProxyTypeTraits {
  enum class Kind : std::uint8_t {
    Direct, Reject, RejectDrop, Compatible, Pass, PassRule, Dns, Shadowsocks, ShadowsocksR, Snell,
    Socks5, Http, Vmess, Vless, Trojan, Hysteria, Hysteria2, WireGuard, Tuic, Ssh, Mieru, Masque,
    AnyTLS, Relay, Sudoku, TrustTunnel, OpenVPN, Tailscale, GostRelay, Selector, Fallback, URLTest,
    LoadBalance,
  };
  static constexpr std::string_view kTexts[] = {
      "Direct", "Reject", "RejectDrop", "Compatible", "Pass", "PassRule", "Dns", "Shadowsocks",
      "ShadowsocksR", "Snell", "Socks5", "Http", "Vmess", "Vless", "Trojan", "Hysteria", "Hysteria2",
      "WireGuard", "Tuic", "Ssh", "Mieru", "Masque", "AnyTLS", "Relay", "Sudoku", "TrustTunnel",
      "OpenVPN", "Tailscale", "GostRelay", "Selector", "Fallback", "URLTest", "LoadBalance"};
};
using ProxyType = OpenEnum<ProxyTypeTraits>;

struct ProviderTypeTraits {
  enum class Kind : std::uint8_t { Proxy, Rule };
  static constexpr std::string_view kTexts[] = {"Proxy", "Rule"};
};
using ProviderType = OpenEnum<ProviderTypeTraits>;

struct VehicleTypeTraits {
  enum class Kind : std::uint8_t { File, Http, Compatible, Inline };
  static constexpr std::string_view kTexts[] = {"File", "HTTP", "Compatible", "Inline"};
};
using VehicleType = OpenEnum<VehicleTypeTraits>;

struct RuleBehaviorTraits {
  enum class Kind : std::uint8_t { Domain, IpCidr, Classical };
  static constexpr std::string_view kTexts[] = {"Domain", "IPCIDR", "Classical"};
};
using RuleBehavior = OpenEnum<RuleBehaviorTraits>;

struct RuleFormatTraits {
  enum class Kind : std::uint8_t { YamlRule, TextRule, MrsRule };
  static constexpr std::string_view kTexts[] = {"YamlRule", "TextRule", "MrsRule"};
};
using RuleFormat = OpenEnum<RuleFormatTraits>;

struct RuleTypeTraits {
  enum class Kind : std::uint8_t {
    Domain, DomainSuffix, DomainKeyword, DomainRegex, DomainWildcard, GeoSite, GeoIP, SrcGeoIP, IPASN,
    SrcIPASN, IPCIDR, SrcIPCIDR, IPSuffix, SrcIPSuffix, SrcPort, DstPort, InPort, DSCP, InUser, InName,
    InType, ProcessName, ProcessPath, ProcessNameRegex, ProcessPathRegex, ProcessNameWildcard,
    ProcessPathWildcard, Match, RuleSet, Network, Uid, SubRules, AND, OR, NOT,
  };
  static constexpr std::string_view kTexts[] = {
      "Domain", "DomainSuffix", "DomainKeyword", "DomainRegex", "DomainWildcard", "GeoSite", "GeoIP",
      "SrcGeoIP", "IPASN", "SrcIPASN", "IPCIDR", "SrcIPCIDR", "IPSuffix", "SrcIPSuffix", "SrcPort",
      "DstPort", "InPort", "DSCP", "InUser", "InName", "InType", "ProcessName", "ProcessPath",
      "ProcessNameRegex", "ProcessPathRegex", "ProcessNameWildcard", "ProcessPathWildcard", "Match",
      "RuleSet", "Network", "Uid", "SubRules", "AND", "OR", "NOT"};
};
using RuleType = OpenEnum<RuleTypeTraits>;

// ---- closed enumerations -----------------------------------------------------------------------

// The core's log level. Read from the upper-case text or its lower-case alias; written upper case to
// the front end and lower case in the query of the "/logs" stream.
enum class LogLevel : std::uint8_t { Debug, Info, Warning, Error, Silent };
[[nodiscard]] std::string_view log_level_text(LogLevel level);        // "DEBUG" ...
[[nodiscard]] std::string_view log_level_query_text(LogLevel level);  // "debug" ...
[[nodiscard]] std::optional<LogLevel> log_level_from_text(std::string_view text);
// Reads a JSON string and matches it (invalid type "a string", or the unknown-variant error listing the
// ten accepted texts).
[[nodiscard]] LogLevel read_log_level(json::Cursor& cursor);

// The core's run mode.
enum class ClashMode : std::uint8_t { Rule, Global, Direct };
[[nodiscard]] std::string_view clash_mode_text(ClashMode mode);
[[nodiscard]] std::optional<ClashMode> clash_mode_from_text(std::string_view text);
[[nodiscard]] ClashMode read_clash_mode(json::Cursor& cursor);

// How the core looks up the process behind a connection.
enum class FindProcessMode : std::uint8_t { Strict, Always, Off };
[[nodiscard]] std::string_view find_process_mode_text(FindProcessMode mode);
[[nodiscard]] FindProcessMode read_find_process_mode(json::Cursor& cursor);

// The channel of the core's self-upgrade.
enum class CoreUpdateChannel : std::uint8_t { Release, Alpha, Auto };
[[nodiscard]] std::string_view core_update_channel_text(CoreUpdateChannel channel);

}  // namespace tolvane::core_controller
