// The runtime configuration pipeline on a big subscription (about 3 MB: 3,000 proxies, 200 groups of
// 40, 50,000 rules) with a merge item and a short user script, from the files on disk to the written
// "clash-zelto.yaml" (the core's own check is not part of it). Beside it, in the same run, Node.js
// with js-yaml loads and dumps the same subscription file. Both sides run in processes of their own,
// so that each peak memory figure is that side's alone. Each side's stages are printed beside each
// other, medians of the runs, so that the largest slice shows. The program prints; it asserts no
// figure.
//
//   bench_pipeline            generate the files in a temporary home, run both sides, print
//   bench_pipeline --generate HOME   only write the files (for a profiler)
//   bench_pipeline --run HOME RUNS   (internal) run our side: a line of stage times a run, then the
//                                    peak memory
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/yaml/emitter.h"
#include "src/enhance/pipeline.h"
#include "src/enhance/script-engine.h"
#include "src/utils/help-atomic.h"

namespace {

using namespace tolvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;

// Our stages, in the order a run goes through them; the pipeline reports the first five.
constexpr const char* kStages[] = {"read and parse", "chain", "script in", "script run", "script out", "emit",
                                   "write"};
constexpr std::size_t kStageCount = std::size(kStages);

struct RunTimes {
  double total = 0;
  std::array<double, kStageCount> stage{};
};

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

// The program's own peak and its script hosts' (the largest of them, once ended) added: a host runs
// while the program holds the configuration, so together they bound what the run took.
long peak_kb() {
  rusage self{}, hosts{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &hosts);
  return self.ru_maxrss + hosts.ru_maxrss;  // kilobytes on Linux
}

// From the profile list on disk to the written runtime file.
runtime::Task<Result<RunTimes>> one_run(fs::path home, yaml::Mapping base) {
  const auto started = Clock::now();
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
  const auto enhanced = Clock::now();
  auto emit = runtime::spawn_blocking([&] { return yaml::to_string(yaml::Value(std::move(outcome->config))); });
  auto text = co_await std::move(emit);
  if (!text) co_return std::unexpected(std::move(text).error());
  const auto emitted = Clock::now();
  auto write = utils::help::write_atomic(home / "clash-zelto.yaml", std::move(*text));
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(std::move(written).error());
  const auto done = Clock::now();

  const auto& st = outcome->stages;
  RunTimes t;
  t.total = ms(done - started);
  // The profile list's own read counts with the profile's.
  t.stage = {ms(st.read_parse) + ms(enhanced - started) - ms(st.read_parse + st.chain + st.script_in + st.script_run +
                                                              st.script_out),
             ms(st.chain),
             ms(st.script_in),
             ms(st.script_run),
             ms(st.script_out),
             ms(emitted - enhanced),
             ms(done - emitted)};
  co_return t;
}

int run_ours(const fs::path& home, int runs) {
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(runtime::processor_count()));
  auto previous = runtime::install_shared(rt);
  yaml::Mapping base = std::move(*yaml::parse(kBase)->as_mapping());
  for (int i = 0; i < runs; ++i) {
    auto r = runtime::block_on(*rt, one_run(home, base));
    if (!r) {
      std::fprintf(stderr, "pipeline failed: %s\n", r.error().full().c_str());
      return 1;
    }
    std::printf("%.3f", r->total);
    for (double v : r->stage) std::printf(" %.3f", v);
    std::printf("\n");
  }
  rt->shutdown();
  runtime::install_shared(previous);
  // The host kept ready for the next run is ended and reaped, so that its peak counts with the hosts'.
  enhance::stop_script_hosts();
  std::printf("peak %ld\n", peak_kb());
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A side's figures: every run's numbers (first the total, then its stages) and the peak memory.
struct Side {
  std::vector<std::vector<double>> runs;
  long peak_kb = 0;
  [[nodiscard]] double median_of(std::size_t column) const {
    std::vector<double> v;
    for (const auto& r : runs)
      if (column < r.size()) v.push_back(r[column]);
    return median(v);
  }
};

// Runs a command that prints a line of numbers a run and then "peak KB".
bool measure(const std::string& command, Side& side) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return false;
  char line[512] = {};
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::sscanf(line, "peak %ld", &side.peak_kb) == 1) continue;
    std::vector<double> numbers;
    char* at = line;
    for (;;) {
      char* end = nullptr;
      double v = std::strtod(at, &end);
      if (end == at) break;
      numbers.push_back(v);
      at = end;
    }
    if (!numbers.empty()) side.runs.push_back(std::move(numbers));
  }
  int status = ::pclose(p);
  return status == 0 && !side.runs.empty() && side.peak_kb > 0;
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
  Side ours, ref;
  bool ours_ok = measure(fmt::format("'{}' --run '{}' {}", self, home.string(), kRuns), ours);
  bool output_ok = ours_ok && check_output(home);
  bool ref_ok = measure(fmt::format("node '{}/bench/pipeline/js-yaml-ref.js' '{}' '{}' {}", TOLVANE_SOURCE_DIR,
                                    (home / "profiles" / "sub.yaml").string(), (home / "js-yaml-out.yaml").string(),
                                    kRuns),
                        ref);
  fs::remove_all(home);

  std::printf("runtime pipeline on a %.1f MB subscription (3,000 proxies, 200 groups of 40, 50,000 rules,\n"
              "a merge item and a short script), files on disk to the written clash-zelto.yaml,\n"
              "medians of %d runs in ms:\n",
              sub_size / 1e6, kRuns);
  if (!ours_ok || !output_ok) {
    std::printf("  our pipeline failed or wrote a wrong runtime file\n");
    return 1;
  }
  if (!ref_ok) {
    std::printf("  js-yaml reference failed (run `bash scripts/install-deps.sh` for bench/node_modules)\n");
    return 1;
  }
  // The reference's lines: total (load + dump), read, load, dump, write.
  const char* ref_stage[kStageCount] = {"read + load", "", "", "", "", "dump", "write"};
  std::printf("  %-16s %9s   %s\n", "ours", "", "node + js-yaml");
  for (std::size_t i = 0; i < kStageCount; ++i) {
    std::printf("  %-16s %9.2f", kStages[i], ours.median_of(i + 1));
    if (i == 0) std::printf("   %-13s %9.2f (read %.2f)", "read + load", ref.median_of(1) + ref.median_of(2),
                            ref.median_of(1));
    else if (*ref_stage[i]) std::printf("   %-13s %9.2f", ref_stage[i], ref.median_of(i == 5 ? 3 : 4));
    std::printf("\n");
  }
  const double ours_total = ours.median_of(0), ref_total = ref.median_of(0);
  const double ref_all = ref.median_of(1) + ref.median_of(0) + ref.median_of(4);
  std::printf("  %-16s %9.2f   %-13s %9.2f (with read and write %.2f)\n", "total", ours_total, "load + dump",
              ref_total, ref_all);
  std::printf("  %-16s %9.1f   %-13s %9.1f\n", "peak memory MB", ours.peak_kb / 1024.0, "", ref.peak_kb / 1024.0);
  std::printf("  ratio: ours takes %.2fx the reference's load + dump (target: at most 0.5x), %.2fx its read, load,\n"
              "  dump and write; memory %.2fx (target: below 1x)\n",
              ours_total / ref_total, ours_total / ref_all,
              static_cast<double>(ours.peak_kb) / static_cast<double>(ref.peak_kb));
  return 0;
}
