// bench_runtime_config: the page's "get_runtime_config" through the command table, from the runtime
// layer to the answer's JSON text as the bridge sends it, on the runtime configuration generated from
// the pipeline benchmark's 3 MB subscription (`bench_pipeline --generate`). Beside it, in the same
// run, Python's json module dumps the same data, loaded beforehand. Prints both, best of seven, and
// "ratio:" (ours over the reference); target: not slower. Exits non-zero only when an answer is wrong.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

constexpr int kRuns = 7;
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
  co_return answer->dump();
}

}  // namespace

int main() {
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
  double best = 1e9;
  std::string text;
  for (int i = 0; i < kRuns; ++i) {
    const auto started = Clock::now();
    text = runtime::block_on(*rt, answer_text(services)).value_or(std::string());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
  }
  rt->shutdown();
  runtime::install_shared(previous);
  if (text.size() < 1'000'000 || text.find("\"proxies\":[") == std::string::npos) {
    std::fprintf(stderr, "the answer is not the runtime configuration (%zu bytes)\n", text.size());
    return 1;
  }

  const fs::path json_file = root / "runtime.json";
  std::ofstream(json_file, std::ios::binary) << text;
  const std::string cmd = fmt::format("python3 '{}/bench/records/python_json.py' '{}' {} dumps", TOLVANE_SOURCE_DIR,
                                      json_file.string(), kRuns);
  double python = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, p)) python = std::atof(line);
    ::pclose(p);
  }
  fs::remove_all(root);
  if (python <= 0) {
    std::fprintf(stderr, "python3 timing failed\n");
    return 1;
  }
  fmt::print("get_runtime_config: the runtime configuration of a {:.1f} MB subscription, {:.1f} MB of JSON\n",
             subscription / 1e6, text.size() / 1e6);
  fmt::print("  command table to the answer's text {:8.2f} ms (best of {})\n", best * 1e3, kRuns);
  fmt::print("  python json.dumps of the same data {:8.2f} ms (best of {})\n", python * 1e3, kRuns);
  fmt::print("  ratio: {:.2f} (ours over the reference; target: at most 1)\n", best / python);
  return 0;
}
