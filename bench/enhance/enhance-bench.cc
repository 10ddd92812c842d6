// The enhancement steps on a profile the size of a big real one (3,000 proxies, 200 groups of 40
// members, 50,000 rules): each step of a profile switch timed on its own, the list edits with
// thousands of deletes included. Target: all steps together well below the profile's parse time.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "libs/yaml/yaml.h"
#include "src/enhance/core-settings.h"
#include "src/enhance/dns.h"
#include "src/enhance/managed-keys.h"
#include "src/enhance/merge.h"
#include "src/enhance/seq.h"
#include "src/enhance/tidy.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tolvane;

// The text carries what later steps act on: `allow-lan: true` with a loopback bind address, which
// must end up as `*`, and `mode: rule`, which the merge item tries to change.
std::string make_profile() {
  std::string out;
  out += "mixed-port: 7890\nallow-lan: true\nbind-address: 127.0.0.1\nmode: rule\n"
         "dns:\n  enable: true\n  ipv6: true\n  nameserver: [223.5.5.5]\n"
         "proxy-providers:\n  pv: {type: http, url: http://127.0.0.1/p}\n";
  out += "proxies:\n";
  for (int i = 0; i < 3000; ++i)
    fmt::format_to(std::back_inserter(out), "- {{name: 'node {:04}', type: {}, server: n{}.example.net, port: 443, alpn: h3}}\n",
                   i, i % 10 == 0 ? "hysteria" : "ss", i);
  out += "proxy-groups:\n";
  for (int g = 0; g < 200; ++g) {
    fmt::format_to(std::back_inserter(out), "- name: Group {}\n  type: {}\n  proxies:\n", g, g % 2 ? "select" : "url-test");
    // Members wrap round the 3,000 nodes, so group 75 starts again at node 0000 (75 * 40 = 3000)
    // and the 8,000 references reach every node.
    for (int k = 0; k < 40; ++k) fmt::format_to(std::back_inserter(out), "  - node {:04}\n", (g * 40 + k) % 3000);
  }
  out += "rules:\n";
  for (int i = 0; i < 50000; ++i) fmt::format_to(std::back_inserter(out), "- DOMAIN-SUFFIX,site{}.example,Group {}\n", i, i % 200);
  return out;
}

// Runs the step once and returns milliseconds, so each figure is a single sample. Steps hand their
// results on through captured variables.
template <class F>
double time_ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  std::string text = make_profile();
  yaml::Mapping config;
  double parse = time_ms([&] { config = std::move(*yaml::parse(text)->as_mapping()); });

  config::SeqMap rules, proxies;
  // Every tenth rule, 5,000 in all. The text has to match what make_profile wrote, group number
  // included: i = 210 gives "DOMAIN-SUFFIX,site210.example,Group 10".
  for (int i = 0; i < 50000; i += 10) rules.delete_.push_back(fmt::format("DOMAIN-SUFFIX,site{}.example,Group {}", i, i % 200));
  rules.prepend.emplace_back("DOMAIN,first.example,DIRECT");
  // Every thirtieth node goes, 100 in all, while the groups still name them; that leaves dangling
  // members for prune_group_references.
  for (int i = 0; i < 3000; i += 30) proxies.delete_.push_back(fmt::format("node {:04}", i));
  for (int i = 0; i < 20; ++i) proxies.prepend.emplace_back(*yaml::parse(fmt::format("{{name: added {}, type: ss}}", i)));
  // `mode` and `tun.stack` collide with managed keys and must show up in the diff; the changed
  // nameserver must not.
  yaml::Mapping merge = std::move(*yaml::parse("{mode: global, dns: {nameserver: [1.1.1.1]}, tun: {stack: gvisor}}")->as_mapping());
  yaml::Mapping base = std::move(*yaml::parse("{mixed-port: 7897, socks-port: 7898, port: 7899, external-controller: 127.0.0.1:9097, secret: s, tun: {enable: false, stack: system}}")->as_mapping());
  yaml::Mapping override_map = std::move(*yaml::parse("{hosts: {a.example: 127.0.0.1}, dns: {enhanced-mode: fake-ip}}")->as_mapping());

  double seq = time_ms([&] {
    config = enhance::apply_seq_edit(std::move(rules), std::move(config), "rules");
    config = enhance::apply_seq_edit(std::move(proxies), std::move(config), "proxies");
  });
  // Worked out between the timed steps, so its cost is in no figure.
  auto tun_keys = enhance::managed_tun_keys(base);
  // The base has TUN disabled, so the switch comes after its keys are applied.
  double settings = time_ms([&] {
    config = enhance::apply_base_config_keys(std::move(config), base, {true, true, true});
    config = enhance::apply_builtin_patches(std::move(config), "zelto-mihomo", true);
    config = enhance::apply_tun_switch(std::move(config), true);
  });
  // Filled after the DNS override, compared against around the merge, and finally moved into the
  // put-back.
  enhance::ManagedSnapshot reference;
  double dns = time_ms([&] {
    auto r = enhance::apply_dns_config_override(std::move(config), override_map);
    config = std::move(r.config);
    reference = enhance::build_managed_snapshot(config, tun_keys, std::move(r.applied));
  });
  std::vector<std::string> names;
  // The first snapshot has to precede the merge, which consumes the old configuration.
  double merged = time_ms([&] {
    auto before = enhance::snapshot_managed_keys(reference, config);
    config = enhance::apply_merge_item(std::move(config), merge);
    auto after = enhance::snapshot_managed_keys(reference, config);
    names = enhance::diff_managed_keys(reference, before, after);
  });
  // The put-back undoes the merge's `mode: global`; key ordering comes last, and the check below
  // expects `mode` in first place.
  double finish = time_ms([&] {
    config = enhance::restore_managed_keys(std::move(reference), std::move(config));
    config = enhance::open_bind_address_for_lan(std::move(config));
    config = enhance::prune_group_references(std::move(config));
    config = enhance::order_runtime_keys(std::move(config));
  });

  std::size_t rule_count = config.get("rules")->as_sequence()->size();
  std::size_t proxy_count = config.get("proxies")->as_sequence()->size();
  // 50,000 rules less 5,000 deletes plus one prepend make 45,001. The names are compared in order
  // too.
  bool ok = rule_count == 45001 && proxy_count == 3000 - 100 + 20 && names == std::vector<std::string>{"mode", "tun.stack"} &&
            *config.get("mode")->as_string() == "rule" && *config.get("bind-address")->as_string() == "*" &&
            config.at(0).key() == yaml::Value("mode");
  double total = seq + settings + dns + merged + finish;
  std::printf("enhance steps on a %.1f MB profile (parse %.1f ms):\n", text.size() / 1e6, parse);
  std::printf("  list edits (5,000 rule deletes, 100 proxy deletes, 20 prepends): %.2f ms\n", seq);
  std::printf("  base keys, patches, TUN switch: %.2f ms\n", settings);
  std::printf("  DNS override and reference snapshot: %.2f ms\n", dns);
  std::printf("  merge item with managed-key diff: %.2f ms\n", merged);
  std::printf("  put-back, bind address, group tidy, key order: %.2f ms\n", finish);
  std::printf("  all steps: %.2f ms (%.2fx the parse)\n", total, total / parse);
  // Only the counts are printed, so 45001 and 2920 here mean that the names, mode, bind address or
  // key order failed.
  if (!ok) {
    std::printf("wrong result: rules %zu proxies %zu\n", rule_count, proxy_count);
    return 1;
  }
  // Missing the speed target does not change the exit code.
  return 0;
}
