// The stand-in core as a process on a pipe of the test's own runtime folder, with a controller
// client for it, for the wiring tests that need a core to answer; the runtime folder setting is
// put back when it goes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core-controller/client/mihomo.h"
#include "core-controller/client/tests/standin-process.h"
#include "libs/test-support/scoped-env.h"
#include "platform/pipe/pipe-path.h"

namespace tolvane::main {

class StandInCore {
 public:
  StandInCore(const std::filesystem::path& root, const std::string& pipe) {
    runtime_env_.emplace("TOLVANE_RUNTIME_DIR", (root / "rt").string());
    if (!platform::pipe::ensure_runtime_dir()) return;
    process_.emplace(root / "core", root / "rt", pipe);
    if (!process_->ready()) return;
    core_controller::MihomoSettings settings;
    settings.protocol = core_controller::Protocol::LocalSocket;
    settings.socket_path = pipe;
    settings.client = *core_controller::build_controller_client(settings.protocol, settings.socket_path);
    client_ = core_controller::Mihomo::create(std::move(settings));
  }
  ~StandInCore() {
    client_.reset();
    process_.reset();
    runtime_env_.reset();
  }
  StandInCore(const StandInCore&) = delete;
  StandInCore& operator=(const StandInCore&) = delete;

  // None when the core did not come up.
  [[nodiscard]] const std::shared_ptr<core_controller::Mihomo>& client() const { return client_; }

 private:
  // The runtime folder of the pipes, in the environment as a parent would hand it down.
  std::optional<test_support::ScopedEnv> runtime_env_;
  std::optional<core_controller::testing::StandInProcess> process_;
  std::shared_ptr<core_controller::Mihomo> client_;
};

}  // namespace tolvane::main
