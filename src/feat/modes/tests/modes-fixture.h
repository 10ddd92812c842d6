// The ground of the proxy-mode tests: a private home and store, a core manager whose services say
// the program is not elevated, the recording double of the settings effects, a recording double of
// the features' own services, and the stand-in core as a process when a test asks for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core-controller/client/mihomo.h"
#include "core-controller/client/tests/standin-process.h"
#include "core-controller/client/tests/test-clients.h"
#include "libs/test-support/call-log.h"
#include "libs/test-support/clock-waits.h"
#include "libs/test-support/scoped-env.h"
#include "platform/pipe/pipe-path.h"
#include "src/config/tests/store-fixture.h"
#include "src/core/manager/core-manager.h"
#include "src/feat/modes/mode-services.h"
#include "src/feat/tests/effects-double.h"

namespace tolvane::feat::modes::testing {

using namespace std::chrono_literals;
using test_support::eventually;

// The program's elevation as the test sets it; the rest as the manager's defaults.
class CoreServicesDouble : public core::manager::CoreServices {
 public:
  bool admin = false;
  bool app_is_admin() override { return admin; }
};

// Records the tray calls in order; the controller client is the test's.
class ModesDouble : public ModeServices, public test_support::CallLog {
 public:
  std::shared_ptr<core_controller::Mihomo> client;
  std::function<runtime::Task<Status>()> on_menu;  // answers the menu rebuild when set

  std::shared_ptr<core_controller::Mihomo> mihomo() override { return client; }
  runtime::Task<Status> update_tray_menu() override {
    note("menu");
    if (on_menu) {
      auto op = on_menu();
      co_return co_await std::move(op);
    }
    co_return Status{};
  }
  runtime::Task<Status> update_tray_icon(const config::IZelto&) override {
    note("icon");
    co_return Status{};
  }
};

class ModesTest : public config::testing::StoreTest {
 protected:
  // The runtime configuration is the latest base configuration as it stands.
  ModesTest() {
    services_->enhance = [](config::IProfiles) -> runtime::Task<Result<config::EnhanceResult>> {
      auto store = co_await config::Config::global();
      config::EnhanceResult r;
      r.config = store->base()->latest()->mapping();
      co_return r;
    };
  }
  ~ModesTest() override {
    core_.reset();
    runtime_env_.reset();
  }

  // The stand-in core on a pipe of this test, its client handed to the doubles; its mixed port
  // (any free one) logs the heads it receives.
  void start_core(std::vector<std::pair<std::string, std::string>> env = {}) {
    runtime_env_.emplace("TOLVANE_RUNTIME_DIR", (root_ / "rt").string());
    ASSERT_TRUE(platform::pipe::ensure_runtime_dir().has_value());
    env.emplace_back("TOLVANE_CORE_MIXED_LOG", (root_ / "mixed.jsonl").string());
    core_.emplace(root_ / "core", root_ / "rt", kPipe, std::move(env));
    ASSERT_TRUE(core_->ready());
    modes_->client = core_controller::testing::client_on_pipe(kPipe);
  }
  // The core's mixed port as it reports it.
  std::uint16_t core_mixed_port() {
    auto running = run(modes_->client->get_base_config());
    EXPECT_TRUE(running.has_value());
    return running ? running->mixed_port : 0;
  }
  // The heads the core's mixed port received: each the request line, then "Name: value" lines.
  std::vector<std::vector<std::string>> mixed_heads() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(root_ / "mixed.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      std::vector<std::string> head{j["line"].get<std::string>()};
      for (const auto& h : j["headers"]) head.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
      out.push_back(std::move(head));
    }
    return out;
  }
  // "METHOD target" of every controller request the core received.
  std::vector<std::string> core_requests() const {
    std::vector<std::string> out;
    for (const auto& r : core_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::size_t core_saw(const std::string& request) const {
    auto all = core_requests();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), request));
  }
  // The notices the page received, as [status, message] texts.
  std::vector<std::string> notices() {
    app_->drain();
    std::vector<std::string> out;
    for (const auto& e : app_->emitted())
      if (e.name == "zelto://notice-message") out.push_back(e.payload.dump());
    return out;
  }
  config::IZelto committed_settings() { return *store()->settings()->committed(); }
  // The runtime layer and "clash-zelto.yaml" made from the files as they are.
  void generate_runtime() {
    ASSERT_TRUE(run(config::Config::generate()));
    store()->runtime()->apply();
    ASSERT_TRUE(run(config::Config::generate_file()));
  }

  static constexpr const char* kPipe = "\\\\.\\pipe\\tvn-modes-standin";
  std::shared_ptr<CoreServicesDouble> core_services_ = std::make_shared<CoreServicesDouble>();
  std::shared_ptr<core::manager::CoreManager> manager_ = std::make_shared<core::manager::CoreManager>(core_services_);
  feat::testing::EffectsDouble effects_;
  std::shared_ptr<ModesDouble> modes_ = std::make_shared<ModesDouble>();
  // The runtime folder of the pipes, in the environment as a parent would hand it down.
  std::optional<test_support::ScopedEnv> runtime_env_;
  std::optional<core_controller::testing::StandInProcess> core_;
};

}  // namespace tolvane::feat::modes::testing
