/*
 * Rewrites the runtime configuration in separate steps that each take over the mapping and return
 * the changed one. Sections such as TUN and DNS are copied out, edited and put back whole; a
 * section that is absent or not a mapping starts as an empty one. The LAN step relies on the
 * loopback test, which tries the name, strict IPv4, IPv6 and finally the shortened dotted forms.
 */
#include "src/enhance/core-settings.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "libs/base/ascii.h"
#include "libs/base/space.h"

namespace tolvane::enhance {

namespace {

const std::string* text_key(const yaml::Value& key) { return key.untagged().as_string(); }

// A mapping copy of `v` looked through tags, else an empty mapping.
yaml::Mapping mapping_copy(const yaml::Value* v) {
  if (v) {
    if (const yaml::Mapping* m = v->untagged().as_mapping()) return *m;
  }
  return {};
}

// Strict dotted IPv4: four decimal parts 0..255, no leading zeros.
std::optional<std::array<std::uint32_t, 4>> strict_ipv4(std::string_view s) {
  std::array<std::uint32_t, 4> parts{};
  std::size_t n = 0;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // The length limit keeps `v` at 999 or less, so it cannot overflow before the range test; `n
    // == 4` at this point means a fifth part, as in "1.2.3.4.5".
    if (n == 4 || part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    std::uint32_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 255) return std::nullopt;
    parts[n++] = v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (n != 4) return std::nullopt;
  return parts;
}

bool is_ipv6_loopback(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  std::string text(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return false;
  for (int i = 0; i < 15; ++i)
    if (buf[i] != 0) return false;
  return buf[15] == 1;
}

// An unsigned 32-bit decimal with an optional leading plus sign; leading zeros allowed.
std::optional<std::uint32_t> u32_part(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `v` is at most 4294967295 before the next one and the
    // multiplication fits 64 bits however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Accepts dotted forms whose last part fills the bytes left over: in "127.1" it has 24 bits, in
// "127.0.1" it has 16. "127.0.65536" is therefore refused, and so is a single number without a
// dot.
bool is_loopback_shorthand(std::string_view s) {
  std::vector<std::uint32_t> parts;
  while (true) {
    auto dot = s.find('.');
    auto p = u32_part(s.substr(0, dot));
    if (!p) return false;
    parts.push_back(*p);
    if (parts.size() > 4) return false;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (parts.size() < 2 || parts[0] != 127) return false;
  switch (parts.size()) {
    case 2: return parts[1] < 16777216u;
    case 3: return parts[1] < 256u && parts[2] < 65536u;
    default: return parts[1] < 256u && parts[2] < 256u && parts[3] < 256u;
  }
}

}  // namespace

bool is_loopback_bind_address(std::string_view text) {
  std::string_view s = trim_ascii_space(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (ascii_iequals(s, "localhost")) return true;
  if (auto v4 = strict_ipv4(s); v4 && (*v4)[0] == 127) return true;
  if (is_ipv6_loopback(s)) return true;
  return is_loopback_shorthand(s);
}

yaml::Mapping apply_base_config_keys(yaml::Mapping config, yaml::Mapping base, BaseConfigSwitches switches) {
  for (auto& e : base) {
    const std::string* key = text_key(e.key());
    std::string_view k = key ? std::string_view(*key) : std::string_view();
    if (key && k == "tun") {
      yaml::Mapping tun = mapping_copy(config.get("tun"));
      // Base entries win key by key and the profile's other TUN keys stay: {mtu: 9000, stack:
      // system} with a base of {stack: gvisor} gives {mtu: 9000, stack: gvisor}.
      if (yaml::Mapping* b = e.value.as_mapping()) {
        for (auto& t : *b) tun.insert(t.key(), std::move(t.value));
      }
      config.insert("tun", yaml::Value(std::move(tun)));
    } else if (key && k == "socks-port" && !switches.socks_enabled) {
      // A switched-off port goes from the profile too, but only when the base names the key, since
      // the loop walks the base's entries.
      config.remove("socks-port");
    } else if (key && k == "port" && !switches.http_enabled) {
      config.remove("port");
    } else if (key && k == "redir-port") {
      // The profile's own redirect port stays; the base value never enters.
    } else if (key && k == "tproxy-port") {
      config.remove("tproxy-port");
    } else if (key && k == "external-controller") {
      config.insert(e.key(), switches.external_controller_enabled ? std::move(e.value) : yaml::Value(""));
    } else {
      config.insert(e.key(), std::move(e.value));
    }
  }
  return config;
}

yaml::Mapping apply_tun_switch(yaml::Mapping config, bool enable_tun_mode) {
  yaml::Mapping tun = mapping_copy(config.get("tun"));
  if (enable_tun_mode) {
    yaml::Mapping dns = mapping_copy(config.get("dns"));
    bool ipv6 = false;
    if (const yaml::Value* v = config.get("ipv6")) ipv6 = v->untagged().as_bool().value_or(false);
    const yaml::Value* mode = dns.get("enhanced-mode");
    const std::string* mode_text = mode ? mode->untagged().as_string() : nullptr;
    // A mode that is missing or not text is treated as fake-ip; another text, such as
    // "redir-host", leaves the DNS keys as they were. `mode_text` points into `dns` and is not
    // used once the inserts start.
    if (!mode_text || *mode_text == "fake-ip") {
      // `enable` and `ipv6` are forced; the keys after them are only filled in where absent.
      dns.insert("enable", true);
      dns.insert("ipv6", ipv6);
      if (!dns.contains("enhanced-mode")) dns.insert("enhanced-mode", "fake-ip");
      if (!dns.contains("fake-ip-range")) dns.insert("fake-ip-range", kFakeIpRange);
      if (ipv6 && !dns.contains("fake-ip-range6")) dns.insert("fake-ip-range6", kFakeIpRange6);
    }
    config.insert("dns", yaml::Value(std::move(dns)));
  }
  tun.insert("enable", enable_tun_mode);
  config.insert("tun", yaml::Value(std::move(tun)));
  return config;
}

yaml::Mapping open_bind_address_for_lan(yaml::Mapping config) {
  const yaml::Value* lan = config.get("allow-lan");
  // Comparing the optional with true makes a value that is not a boolean count as off, like an
  // absent one.
  if (!lan || lan->untagged().as_bool() != true) return config;
  yaml::Value* bind = config.get("bind-address");
  if (!bind) return config;
  const std::string* text = bind->untagged().as_string();
  if (!text) return config;
  if (is_loopback_bind_address(*text)) *bind = yaml::Value("*");
  return config;
}

yaml::Mapping order_runtime_keys(yaml::Mapping&& config) {
  static constexpr std::string_view kLeading[] = {"mode",      "redir-port", "tproxy-port", "mixed-port",
                                                  "socks-port", "port",      "allow-lan",   "log-level",
                                                  "ipv6",      "external-controller", "secret", "unified-delay"};
  static constexpr std::string_view kTrailing[] = {"proxies", "proxy-providers", "proxy-groups", "rule-providers",
                                                   "rules"};
  yaml::Mapping out;
  out.reserve(config.size());
  for (auto key : kLeading) {
    if (auto i = config.find(key)) {
      // Leading entries leave `config` here, so the walk below does not meet them again.
      auto e = config.swap_remove_at(*i);
      out.push_back_unique(e.key(), std::move(e.value));
    }
  }
  // One slot per trailing key, in the order they are written out, whatever order they arrive in:
  // rules, dns, mode, proxies comes out as mode, dns, proxies, rules.
  std::array<std::optional<std::pair<yaml::Value, yaml::Value>>, std::size(kTrailing)> trailing;
  for (auto& e : config) {
    const std::string* key = text_key(e.key());
    bool set_aside = false;
    if (key) {
      for (std::size_t i = 0; i < std::size(kTrailing); ++i) {
        if (*key == kTrailing[i]) {
          trailing[i].emplace(e.key(), std::move(e.value));
          set_aside = true;
          break;
        }
      }
    }
    if (!set_aside) out.push_back_unique(e.key(), std::move(e.value));
  }
  for (std::size_t i = 0; i < std::size(kTrailing); ++i) {
    if (trailing[i]) out.push_back_unique(std::move(trailing[i]->first), std::move(trailing[i]->second));
  }
  return out;
}

}  // namespace tolvane::enhance
