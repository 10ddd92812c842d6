// Times the proxy view the page and the tray share, from the core's two replies (3,000 proxies in
// three providers and 200 groups of 40) to its JSON text: both replies decoded into the controller
// records, the runtime configuration's groups read, the view planned and written. Beside it, in the
// same run, nlohmann's bare parse and dump of the same two texts.
//
//   bench_proxy_view [runs]
//
// Target: ours within 2x of the reference (the tray bounds the whole view by 1 s).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/core-replies.h"
#include "core-controller/records/providers.h"
#include "core-controller/records/proxy.h"
#include "libs/yaml/value.h"
#include "src/feat/modes/proxy-view-plan.h"

namespace {

using namespace tolvane;

constexpr int kProxies = 3000, kGroups = 200, kMembers = 40, kProviders = 3;

// The runtime configuration's providers and groups, each group using the provider its first member
// comes from, and every other group listing all three.
std::string runtime_yaml() {
  std::string out = "proxy-providers:\n";
  for (int p = 0; p < kProviders; ++p) out += fmt::format("  provider-{}: {{type: http}}\n", p);
  out += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    if (g % 2) out += fmt::format("  - {{name: group-{}, type: select, include-all: true}}\n", g);
    else out += fmt::format("  - {{name: group-{}, type: select, use: [provider-{}]}}\n", g, (g * kMembers) % kProviders);
  }
  return out;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string proxies = bench::make_proxies(kProxies, kGroups, kMembers, kProviders);
  const std::string providers = bench::make_providers(kProxies, kProviders);
  auto runtime = yaml::parse(runtime_yaml());
  if (!runtime || !runtime->as_mapping()) return 2;
  const yaml::Mapping* config = runtime->as_mapping();

  std::vector<double> decode, planning, writing, ours, reference;
  std::size_t view_bytes = 0, resolved = 0;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    // Alternating sides, so a busy moment of the machine falls on both.
    auto t0 = std::chrono::steady_clock::now();
    auto p = core_controller::Proxies::deserialize(proxies);
    auto q = core_controller::ProxyProviders::deserialize(providers);
    const double d = ms_since(t0);
    if (!p || !q) {
      ++failures;
      continue;
    }
    auto t1 = std::chrono::steady_clock::now();
    auto view = feat::modes::plan_proxy_view_groups(feat::modes::proxy_group_name_set(config), *p,
                                                    feat::modes::collect_provider_and_group_entries(config), &*q);
    const double pl = ms_since(t1);
    auto t2 = std::chrono::steady_clock::now();
    const std::string text = view.to_json();
    const double w = ms_since(t2);
    decode.push_back(d);
    planning.push_back(pl);
    writing.push_back(w);
    ours.push_back(d + pl + w);
    view_bytes = text.size();
    resolved = 0;
    for (const auto& g : view.groups)
      for (const auto& m : g.members) resolved += m.kind == core_controller::ProxyViewMember::Kind::Node;

    auto t3 = std::chrono::steady_clock::now();
    auto a = nlohmann::json::parse(proxies, nullptr, false);
    auto b = nlohmann::json::parse(providers, nullptr, false);
    const std::size_t dumped = a.dump().size() + b.dump().size();
    reference.push_back(ms_since(t3));
    if (a.is_discarded() || b.is_discarded() || dumped == 0) ++failures;
  }
  if (ours.empty()) return 1;
  // Every member names a provider proxy the group can reach.
  if (resolved != static_cast<std::size_t>(kGroups * kMembers)) {
    std::fprintf(stderr, "only %zu of %d members resolved to records\n", resolved, kGroups * kMembers);
    ++failures;
  }
  const double o = bench::median(ours), r = bench::median(reference);
  std::printf("replies %.2f MB + %.2f MB, view %.2f MB (medians of %d)\n", proxies.size() / 1e6, providers.size() / 1e6,
              view_bytes / 1e6, runs);
  std::printf("ours %8.2f ms (decode %.2f, plan %.2f, write %.2f)   nlohmann parse + dump %8.2f ms\n", o,
              bench::median(decode), bench::median(planning), bench::median(writing), r);
  std::printf("ratio: %.2f (ours / reference; target: at most 2)\n", o / r);
  return failures ? 1 : 0;
}
