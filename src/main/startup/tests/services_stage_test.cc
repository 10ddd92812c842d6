// The core's first start as the user and the front end see it, the seven branches of the services
// stage side by side, and the tray built on the recording shell.
#include <gtest/gtest.h>

#include "libs/runtime/manual-clock.h"
#include "libs/runtime/oneshot.h"
#include "src/core/tray/tray.h"
#include "src/main/startup/services-stage.h"
#include "src/main/startup/tests/startup-fixture.h"

namespace tolvane::main::startup::testing {
namespace {

using notify::Handle;

using StartupSequenceCoreTask = StartupTest;

TEST_F(StartupSequenceCoreTask, AFailedStartIsLoggedRecordedAndNoticedWithTheWholeChain) {
  services->core_result = fail(Error("B").context("A"));
  ASSERT_TRUE(run(init_core_task(services)));
  EXPECT_TRUE(logs_->contains("[Setup] core manager initialization failed: A: B"));
  auto recorded = services->core()->startup_error();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->kind, "startFailed");
  EXPECT_EQ(recorded->detail, "A: B");
  EXPECT_EQ(events("zelto://pending-failures-changed").size(), 1u);
  EXPECT_EQ(notices(), std::vector<platform::shell::Json>{platform::shell::Json::array({"core_start::error", ""})});
}

TEST_F(StartupSequenceCoreTask, WhileExitingThereIsNoNoticeAndASuccessSaysNothing) {
  Handle::set_exiting(true);
  services->core_result = fail("no core");
  ASSERT_TRUE(run(init_core_task(services)));
  EXPECT_TRUE(logs_->contains("[Setup] core manager initialization failed: no core"));
  EXPECT_EQ(services->core()->startup_error()->detail, "no core");
  EXPECT_TRUE(notices().empty());
  Handle::set_exiting(false);

  logs_->clear();
  auto quiet = std::make_shared<StartupDouble>();
  ASSERT_TRUE(run(init_core_task(quiet)));
  EXPECT_FALSE(logs_->contains("core manager initialization failed"));
  EXPECT_FALSE(quiet->core()->startup_error());
}

class StartupSequenceServices : public StartupTest {
 protected:
  // The stage with a core task that ends when `core_done` is set (or panics, when asked).
  runtime::JoinHandle<Status> stage() {
    auto core = runtime::spawn(*rt_, wait_for(core_done, core_panics));
    return runtime::spawn(*rt_, resolve_setup_services(services, std::move(core)));
  }
  static runtime::Task<void> wait_for(std::shared_ptr<runtime::OneShot<bool>> gate, bool panics) {
    co_await gate->wait();
    if (panics) throw std::runtime_error("the core task broke");
  }
  std::shared_ptr<runtime::OneShot<bool>> core_done = std::make_shared<runtime::OneShot<bool>>();
  bool core_panics = false;
};

// With every setting absent: the tray without a menu on left click, the hotkeys registered, neither
// lightweight action, the cached update looked for, the silent updater started.
TEST_F(StartupSequenceServices, TheBranchesRunWhileTheCoreStartsAndTheStageWaitsForIt) {
  auto joined = stage();
  // Each branch logs after its step, so the wait is for the lines too.
  ASSERT_TRUE(test_support::eventually([&] {
    return services->called("silent updater") && app_->tray->options() &&
           logs_->contains("[Tray] System tray created successfully") &&
           logs_->contains("[Setup] Silent updater initialized");
  }));
  EXPECT_TRUE(services->called("timer"));
  EXPECT_TRUE(services->called("hotkeys"));
  EXPECT_TRUE(services->called("backup"));
  EXPECT_FALSE(services->called("auto lightweight"));
  EXPECT_FALSE(services->called("enter lightweight"));
  EXPECT_TRUE(services->updates->called("read"));
  auto tray = *app_->tray->options();
  EXPECT_EQ(tray.id, "clash-zelto-tam-tray");
  EXPECT_EQ(tray.icon.width, 64u);
  EXPECT_EQ(tray.icon.height, 64u);
  EXPECT_EQ(tray.icon.rgba.size(), 64u * 64u * 4u);
  EXPECT_FALSE(tray.menu_on_left_click);
  EXPECT_TRUE(logs_->contains("[Tray] System tray created successfully"));
  EXPECT_TRUE(logs_->contains("[Setup] Silent updater initialized"));

  core_done->set(true);
  ASSERT_TRUE(runtime::block_on(*rt_, joined.join()));
}

TEST_F(StartupSequenceServices, TheSettingsChooseTheMenuClickHotkeysAndLightweightMode) {
  settings(
      "tray_event: tray_menu\nenable_global_hotkey: false\nenable_auto_light_weight_mode: true\n"
      "enable_silent_start: true\n");
  core_done->set(true);
  ASSERT_TRUE(runtime::block_on(*rt_, stage().join()));
  EXPECT_TRUE(app_->tray->options()->menu_on_left_click);
  EXPECT_TRUE(services->called("hotkeys skipped"));
  EXPECT_TRUE(logs_->contains("[Hotkey] skip register all hotkeys"));
  auto calls = services->calls();
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  ASSERT_TRUE(services->called("enter lightweight"));
  EXPECT_LT(at("auto lightweight"), at("enter lightweight"));
}

// A core task that ends abnormally is the stage's answer; every other branch still ends.
TEST_F(StartupSequenceServices, APanickingCoreTaskGivesAJoinErrorAndTheOthersFinish) {
  core_panics = true;
  core_done->set(true);
  Status joined = runtime::block_on(*rt_, stage().join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is(ErrorKind::JoinError)) << joined.error().full();
  for (const char* branch : {"timer", "hotkeys", "backup", "silent updater"}) EXPECT_TRUE(services->called(branch)) << branch;
  EXPECT_TRUE(app_->tray->options());
}

// No tray service, or an icon that is no picture: one warning, no tray, and the start-up goes on.
TEST_F(StartupSequenceServices, ATrayThatCannotBeBuiltIsAWarningOnly) {
  auto without = platform::shell::RecordingApp::create({"tray"});
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt icon" : "no tray service");
    logs_->clear();
    if (corrupt) {
      // The user's own icon for the mode, cut short.
      std::filesystem::create_directories(home_ / "icons");
      put(home_ / "icons" / "common.png", "\x89PNG\r\n\x1a\n cut short");
      put(home_ / "zelto.yaml", "common_tray_icon: true\n");
      renew_store();
    }
    services->own_tray = std::make_shared<core::tray::Tray>();
    forget_handle();
    Handle::init(corrupt ? app_->handle() : without->handle());
    auto done = std::make_shared<runtime::OneShot<bool>>();
    done->set(true);
    auto core = runtime::spawn(*rt_, wait_for(done, false));
    ASSERT_TRUE(runtime::block_on(*rt_, resolve_setup_services(services, std::move(core))));
    EXPECT_EQ(count_lines("[Tray] System tray creation failed: "), 1u);
    EXPECT_EQ(count_lines(", Application will continue running without tray icon"), 1u);
    EXPECT_FALSE(services->own_tray->created());
    EXPECT_FALSE(app_->tray->options());
    if (!corrupt) {
      EXPECT_TRUE(logs_->contains("[Tray] System tray creation failed: the shell has no system tray, "));
    }
    EXPECT_TRUE(services->called("silent updater"));
  }
}

