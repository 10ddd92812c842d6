// bench_runtime_config: the page's "get_runtime_config" through the command table, from the runtime
// layer to the answer's JSON text as the bridge sends it, on the runtime configuration generated from
// the pipeline benchmark's 3 MB subscription (`bench_pipeline --generate`). Beside it, in the same
// run, Python's json module dumps the same data, loaded beforehand in a process of its own.
//
//   bench_runtime_config [rounds]
//
// The sides run in turns, each first every other round, so that a burst of load on a shared machine
// falls on both; the figure is the median of the rounds' ratios (ours over the reference) with its
// spread and the machine's load. Target: at most 1. Exits non-zero only when an answer is wrong.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/rounds.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/yaml/value.h"
#include "src/cmd/command-services.h"
#include "src/cmd/command-table.h"
#include "src/config/config.h"
#include "src/config/config-root.h"
#include "src/core/backup/webdav-client.h"
#include "src/core/manager/core-manager.h"
#include "src/notify/handle.h"
#include "src/enhance/pipeline.h"

namespace {

using namespace tolvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 2;
constexpr const char* kBase = "mixed-port: 7897\nsocks-port: 7898\nport: 7899\nmode: rule\nlog-level: info\n";

class BenchServices : public cmd::CommandServices {
 public:
  core::manager::CoreManager& core_manager() override { return *core_; }
  core::backup::WebDavClient& webdav_client() override { return *webdav_; }

 private:
  std::shared_ptr<core::manager::CoreManager> core_ =
      std::make_shared<core::manager::CoreManager>(std::make_shared<core::manager::CoreServices>());
  std::shared_ptr<core::backup::WebDavClient> webdav_ = std::make_shared<core::backup::WebDavClient>();
};

// The pipeline's runtime configuration of the generated home.
runtime::Task<Result<yaml::Mapping>> generate(fs::path home) {
  auto profiles = co_await config::IProfiles::load(home / "profiles.yaml");
  enhance::EnhanceInputs in;
  in.settings = enhance::read_enhance_settings(config::IZelto{}, profiles.current.value_or(""));
  in.profiles = std::move(profiles);
  in.base = std::move(*yaml::parse(kBase)->as_mapping());
  in.app_home = home;
  in.publish_discarded = [](std::vector<std::string>) {};
  auto run = enhance::enhance_config(std::move(in));
  auto outcome = co_await std::move(run);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return std::move(outcome->config);
}

// One call through the dispatcher and the answer's text, as the bridge writes it.
runtime::Task<std::string> answer_text(cmd::CommandServices& services) {
  auto call = cmd::invoke_handler(services, platform::shell::CommandCall{"get_runtime_config", platform::shell::Json::object(), "main", nullptr});
  if (!call) co_return std::string();
  auto answer = co_await std::move(*call);
  if (!answer) co_return std::string();
  co_return platform::shell::answer_text(*answer);
}

using bench::load_average;
using bench::quantile;

double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// Python's side as a process that dumps once for every line it is sent and answers the time.
class Reference {
 public:
  explicit Reference(const fs::path& json_file) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[0]), ::close(to[1]), ::close(from[0]), ::close(from[1]);
      const std::string script = std::string(TOLVANE_SOURCE_DIR) + "/bench/records/python_json.py";
      ::execlp("python3", "python3", script.c_str(), json_file.c_str(), "0", "turns", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to[0]), ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
    char line[64] = {};
    ready_ = out_ && std::fgets(line, sizeof line, out_) && std::string(line) == "ready\n";
  }
  ~Reference() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  // One dump's time in seconds; 0 when the process failed.
  double dump() {
    char line[64] = {};
    if (std::fputs("go\n", in_) < 0 || std::fflush(in_) != 0 || !std::fgets(line, sizeof line, out_)) return 0;
    return std::atof(line);
  }

 private:
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const fs::path root = fs::temp_directory_path() / fmt::format("tvn-bench-runtime-config-{}", ::getpid());
  const fs::path home = root / "net.tolvane.vpn.desktop";
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string make = fmt::format("'{}' --generate '{}'", (self.parent_path() / "bench_pipeline").string(), home.string());
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "bench_pipeline --generate failed\n");
    return 1;
  }
  const std::uintmax_t subscription = fs::file_size(home / "profiles" / "sub.yaml");

  notify::HandleRoot handle;
  config::ConfigRoot store_root;
  auto rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(runtime::processor_count()));
  auto previous = runtime::install_shared(rt);
  auto mapping = runtime::block_on(*rt, generate(home));
  if (!mapping) {
    std::fprintf(stderr, "pipeline failed: %s\n", mapping.error().full().c_str());
    return 1;
  }
  auto store = *runtime::block_on(*rt, config::Config::global());
  store->runtime()->edit_draft([&](config::IRuntime& r) { r.config = std::move(*mapping); });
  store->runtime()->apply();

  BenchServices services;
  auto run_ours = [&](std::string& text) {
    const auto started = Clock::now();
    text = runtime::block_on(*rt, answer_text(services)).value_or(std::string());
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  std::string text;
  run_ours(text);
  if (text.size() < 1'000'000 || text.find("\"proxies\":[") == std::string::npos) {
    std::fprintf(stderr, "the answer is not the runtime configuration (%zu bytes)\n", text.size());
    return 1;
  }
  const fs::path json_file = root / "runtime.json";
  std::ofstream(json_file, std::ios::binary) << text;

  int status = 0;
  {
    Reference python(json_file);
    if (!python.ready()) {
      std::fprintf(stderr, "python3 did not start\n");
      status = 1;
    } else {
      for (int i = 0; i < kWarmUp; ++i) {
        run_ours(text);
        (void)python.dump();
      }
      std::vector<double> ours, reference, ratios;
      const double load_before = load_average();
      for (int i = 0; i < rounds && status == 0; ++i) {
        double a = 0, b = 0;
        if (i % 2 == 0) {
          a = run_ours(text);
          b = python.dump();
        } else {
          b = python.dump();
          a = run_ours(text);
        }
        if (b <= 0) {
          std::fprintf(stderr, "python3 timing failed\n");
          status = 1;
          break;
        }
        ours.push_back(a * 1e3);
        reference.push_back(b * 1e3);
        ratios.push_back(a / b);
      }
      const double load_after = load_average();
      if (status == 0) {
        fmt::print("get_runtime_config: the runtime configuration of a {:.1f} MB subscription, {:.1f} MB of JSON\n",
                   subscription / 1e6, text.size() / 1e6);
        fmt::print("{} rounds, the sides in turns; load {:.1f} / {:.1f}\n", rounds, load_before, load_after);
        fmt::print("  command table to the answer's text {:8.2f} ms  [{:.2f}-{:.2f}]\n", median(ours), quantile(ours, 0.1),
                   quantile(ours, 0.9));
        fmt::print("  python json.dumps of the same data {:8.2f} ms  [{:.2f}-{:.2f}]\n", median(reference),
                   quantile(reference, 0.1), quantile(reference, 0.9));
        fmt::print("  ratio: {:.2f} [{:.2f}-{:.2f}] (median of the rounds' ratios [10th-90th percentile]; target: at most 1)\n",
                   median(ratios), quantile(ratios, 0.1), quantile(ratios, 0.9));
      }
    }
  }
  rt->shutdown();
  runtime::install_shared(previous);
  fs::remove_all(root);
  return status;
}
