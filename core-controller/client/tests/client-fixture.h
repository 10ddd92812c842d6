// The ground every client test stands on: a temporary runtime folder, so that the controller's named
// pipe is a Unix socket of this test alone, and a runtime of the test's own installed as the shared
// one; both are put back when the test ends.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core-controller/client/mihomo.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/scoped-env.h"
#include "libs/test-support/temp-dir.h"
#include "platform/pipe/pipe-path.h"

namespace tolvane::core_controller::testing {

class ControllerClientTest : public ::testing::Test {
 protected:
  // `pipe` is the controller's pipe name; `prefix` names the temporary folder.
  ControllerClientTest(std::string pipe, std::string_view prefix) : tmp_(prefix), pipe_(std::move(pipe)) {
    runtime_env_.emplace("TOLVANE_RUNTIME_DIR", (base_ / "rt").string());
    EXPECT_TRUE(platform::pipe::ensure_runtime_dir().has_value());
    socket_path_ = *platform::pipe::pipe_path(pipe_);
  }
  ~ControllerClientTest() override {
    runtime::install_shared(previous_);
    rt_->shutdown();
    runtime_env_.reset();
  }

  // A client of the controller behind the test's pipe.
  std::shared_ptr<Mihomo> over_socket(std::optional<std::string> secret = std::nullopt) {
    MihomoSettings s;
    s.protocol = Protocol::LocalSocket;
    s.socket_path = pipe_;
    s.secret = std::move(secret);
    s.external_host = "127.0.0.1";
    s.client = *build_controller_client(Protocol::LocalSocket, s.socket_path);
    return Mihomo::create(std::move(s));
  }

  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime::block_on(*rt_, std::move(task));
  }

  test_support::TempDir tmp_;
  const std::filesystem::path base_ = tmp_.path;
  const std::string pipe_;
  // The runtime folder of the pipes, in the environment as a parent would hand it down.
  std::optional<test_support::ScopedEnv> runtime_env_;
  std::filesystem::path socket_path_;
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous_ = runtime::install_shared(rt_);
};

}  // namespace tolvane::core_controller::testing