TEST_F(StartupSequenceServices, WhileExitingNoTrayIsMadeAndTheRestRuns) {
  Handle::set_exiting(true);
  core_done->set(true);
  ASSERT_TRUE(runtime::block_on(*rt_, stage().join()));
  EXPECT_FALSE(app_->tray->options());
  EXPECT_TRUE(logs_->contains("[Tray] 应用正在退出，跳过托盘初始化"));
  EXPECT_FALSE(logs_->contains("System tray creation failed"));
  for (const char* branch : {"timer", "hotkeys", "backup", "silent updater"}) EXPECT_TRUE(services->called(branch)) << branch;
  Handle::set_exiting(false);
}

// The update dialog left open holds the stage, while the tray, timer and hotkeys already work.
TEST_F(StartupSequenceServices, AnOpenUpdateDialogHoldsTheStageOnly) {
  services->updates->meta = UpdateCacheMeta{"9.0.0", "2023-11-14T22:13:20+00:00"};
  app_->dialogs->hold_questions(true);
  core_done->set(true);
  auto joined = stage();
  ASSERT_TRUE(test_support::eventually([&] { return app_->dialogs->held() == 1; }));
  for (const char* branch : {"timer", "hotkeys", "backup"}) EXPECT_TRUE(services->called(branch)) << branch;
  ASSERT_TRUE(test_support::eventually([&] { return app_->tray->options().has_value(); }));
  EXPECT_FALSE(services->called("silent updater")) << "the update branch, and with it the stage, waits";
  ASSERT_TRUE(app_->dialogs->answer_held(false));
  ASSERT_TRUE(runtime::block_on(*rt_, joined.join()));
  EXPECT_TRUE(services->called("silent updater"));
  EXPECT_FALSE(services->updates->called("clean"));
}

