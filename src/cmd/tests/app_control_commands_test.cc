// The application commands through the dispatcher over a private home and a recording shell: the
// quit whose core will not stop, the restart, the proxy environment copy, the loopback tool and the
// cancel of an update download.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/logging/capture.h"
#include "src/cmd/handlers.h"
#include "src/cmd/tests/command-fixture.h"
#include "src/config/config.h"
#include "src/notify/handle.h"
#include "src/feat/core-upgrade/core-upgrade.h"
#include "src/feat/window/exit-services.h"

namespace tolvane::cmd {
namespace {

using notify::Handle;

// The quit's parts: a core that refuses to stop, and a record of what was asked for.
class StubbornCore final : public feat::window::ExitServices {
 public:
  runtime::Task<void> persist_all() override {
    calls.push_back("persist_all");
    co_return;
  }
  runtime::Task<Status> stop_core() override {
    calls.push_back("stop_core");
    co_return std::unexpected(Error("the core did not answer").context("failed to stop the core"));
  }
  void shutdown_embedded_server() override { calls.push_back("shutdown_embedded_server"); }
  std::vector<std::string> calls;
};

class AppCommands : public testing::CommandTest {
 protected:
  AppCommands() {
    put(home_ / "config.yaml", "mixed-port: 7897\n");
    renew_store();
  }
  std::vector<Json> notices() {
    app_->drain();
    std::vector<Json> out;
    for (const auto& e : app_->emitted())
      if (e.name == "zelto://notice-message") out.push_back(e.payload);
    return out;
  }
  void env_type(std::string kind) {
    store()->settings()->edit_draft([&](config::IZelto& z) { z.env_type = kind; });
  }
};

TEST_F(AppCommands, AQuitWhoseCoreWillNotStopAnswersNullAndKeepsTheProgramUp) {
  auto core = std::make_shared<StubbornCore>();
  services_double_.exit = core;
  EXPECT_EQ(call("exit_app"), "ok null");
  EXPECT_EQ(core->calls, (std::vector<std::string>{"persist_all", "stop_core"}));
  EXPECT_TRUE(app_->exit_requests().empty());
  EXPECT_FALSE(Handle::is_exiting());
  const auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].dump().find("app_quit::core_stop_failed"), std::string::npos) << shown[0].dump();
  EXPECT_NE(shown[0].dump().find("failed to stop the core: the core did not answer"), std::string::npos);
  // The window still hears the program.
  Handle::send_event(notify::FrontendEvent::refresh_clash_config());
  app_->drain();
  EXPECT_EQ(app_->emitted().back().name, "zelto://refresh-clash-config");
  EXPECT_EQ(app_->emitted().back().windows, (std::vector<std::string>{"main"}));
}

TEST_F(AppCommands, ARestartWhoseCoreStopsAsksTheShellToStartAgain) {
  const std::string answer = call("restart_app");
  EXPECT_EQ(app_->restarts(), 1);
  // The restarting program drops what it would tell the page; a shell that restarts in place never
  // lets the answer out.
  EXPECT_TRUE(Handle::is_exiting()) << answer;
  Handle::set_exiting(false);
}

TEST_F(AppCommands, TheProxyEnvironmentOfTheChosenShellOrNothing) {
  ASSERT_TRUE(app_->clipboard->write_text("before"));
  logging::ScopedCapture log;
  env_type("zsh");
  EXPECT_EQ(call("copy_clash_env"), "ok null");
  EXPECT_EQ(app_->clipboard->read_text().value_or(""), "before");
  EXPECT_TRUE(log->contains("[ProxMode] copy_clash_env: Invalid env type! zsh"));
  env_type("bash");
  EXPECT_EQ(call("copy_clash_env"), "ok null");
  EXPECT_EQ(app_->clipboard->read_text().value_or(""),
            "export https_proxy=http://127.0.0.1:7897 http_proxy=http://127.0.0.1:7897 all_proxy=socks5://127.0.0.1:7897");
}

TEST_F(AppCommands, ToolAndUpdaterAnswers) {
  // The test program's resource folder holds no tool: nothing is started.
  EXPECT_EQ(call("invoke_uwp_tool"), R"(err {"detail":"enableLoopback exe not found"})");
  // No install runs: nothing to cancel.
  EXPECT_EQ(call("cancel_update_download"), "ok null");
}

// The two handlers whose bodies land with their features: their rows still answer "not available
// yet", so their handlers are run here directly over a double of the seam the program fills.
class SeamDouble : public testing::CommandServicesDouble {
 public:
  Result<feat::core_upgrade::CoreUpgradeOutcome> upgrade = feat::core_upgrade::CoreUpgradeOutcome{true, "v1.18.0", "v1.19.1"};
  std::vector<bool> forced;
  int lightweight_calls = 0;
  runtime::Task<Result<feat::core_upgrade::CoreUpgradeOutcome>> upgrade_clash_core(bool force) override {
    forced.push_back(force);
    co_return upgrade;
  }
  runtime::Task<void> enter_lightweight_mode() override {
    ++lightweight_calls;
    co_return;
  }
};

TEST_F(AppCommands, TheUpgradeAndLightweightHandlersOverTheirSeams) {
  SeamDouble seam;
  auto answer = [&](CommandResult r) {
    return r ? "ok " + platform::shell::answer_text(*r) : "err " + platform::shell::answer_text(r.error());
  };
  Args force;
  force.add("force", Json(true));
  EXPECT_EQ(answer(*run(body::upgrade_clash_core(seam, force))), R"(ok {"upgraded":true,"from":"v1.18.0","to":"v1.19.1"})");
  seam.upgrade = fail(Error("the checksum differs").context("the package was refused"));
  EXPECT_EQ(answer(*run(body::upgrade_clash_core(seam, Args()))),
            R"(err {"code":"CORE_UPGRADE_FAILED","detail":"the package was refused: the checksum differs"})");
  EXPECT_EQ(seam.forced, (std::vector<bool>{true, false}));

  EXPECT_EQ(answer(*run(body::entry_lightweight_mode(seam, Args()))), "ok null");
  EXPECT_EQ(answer(*run(body::entry_lightweight_mode(seam, Args()))), "ok null");
  EXPECT_EQ(seam.lightweight_calls, 2);
}

}  // namespace
}  // namespace tolvane::cmd
