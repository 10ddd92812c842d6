// The runtime configuration pipeline on a big subscription (about 3 MB: 3,000 proxies, 200 groups of
// 40, 50,000 rules) with a merge item and a short user script, from the files on disk to the written
// "clash-zelto.yaml" (the core's own check is not part of it). Beside it, in the same run, Node.js
// with js-yaml loads and dumps the same subscription file. Both sides run in processes of their own,
// so that each peak memory figure is that side's alone. The program prints; it asserts no figure.
//
//   bench_pipeline            generate the files in a temporary home, run both sides, print
//   bench_pipeline --generate HOME   only write the files (for a profiler)
//   bench_pipeline --run HOME RUNS   (internal) run our side, print "BEST_MS PEAK_KB"
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/yaml/emitter.h"
#include "src/enhance/pipeline.h"
#include "src/utils/help-atomic.h"

namespace {

using namespace tolvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

std::string make_subscription() {
  std::string out;
  out += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
         "dns:\n  enable: true\n  ipv6: false\n  nameserver: [127.0.0.53]\n";
  out += "proxies:\n";
  for (int i = 0; i < 3000; ++i)
    fmt::format_to(std::back_inserter(out),
                   "- {{name: 'node {:04} | relay', type: {}, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, "
                   "password: 'p{:08x}-secret', udp: true, alpn: h3, skip-cert-verify: false}}\n",
                   i, i % 10 == 0 ? "hysteria" : "ss", 10000 + i, i * 2654435761u);
  out += "proxy-groups:\n";
  for (int g = 0; g < 200; ++g) {
    fmt::format_to(std::back_inserter(out), "- name: Group {}\n  type: {}\n  url: http://127.0.0.1/generate_204\n"
                   "  interval: 300\n  proxies:\n", g, g % 2 ? "select" : "url-test");
    for (int k = 0; k < 40; ++k) fmt::format_to(std::back_inserter(out), "  - node {:04} | relay\n", (g * 40 + k) % 3000);
  }
  out += "rules:\n";
  for (int i = 0; i < 50000; ++i)
    fmt::format_to(std::back_inserter(out), "- DOMAIN-SUFFIX,site{}.tracker.example,Group {}\n", i, i % 200);
  out += "- MATCH,Group 0\n";
  return out;
}

constexpr const char* kProfiles =
    "current: sub\n"
    "items:\n"
    "- {uid: sub, type: remote, name: Big Subscription, file: sub.yaml, option: {merge: m1, script: s1}}\n"
    "- {uid: m1, type: merge, name: Merge, file: m1.yaml}\n"
    "- {uid: s1, type: script, name: Script, file: s1.js}\n";
constexpr const char* kMerge = "profile: {store-selected: true}\nunified-delay: true\ntcp-concurrent: true\n";
constexpr const char* kScript =
    "function main(config, profileName) {\n"
    "  config.rules.unshift('DOMAIN,script.example,DIRECT');\n"
    "  config['proxy-groups'][0].proxies.unshift('DIRECT');\n"
    "  return config;\n"
    "}\n";
constexpr const char* kBase =
    "mixed-port: 7897\nsocks-port: 7898\nport: 7899\nallow-lan: false\nmode: rule\nlog-level: warning\n"
    "ipv6: true\nexternal-controller: 127.0.0.1:9097\nsecret: set-by-settings\nunified-delay: true\n"
    "tun: {stack: gvisor, device: Tolvane, auto-route: true, strict-route: false, auto-detect-interface: true,"
    " dns-hijack: ['any:53']}\n";

void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // kilobytes on Linux
}

// From the profile list on disk to the written runtime file.
runtime::Task<Result<std::size_t>> one_run(fs::path home, yaml::Mapping base) {
  auto profiles = co_await config::IProfiles::load(home / "profiles.yaml");
  enhance::EnhanceInputs in;
  in.settings = enhance::read_enhance_settings(config::IZelto{}, profiles.current.value_or(""));
  in.profiles = std::move(profiles);
  in.base = std::move(base);
  in.app_home = home;
  in.publish_discarded = [](std::vector<std::string>) {};
  auto run = enhance::enhance_config(std::move(in));
  auto outcome = co_await std::move(run);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  auto emit = runtime::spawn_blocking([&] { return yaml::to_string(yaml::Value(std::move(outcome->config))); });
  auto text = co_await std::move(emit);
  if (!text) co_return std::unexpected(std::move(text).error());
  std::size_t size = text->size();
  auto write = utils::help::write_atomic(home / "clash-zelto.yaml", std::move(*text));
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return size;
}

