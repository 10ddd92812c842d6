// The whole start-up sequence over a private home and the doubles of the program's parts: its order,
// the steps that fail without stopping it, and its last act.
#include <gtest/gtest.h>

#include "src/config/home-init.h"
#include "src/main/startup/profile-migration.h"
#include "src/main/startup/resolve-setup.h"
#include "src/main/startup/tests/startup-fixture.h"
#include "src/utils/dirs.h"

namespace tolvane::main::startup::testing {
namespace {

using notify::Handle;

class StartupSequenceTest : public StartupTest {
 protected:
  // The home as the setup hook leaves it: its folders and default files.
  StartupSequenceTest() {
    EXPECT_TRUE(run(config::init_config()));
    logs_->clear();
  }
  // The calls of the double in order, without the ones of the stage's side branches.
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (auto& c : services->calls())
      if (c != "timer" && c != "hotkeys" && c != "backup" && c != "silent updater") out.push_back(c);
    return out;
  }
};

TEST_F(StartupSequenceTest, AnEmptyHomeGoesFromItsFilesToTheCoreAndEndsDone) {
  ASSERT_TRUE(run(resolve_setup_task(services)));
  EXPECT_EQ(sequence(), (std::vector<std::string>{"configure_service_client", "window", "ensure_mixed_port", "validate",
                                                  "init_core", "resolve_done"}));
  auto lines = logs_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "[ClashZeltoTam] Version: 2.0.0");
  EXPECT_TRUE(fs::exists(home_ / kIntervalMarker));
  EXPECT_TRUE(fs::exists(home_ / "dns_config.yaml"));
  EXPECT_TRUE(fs::exists(home_ / "clash-zelto.yaml"));
  auto list = *store()->profiles()->committed();
  ASSERT_TRUE(list.items);
  ASSERT_EQ(list.items->size(), 2u);
  EXPECT_EQ((*list.items)[0].uid, "Merge");
  EXPECT_EQ((*list.items)[1].uid, "Script");
  EXPECT_TRUE(services->resolve_done);
  EXPECT_TRUE(app_->tray->options());
  // Refresh requests are folded for a moment before they go out.
  EXPECT_TRUE(test_support::eventually([&] { return events("zelto://refresh-clash-config").size() == 1; }));
}

TEST_F(StartupSequenceTest, ASilentStartMakesNoWindow) {
  settings("enable_silent_start: true\n");
  renew_store();
  ASSERT_TRUE(run(resolve_setup(services)));
  EXPECT_TRUE(services->called("no window"));
  EXPECT_FALSE(services->called("window"));
  EXPECT_TRUE(services->called("enter lightweight"));
}

// A failing script, chain items that cannot be made and data files without a resource folder are
// logged; without the chain items the runtime is not prepared, but the re-check, the core and the
// services still come.
TEST_F(StartupSequenceTest, FailingStepsAreLoggedAndTheCoreStillStarts) {
  settings("startup_script: /nowhere/up.cmd\n");
  renew_store();
  fs::remove_all(home_ / "profiles");
  put(home_ / "profiles", "a file where the folder belongs");
  services->program_folder = []() -> Result<fs::path> { return fail("no resources"); };
  ASSERT_TRUE(run(resolve_setup(services)));
  EXPECT_TRUE(logs_->contains("[[Setup]] unsupported script extension: /nowhere/up.cmd"));
  EXPECT_TRUE(logs_->contains("[[Setup]] Failed to get the resource directory"));
  EXPECT_FALSE(services->called("ensure_mixed_port"));
  EXPECT_TRUE(services->called("init_core"));
  EXPECT_TRUE(services->called("timer"));
  EXPECT_TRUE(services->resolve_done);
  EXPECT_TRUE(store()->runtime()->latest()->config) << "the re-check generated it";
}

// A quit while the stage still runs: the tray's refresh only logs, and the sequence is still done.
TEST_F(StartupSequenceTest, ExitingBeforeTheTrayRefreshStillEndsDone) {
  services->core_start = []() -> runtime::Task<Status> {
    Handle::set_exiting(true);
    co_return Status{};
  };
  ASSERT_TRUE(run(resolve_setup(services)));
  EXPECT_TRUE(logs_->contains("[Tray] 应用正在退出，跳过托盘局部更新"));
  EXPECT_FALSE(logs_->contains("托盘菜单更新成功"));
  EXPECT_TRUE(services->resolve_done);
  Handle::set_exiting(false);
}

runtime::Task<void> start_jobs(std::shared_ptr<StartupServices> services) {
  spawn_scheme_and_server_jobs(std::move(services));
  co_return;
}

TEST_F(StartupSequenceTest, TheSchemeAndServerJobsRunBesideIt) {
  ASSERT_TRUE(run(start_jobs(services)));
  EXPECT_TRUE(test_support::eventually(
      [&] { return services->called("register_url_scheme") && services->called("check_server_reserved"); }));
}

}  // namespace
}  // namespace tolvane::main::startup::testing
