// Times the tray's in-place refresh (node labels and check marks brought in line with a fresh proxy
// view) over an installed menu of 20 groups of 1,000 members, none of them changed, against the
// recording shell's tray. Beside it, in the same run, a loop that does only the unavoidable part:
// index each group's members by name and look every menu item up in the tray.
//
//   bench_tray_refresh [runs]
//
// The sides run in turns; the figure is the median of the rounds' ratios, with its spread and the
// machine's load. Target: ours within 3x of the reference.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench/common/rounds.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/config/config-root.h"
#include "src/notify/handle.h"
#include "src/core/tray/tray.h"
#include "src/utils/dirs.h"

namespace {

using namespace tolvane;
using core_controller::ProxyView;
using core_controller::ProxyViewMember;

constexpr int kGroups = 20, kMembers = 1000;

ProxyView make_view() {
  ProxyView view;
  for (int g = 0; g < kGroups; ++g) {
    core_controller::ProxyViewGroup group;
    group.name = fmt::format("group-{}", g);
    for (int m = 0; m < kMembers; ++m) {
      const std::string name = fmt::format("node-{}-{}", g, m);
      const std::string id = "c:" + name;
      group.members.push_back(ProxyViewMember::node(name, id));
      auto& r = view.records[id];
      r.record_id = id;
      r.name = name;
      r.source.proxy_name = name;
      r.history.push_back({"2026-01-01T00:00:00Z", static_cast<std::uint16_t>(40 + m % 400)});
    }
    group.now = group.members[static_cast<std::size_t>(g)].name;
    view.groups.push_back(std::move(group));
  }
  return view;
}

class BenchServices : public core::tray::TrayServices {
 public:
  ProxyView view;
  runtime::Task<Result<ProxyView>> proxy_view(std::optional<std::chrono::nanoseconds>) override { co_return view; }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

using bench::load_average;
using bench::quantile;

double median(const std::vector<double>& v) { return quantile(v, 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  // A private home, so the store reads nothing of the user's.
  char dir[] = "/tmp/tvn-tray-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 2;
  ::setenv("XDG_DATA_HOME", dir, 1);
  std::filesystem::create_directories(std::filesystem::path(dir) / utils::dirs::kAppHomeName);

  auto app = platform::shell::RecordingApp::create();
  notify::HandleRoot handles;
  notify::Handle::init(app->handle());
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  auto previous = runtime::install_shared(rt);
  int status = 0;
  {
    config::ConfigRoot store;
    auto services = std::make_shared<BenchServices>();
    services->view = make_view();
    auto tray = std::make_shared<core::tray::Tray>(services);
    if (!runtime::block_on(*rt, tray->init()) || !runtime::block_on(*rt, tray->update_menu())) return 2;
    const auto registry = tray->group_registry();
    std::size_t items = 0;
    for (const auto& [name, entry] : registry) items += entry.nodes.size();
    if (items != std::size_t{kGroups} * kMembers) {
      std::fprintf(stderr, "the menu holds %zu node items\n", items);
      return 2;
    }
    const config::IZelto settings;
    const config::IProfiles profiles;
    auto shell = app->tray;
    const ProxyView& view = services->view;

    std::vector<double> ours, reference, ratios;
    std::size_t found = 0;
    auto on_main = [&](auto work) {
      if (!app->run_on_main_thread(work)) std::abort();
      app->drain();
    };
    auto run_ours = [&] {
      on_main([&] {
        auto t0 = std::chrono::steady_clock::now();
        tray->refresh_proxy_selection(view, settings, profiles);
        ours.push_back(ms_since(t0));
      });
    };
    auto run_reference = [&] {
      on_main([&] {
        auto t0 = std::chrono::steady_clock::now();
        std::unordered_map<std::string_view, const ProxyViewMember*> index;
        for (const auto& group : view.groups) {
          auto entry = registry.find(group.name);
          if (entry == registry.end()) continue;
          index.clear();
          index.reserve(group.members.size());
          for (const auto& m : group.members) index.try_emplace(m.name, &m);
          for (const auto& node : entry->second.nodes)
            if (index.contains(node.name) && shell->item_checked(node.item_id)) ++found;
        }
        reference.push_back(ms_since(t0));
      });
    };
    on_main([&] { tray->refresh_proxy_selection(view, settings, profiles); });  // labels settle once
    const int texts = shell->calls("set_item_text"), marks = shell->calls("set_item_checked");
    const double load_before = load_average();
    // The two sides run in turns, each first every other round, so that a burst of load on a shared
    // machine falls on both; each round's ratio is taken from its own pair.
    for (int i = 0; i < runs; ++i) {
      if (i % 2 == 0) {
        run_ours();
        run_reference();
      } else {
        run_reference();
        run_ours();
      }
      ratios.push_back(ours.back() / reference.back());
    }
    const double load_after = load_average();
    if (shell->calls("set_item_text") != texts || shell->calls("set_item_checked") != marks) {
      std::fprintf(stderr, "an unchanged view changed the menu\n");
      status = 2;
    }
    std::printf("in-place refresh, %d groups x %d unchanged members, %d rounds, the sides in turns; load %.1f / %.1f\n",
                kGroups, kMembers, runs, load_before, load_after);
    std::printf("ours:      %8.2f ms  [%.2f-%.2f]\n", median(ours), quantile(ours, 0.1), quantile(ours, 0.9));
    std::printf("reference: %8.2f ms  [%.2f-%.2f] (index and look-up only; %zu items found)\n", median(reference),
                quantile(reference, 0.1), quantile(reference, 0.9), found / static_cast<std::size_t>(runs));
    std::printf("ratio: %.2f [%.2f-%.2f] (median of the rounds' ratios [10th-90th percentile]; target <= 3)\n",
                median(ratios), quantile(ratios, 0.1), quantile(ratios, 0.9));
  }
  runtime::install_shared(previous);
  rt->shutdown();
  std::filesystem::remove_all(dir);
  return status;
}
