// The core's replies the benchmarks feed the client with: "/proxies" with 3,000 proxies and 200 groups
// of 40 in the shape the core sends, the matching "/providers/proxies", and the medians they print.
// The contents come from a fixed xorshift sequence, so every run measures the same texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolvane::bench {

inline std::uint64_t next(std::uint64_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return seed;
}

inline std::string history(std::uint64_t r) {
  return fmt::format(R"([{{"time":"2026-12-15T19:00:00.{:09}Z","delay":{}}},{{"time":"2026-12-15T19:05:00Z","delay":{}}}])",
                     r % 1000000000, r % 900, (r >> 10) % 900);
}

// One proxy "node-I" as the core writes it; `provider` empty for the core's own.
inline std::string node_json(int i, std::uint64_t r, const std::string& provider) {
  static constexpr const char* kTypes[] = {"Shadowsocks", "Vmess", "Trojan", "Vless", "Hysteria2"};
  return fmt::format(
      R"({{"alive":true,"dialer-proxy":"","extra":{{}},"history":{1},"id":"{2:016x}","interface":"",)"
      R"("mptcp":false,"name":"node-{0}","provider-name":"{5}","routing-mark":0,"smux":false,"tfo":false,)"
      R"("type":"{3}","udp":true,"uot":false,"xudp":{4}}})",
      i, history(r), r, kTypes[r % 5], (r & 1) ? "true" : "false", provider);
}

// The provider of proxy I when `providers` share the proxies, else none.
inline std::string provider_of(int i, int providers) {
  return providers > 0 ? fmt::format("provider-{}", i % providers) : std::string();
}

// "/proxies": `proxies` nodes (spread over `providers`, none when 0) and `groups` groups of `members`.
inline std::string make_proxies(int proxies, int groups, int members, int providers = 0) {
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  std::string out = R"({"proxies":{)";
  for (int i = 0; i < proxies; ++i) {
    auto r = next(seed);
    if (i) out += ',';
    out += fmt::format(R"("node-{}":)", i) + node_json(i, r, provider_of(i, providers));
  }
  for (int g = 0; g < groups; ++g) {
    auto r = next(seed);
    std::string all;
    for (int k = 0; k < members; ++k) all += fmt::format("{}\"node-{}\"", k ? "," : "", (g * members + k) % proxies);
    out += fmt::format(
        R"(,"group-{0}":{{"alive":true,"all":[{1}],"dialer-proxy":"","extra":{{}},"hidden":false,"history":{2},)"
        R"("icon":"","interface":"","mptcp":false,"name":"group-{0}","now":"node-{3}","provider-name":"",)"
        R"("routing-mark":0,"smux":false,"testUrl":"http://www.gstatic.com/generate_204","tfo":false,"type":"{4}",)"
        R"("udp":true,"uot":false,"xudp":false}})",
        g, all, history(r), (g * members) % proxies, (g & 1) ? "URLTest" : "Selector");
  }
  out += "}}";
  return out;
}

// "/providers/proxies" for the same proxies: each provider with its share, in proxy order.
inline std::string make_providers(int proxies, int providers) {
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  std::vector<std::string> lists(static_cast<std::size_t>(providers));
  for (int i = 0; i < proxies; ++i) {
    auto r = next(seed);
    auto& list = lists[static_cast<std::size_t>(i % providers)];
    list += (list.empty() ? "" : ",") + node_json(i, r, provider_of(i, providers));
  }
  std::string out = R"({"providers":{)";
  for (int p = 0; p < providers; ++p)
    out += fmt::format(
        R"({}"provider-{}":{{"expectedStatus":"*","name":"provider-{}","proxies":[{}],)"
        R"("subscriptionInfo":{{"Upload":1,"Download":2,"Total":3,"Expire":4}},"testUrl":"","type":"Proxy",)"
        R"("updatedAt":"2026-12-15T19:00:00Z","vehicleType":"HTTP"}})",
        p ? "," : "", p, p, lists[static_cast<std::size_t>(p)]);
  out += "}}";
  return out;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace tolvane::bench