// An installation at start-up asks for the restart; when the restart returns, the updater starts.
TEST_F(StartupSequenceServices, AStartedInstallationRestartsThenStartsTheUpdater) {
  services->updates->meta = UpdateCacheMeta{"9.0.0", "2023-11-14T22:13:20+00:00"};
  services->updates->offer = std::optional(OfferedUpdate{"9.0.0", {}});
  core_done->set(true);
  ASSERT_TRUE(runtime::block_on(*rt_, stage().join()));
  auto calls = services->calls();
  auto restart = std::find(calls.begin(), calls.end(), "restart");
  ASSERT_NE(restart, calls.end());
  EXPECT_NE(std::find(restart, calls.end(), "silent updater"), calls.end());
  EXPECT_TRUE(logs_->contains("[Setup] Update installed at startup, restarting..."));
}

using StartupSequenceTray = StartupTest;

// The first refresh after the start: a menu without groups, then the full one in the background,
// the image and the tooltip; with no tray each is a warning and success, and while exiting only a
// debug line.
TEST_F(StartupSequenceTray, TheRefreshAfterTheStartWithAndWithoutATray) {
  // The core's view has one group: only the background rebuild asks for it and shows it.
  struct Menus : core::tray::TrayServices {
    std::atomic<int> view_reads{0};
    runtime::Task<Result<core_controller::ProxyView>> proxy_view(std::optional<std::chrono::nanoseconds>) override {
      ++view_reads;
      core_controller::ProxyView view;
      core_controller::ProxyViewGroup group;
      group.name = "Auto";
      group.members.push_back(core_controller::ProxyViewMember::node("a", "c:1"));
      view.groups.push_back(std::move(group));
      co_return view;
    }
  };
  auto menus = std::make_shared<Menus>();
  auto tray = std::make_shared<core::tray::Tray>(menus);

  ASSERT_TRUE(run(tray->refresh_after_startup()));
  EXPECT_TRUE(logs_->contains("[Tray] Failed to update tray menu: tray not found"));
  EXPECT_TRUE(logs_->contains("[Tray] Failed to update tray icon: tray not found"));
  EXPECT_TRUE(logs_->contains("[Tray] Failed to update tray tooltip: tray not found"));
  EXPECT_EQ(menus->view_reads, 0);

  ASSERT_TRUE(run(tray->init()));
  ASSERT_TRUE(tray->created());
  ASSERT_TRUE(run(tray->refresh_after_startup()));
  auto has_proxies = [&] {
    for (const auto& item : app_->tray->menu())
      if (item.id == "tray_proxies") return true;
    return false;
  };
  EXPECT_TRUE(test_support::eventually(has_proxies));
  EXPECT_EQ(menus->view_reads, 1);
  EXPECT_TRUE(app_->tray->options()->tooltip.starts_with("TolvaneVPN 2.0.0\n"));

  logs_->clear();
  Handle::set_exiting(true);
  ASSERT_TRUE(run(tray->refresh_after_startup()));
  EXPECT_TRUE(logs_->contains("[Tray] 应用正在退出，跳过托盘局部更新"));
  EXPECT_EQ(menus->view_reads, 1);
  Handle::set_exiting(false);
}

}  // namespace
}  // namespace tolvane::main::startup::testing
