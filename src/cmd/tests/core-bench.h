// The bench of the commands that reach the core: the profile bench with the stand-in core as the
// Sidecar, its controller client, and the core's own test of each runtime text, which a test can make
// fail or refuse. The runtime configuration is the current profile's file with a free mixed port.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "src/cmd/tests/profile-fixture.h"
#include "src/config/tests/yaml-fixture.h"
#include "src/core/manager/core-config-test.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/sidecar.h"
#include "src/core/manager/tests/sidecar-fixture.h"
#include "src/feat/profile-update.h"

namespace tolvane::cmd::testing {

using config::IProfiles;
using core::manager::ConfigUpdateOutcome;

// The core manager's neighbours: the stand-in beside the program, its controller client, and the
// core's own test of each runtime text unless the test makes the check fail or refuse.
class SwitchCoreServices : public core::manager::ServicesDouble {
 public:
  std::shared_ptr<core_controller::Mihomo> client;
  std::shared_ptr<core::manager::CoreConfigValidator> validator;
  std::optional<std::string> fail_check;  // the check cannot run: this error
  bool refuse_check = false;              // the core refuses the text
  std::function<void()> during_check;     // runs inside the check, once
  std::atomic<int> checks{0};

  std::shared_ptr<core_controller::Mihomo> mihomo() override { return client; }
  Result<fs::path> executable_dir() override { return fs::path(TOLVANE_BINARY_DIR) / "bin"; }
  runtime::Task<Result<ConfigUpdateOutcome>> validate_runtime_config(std::string text) override {
    ++checks;
    if (auto hook = std::exchange(during_check, nullptr)) hook();
    if (fail_check) co_return fail(*fail_check);
    if (refuse_check) co_return ConfigUpdateOutcome::invalid("configuration refused by the core");
    co_return co_await core::manager::validate_config_with_core(*validator, std::move(text));
  }
};

class CoreCommandBench : public ProfileBench<> {
 protected:
  CoreCommandBench() {
    for (const char* k : core::manager::kSidecarKnobs) ::unsetenv(k);
    ::unsetenv("TOLVANE_CORE_TEST_VERDICT");
    core::manager::CoreTestSetup setup;
    setup.core_name = [] { return std::string("zelto-mihomo"); };
    setup.home_dir = [h = home_]() -> Result<fs::path> { return h; };
    setup.executable_dir = []() -> Result<fs::path> { return fs::path(TOLVANE_BINARY_DIR) / "bin"; };
    core_->validator = std::make_shared<core::manager::CoreConfigValidator>(setup);
    core_->execution_settings = bench_.execution();
    core_->client = core::manager::SidecarBench::sidecar_client();
    services->setup = setup;
    services->core_services = core_;
    services->core = std::make_shared<core::manager::CoreManager>(core_);
    // The runtime configuration: the current profile's file, on a free mixed port.
    services_->enhance = [home = home_](IProfiles profiles) -> runtime::Task<Result<config::EnhanceResult>> {
      std::string text = "mixed-port: 0\nmode: rule\n";
      if (profiles.current && profiles.items) {
        for (const auto& i : *profiles.items)
          if (i.uid == profiles.current && i.file) text += slurp(home / "profiles" / *i.file);
      }
      config::EnhanceResult r;
      r.config = config::testing::parse_mapping(text);
      co_return r;
    };
  }
  ~CoreCommandBench() override {
    notify::Handle::set_exiting(false);
    (void)run(core::manager::stop_sidecar(services->core));
    for (const char* k : core::manager::kSidecarKnobs) ::unsetenv(k);
    ::unsetenv("TOLVANE_CORE_TEST_VERDICT");
    ::unsetenv("TOLVANE_CORE_MIXED_PORT_ANY");
  }

  // The proxies the running core shows, without its built-in ones and groups.
  std::set<std::string> core_nodes() {
    auto read = run(core_->client->get_proxies());
    std::set<std::string> out;
    if (!read) return {"unreadable"};
    for (const auto& [name, proxy] : read->proxies)
      if (name != "DIRECT" && name != "REJECT" && name != "GLOBAL" && name != "Proxy" && name != "REJECT-DROP" &&
          name != "PASS" && name != "COMPATIBLE")
        out.insert(name);
    return out;
  }
  bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }

  std::shared_ptr<SwitchCoreServices> core_ = std::make_shared<SwitchCoreServices>();
  core::manager::SidecarBench bench_{root_};
};


}  // namespace tolvane::cmd::testing
