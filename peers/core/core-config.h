// The configuration the stand-in core runs on, read from the file given with "-f".
//
// Only what the stand-in answers about is taken apart (ports, controller, mode, proxies, groups,
// providers, rules); the whole document is kept beside it so that the running configuration reports the
// file's own values. Reading checks what a real core would refuse outright (unknown kinds, members and
// targets that do not exist, bad ports), which is what its test mode reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "peers/core/yaml-tree.h"

namespace tolvane::peers::core {

struct ProxyDef {
  std::string name;
  std::string type;      // the controller's kind text ("Shadowsocks", "Direct", …)
  std::string provider;  // the provider it came from, empty for the file's own proxies
  bool udp = false;
  std::string dialer_proxy;
  std::string interface_name;
  std::int64_t routing_mark = 0;
  bool tfo = false;
  bool mptcp = false;
};

struct GroupDef {
  std::string name;
  std::string type;  // "Selector", "URLTest", "Fallback", "LoadBalance", "Relay"
  std::vector<std::string> proxies;  // members named in the file, then those of its providers
  std::vector<std::string> use;
  std::string url;
  std::string expected_status;
  bool hidden = false;
  std::string icon;
};

struct ProxyProviderDef {
  std::string name;
  std::string vehicle;  // "HTTP", "File", "Inline"
  std::string url;
  std::string test_url;
  std::vector<ProxyDef> proxies;
};

struct RuleProviderDef {
  std::string name;
  std::string vehicle;
  std::string behavior;  // "Domain", "IPCIDR", "Classical"
  std::string format;    // "YamlRule", "TextRule", "MrsRule"
  std::int64_t rule_count = 0;
};

struct RuleDef {
  std::string type;  // the controller's kind text ("DomainSuffix", "Match", …)
  std::string payload;
  std::string target;
  std::int64_t size = -1;
};

struct CoreConfig {
  std::filesystem::path file;
  std::filesystem::path home;
  Json doc = Json::object();

  std::uint16_t port = 0;
  std::uint16_t socks_port = 0;
  std::uint16_t redir_port = 0;
  std::uint16_t tproxy_port = 0;
  std::uint16_t mixed_port = 0;
  std::optional<std::string> external_controller;
  std::string secret;
  std::string mode = "rule";
  std::string log_level = "info";

  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;
  std::vector<ProxyProviderDef> proxy_providers;
  std::vector<RuleProviderDef> rule_providers;
  std::vector<RuleDef> rules;
};

// The controller's kind text for a proxy "type" of the file, or empty when the kind is unknown.
[[nodiscard]] std::string proxy_kind(std::string_view type);
// The controller's kind text for a rule keyword ("DOMAIN-SUFFIX" → "DomainSuffix"), or empty.
[[nodiscard]] std::string rule_kind(std::string_view keyword);

// Reads configuration text; `home` is the data folder given with "-d" (providers' files live there).
[[nodiscard]] Result<CoreConfig> parse_core_config(std::string_view text, const std::filesystem::path& home);
// Reads the file; a missing or unreadable file fails with the reason.
[[nodiscard]] Result<CoreConfig> load_core_config(const std::filesystem::path& file,
                                                  const std::filesystem::path& home);

}  // namespace tolvane::peers::core
