// The window manager's creation and smart show over the recording shell and a private store, on the
// manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "libs/test-support/scoped-env.h"
#include "platform/registry/key-store.h"
#include "src/config/tests/store-fixture.h"
#include "src/core/window/window-manager.h"

namespace tolvane::core::window {
namespace {

using platform::shell::PageLoadEvent;

class SmartShow : public config::testing::StoreTest {
 protected:
  SmartShow() {
    previous_clock_ = set_clock(clock_);
    app_->remove_window("main");
  }
  ~SmartShow() override {
    set_clock(previous_clock_);
  }

  // The smart show; one that creates the window is taken past its 50 ms wait.
  WindowOperationResult show(bool creates = false) {
    auto job = runtime::spawn(*rt_, WindowManager::show_main_window());
    if (creates) {
      // The clock must stay put until the window is built: the timers parked before that are the
      // waits for the main thread and the build's own limit, and steps taken past them would be
      // gone before the show parks its 50 ms wait. Once the window exists, the clock steps until
      // the show has answered, far below the build's limit.
      EXPECT_TRUE(test_support::eventually([&] { return main() != nullptr; }));
      for (int step = 0; step < 200 && !job.is_finished(); ++step) {
        if (clock_->wait_for_timers(1, std::chrono::milliseconds(200))) clock_->advance(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(job.is_finished()) << "the show never answered";
    }
    auto r = runtime::block_on(*rt_, job.join());
    return r ? *r : WindowOperationResult::Failed;
  }
  std::shared_ptr<platform::shell::RecordingWindow> main() {
    return std::dynamic_pointer_cast<platform::shell::RecordingWindow>(app_->get_window("main"));
  }
  void later() { clock_->advance(std::chrono::milliseconds(625)); }

  logging::ScopedCapture logs_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Clock> previous_clock_;
  // The key store in the test's own configuration folder, where the environment points it.
  test_support::ScopedEnv config_home_{"XDG_CONFIG_HOME", (root_ / "config").string()};
};

TEST_F(SmartShow, CreationLogsItsOutcomeAndLeavesTheWindowHiddenUntilItsPageHasLoaded) {
  EXPECT_FALSE(*run(WindowManager::create_window(false)));
  EXPECT_FALSE(app_->get_window("main"));
  EXPECT_TRUE(logs_->contains("[Window] 开始创建主窗口, should_create=false"));

  app_->fail_window_creation("no display");
  EXPECT_FALSE(*run(WindowManager::create_window(true)));
  EXPECT_TRUE(logs_->contains("[Window] 新窗口创建失败: no display"));
  app_->fail_window_creation(std::nullopt);

  ASSERT_TRUE(*run(WindowManager::create_window(true)));
  EXPECT_TRUE(logs_->contains("[Window] 新窗口创建成功，等待前端渲染后显示"));
  auto w = main();
  ASSERT_TRUE(w);
  app_->drain();
  EXPECT_FALSE(*w->is_visible());
  // The page's load shows and focuses it, and so does every reload.
  for (int load = 0; load < 2; ++load) {
    ASSERT_TRUE(app_->run_on_main_thread([w] { w->options().on_page_load({PageLoadEvent::Stage::Started, "/"}); }));
    app_->drain();
    EXPECT_FALSE(*w->is_visible());
    ASSERT_TRUE(app_->run_on_main_thread([w] { w->options().on_page_load({PageLoadEvent::Stage::Finished, "/"}); }));
    app_->drain();
    EXPECT_TRUE(*w->is_visible());
    EXPECT_TRUE(*w->is_focused());
    ASSERT_TRUE(w->hide());
  }
}

TEST_F(SmartShow, ShowsByTheWindowsStateWithinTheRateLimit) {
  struct Case {
    const char* name;
    bool visible, focused, minimized;
    WindowOperationResult expected;
  };
  const std::vector<Case> cases = {
      {"in front", true, true, false, WindowOperationResult::NoAction},
      {"behind others", true, false, false, WindowOperationResult::Shown},
      {"minimised", false, false, true, WindowOperationResult::Shown},
      {"hidden", false, false, false, WindowOperationResult::Shown},
  };
  for (const auto& c : cases) {
    auto w = app_->add_window("main");
    w->set_visible(c.visible), w->set_focused(c.focused), w->set_minimized(c.minimized);
    EXPECT_EQ(to_string(show()), to_string(c.expected)) << c.name;
    app_->drain();
    if (c.expected == WindowOperationResult::Shown) { EXPECT_TRUE(*w->is_visible() && !*w->is_minimized()) << c.name; }
    // Again at once: refused without touching the window.
    const auto calls = w->calls().size();
    EXPECT_EQ(to_string(show()), "NoAction") << c.name;
    EXPECT_EQ(w->calls().size(), calls) << c.name;
    later();
    app_->remove_window("main");
  }
  EXPECT_TRUE(logs_->contains("[Window] window operation rate limited"));
}

TEST_F(SmartShow, AMissingWindowIsCreatedAndAFailedBuildIsFailed) {
  EXPECT_EQ(to_string(show(true)), "Created");
  EXPECT_TRUE(main());
  EXPECT_TRUE(logs_->contains("[Window] 窗口不存在，创建新窗口"));
  later();
  app_->remove_window("main");
  app_->fail_window_creation("no display");
  EXPECT_EQ(to_string(show()), "Failed");
  EXPECT_TRUE(logs_->contains("[Window] 窗口创建失败"));
}

}  // namespace
}  // namespace tolvane::core::window