int run_ours(const fs::path& home, int runs) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(runtime::processor_count()));
  auto previous = runtime::install_shared(rt);
  yaml::Mapping base = std::move(*yaml::parse(kBase)->as_mapping());
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = runtime::block_on(*rt, one_run(home, base));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "pipeline failed: %s\n", r.error().full().c_str());
      return 1;
    }
    best = std::min(best, ms);
  }
  rt->shutdown();
  runtime::install_shared(previous);
  std::printf("%.2f %ld\n", best, peak_kb());
  return 0;
}

// Runs a command that prints "BEST_MS PEAK_KB" and reads the two figures.
bool measure(const std::string& command, double& ms, long& kb) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return false;
  char line[256] = {};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  int status = ::pclose(p);
  return got && status == 0 && std::sscanf(line, "%lf %ld", &ms, &kb) == 2;
}

// The written runtime file is the pipeline's: the script's rule first, the merge item's key, the
// settings' ports, every rule kept.
bool check_output(const fs::path& home) {
  std::ifstream in(home / "clash-zelto.yaml", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = yaml::parse(text);
  if (!v || !v->is_mapping()) return false;
  const auto* rules = v->get("rules");
  return rules && rules->as_sequence() && rules->as_sequence()->size() == 50002 &&
         *rules->as_sequence()->front().as_string() == "DOMAIN,script.example,DIRECT" &&
         v->get("tcp-concurrent") && v->get("mixed-port")->as_u64() == 7897u;
}

// Writes the home: the profile list, the subscription and its two items.
std::size_t generate(const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home / "profiles");
  std::string sub = make_subscription();
  write_file(home / "profiles" / "sub.yaml", sub);
  write_file(home / "profiles" / "m1.yaml", kMerge);
  write_file(home / "profiles" / "s1.js", kScript);
  write_file(home / "profiles.yaml", kProfiles);
  return sub.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--run") return run_ours(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::string_view(argv[1]) == "--generate") return generate(argv[2]) > 0 ? 0 : 1;

  fs::path home = fs::temp_directory_path() / fmt::format("tvn-bench-pipeline-{}", ::getpid());
  std::size_t sub_size = generate(home);

  std::string self = fs::read_symlink("/proc/self/exe").string();
  double ours_ms = 0, ref_ms = 0;
  long ours_kb = 0, ref_kb = 0;
  bool ours = measure(fmt::format("'{}' --run '{}' {}", self, home.string(), kRuns), ours_ms, ours_kb);
  bool output_ok = ours && check_output(home);
  bool ref = measure(fmt::format("node '{}/bench/pipeline/js-yaml-ref.js' '{}' {}", TOLVANE_SOURCE_DIR,
                                 (home / "profiles" / "sub.yaml").string(), kRuns),
                     ref_ms, ref_kb);
  fs::remove_all(home);

  std::printf("runtime pipeline on a %.1f MB subscription (3,000 proxies, 200 groups of 40, 50,000 rules,\n"
              "a merge item and a short script), files on disk to the written clash-zelto.yaml, best of %d:\n",
              sub_size / 1e6, kRuns);
  if (!ours || !output_ok) {
    std::printf("  our pipeline failed or wrote a wrong runtime file\n");
    return 1;
  }
  std::printf("  ours:                     %8.2f ms, peak memory %6.1f MB\n", ours_ms, ours_kb / 1024.0);
  if (!ref) {
    std::printf("  js-yaml reference failed (run `bash scripts/install-deps.sh` for bench/node_modules)\n");
    return 1;
  }
  std::printf("  node + js-yaml load+dump: %8.2f ms, peak memory %6.1f MB\n", ref_ms, ref_kb / 1024.0);
  std::printf("  ratio: ours takes %.2fx the reference's time (target: at most 0.5x); memory %.2fx (target: below 1x)\n",
              ours_ms / ref_ms, static_cast<double>(ours_kb) / static_cast<double>(ref_kb));
  return 0;
}
