#include "libs/runtime/task.h"
#include "src/main/run.h"

#include <chrono>
#include <future>
#include <thread>

#include "platform/shell-headless/headless-shell.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/utils/dirs.h"
#include "src/utils/instance/app-init.h"
#include "src/utils/instance/instance-record.h"
#include "src/main/program.h"
#include "src/main/tests/life-fixture.h"

namespace tolvane::main {
namespace {

using namespace platform::shell;
using notify::Handle;

class RunTest : public LifeTest {
 protected:
  RunTest() {
    handle_root.reset();  // the program owns the handle's root
    program.emplace();
    steps.repair_owner = [] { return Status{}; };
    steps.app_init = [this]() -> Result<AppInitOutcome> { return outcome; };
    steps.build_app = [this](const ConfigureBuilder& configure,
                             std::shared_ptr<const platform::manifest::AppManifest> built_from) -> Result<std::unique_ptr<Application>> {
      ++builds;
      context = std::move(built_from);
      RecordingBuilder builder;
      configure(builder);
      order = builder.plugin_order();
      builder.fail_build("no shell in this test");
      return builder.build();
    };
    steps.show_error = [this](const std::string& title, const std::string& text) { boxes.push_back(title + "|" + text); };
    steps.parts = program->parts();
  }
  ~RunTest() override { end_runtime(); }
  std::optional<Program> program;
  RunSteps steps;
  Result<AppInitOutcome> outcome = AppInitOutcome::Continue;
  int builds = 0;
  std::shared_ptr<const platform::manifest::AppManifest> context;  // what the last build was given
  std::vector<std::string> order;
  std::vector<std::string> boxes;

  // Builds the real headless shell in place of the recording one.
  void use_headless_shell() {
    steps.build_app = [](const ConfigureBuilder& configure,
                         std::shared_ptr<const platform::manifest::AppManifest> context) -> Result<std::unique_ptr<Application>> {
      headless::HeadlessBuilder builder({.context = std::move(context), .on_url = [](const std::string&) {}});
      configure(builder);
      return builder.build();
    };
  }
  // The window "main" once the shell running on another thread has it, or null after ten seconds.
  static std::shared_ptr<Window> wait_for_main_window() {
    std::shared_ptr<Window> main;
    for (int i = 0; i < 1000 && !main; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (auto app = Handle::try_app_handle()) {
        std::promise<std::shared_ptr<Window>> found;
        auto f = found.get_future();
        auto handle = *app;
        if (handle->run_on_main_thread([&found, handle] { found.set_value(handle->get_window("main")); }))
          main = f.get();
      }
    }
    return main;
  }
  // Polls `done` every 10 ms, at most five seconds; whether it came true.
  template <class F>
  static bool wait_until(F&& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }
};

TEST_F(RunTest, ASecondInstanceEndsWithZeroBeforeAnythingIsBuilt) {
  outcome = AppInitOutcome::Exit;
  EXPECT_EQ(run_with(steps), 0);
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(boxes.empty());
  EXPECT_FALSE(std::filesystem::exists(home / "logs" / "startup.log"));
}

TEST_F(RunTest, AFailedInstanceCheckIsLoggedShownAndEndsWithOne) {
  outcome = std::unexpected(Error("current-user lock is not an ordinary, single-link file")
                                .context("failed to initialize singleton lock"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_with(steps), 1);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(builds, 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Clash Zelto startup failed|Clash Zelto could not start.\n\nfailed to initialize singleton "
                          "lock: current-user lock is not an ordinary, single-link file\n\nDiagnostic log:\n"),
            std::string::npos);
  EXPECT_NE(err.find("[clash-zelto] startup failed: failed to initialize singleton lock: current-user lock"),
            std::string::npos);
  std::ifstream log(home / "logs" / "startup.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_NE(line.find("] ERROR [Startup] failed to initialize singleton lock: current-user lock is not an ordinary"),
            std::string::npos);
}

// The owner repair never stops the start; the shell gets its plugins in the fixed order and a
// shell that cannot be built ends the start with 1.
TEST_F(RunTest, AFailedOwnerRepairIsReportedAndTheStartGoesOn) {
  steps.repair_owner = [] { return Status(fail(Error("Permission denied (os error 13)").context("failed to move x"))); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_with(steps), 1);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[clash-zelto] 应用数据目录所有权修复失败: failed to move x: Permission denied (os error 13)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(order, plugin_names());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 13),
            (std::vector<std::string>{"clash_zelto_sysinfo", "notification", "updater", "clipboard-manager", "process",
                                      "global-shortcut", "fs", "dialog", "shell", "opener", "deep-link", "http",
                                      "mihomo"}));
}

// The shell is built from the one generated context, which names the shell's folders only: the
// application home has a folder name of its own.
TEST_F(RunTest, ReviewShellContextTheShellIsBuiltFromTheGeneratedContext) {
  EXPECT_EQ(run_with(steps), 1);  // the recording build fails on purpose
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->product_name, "TolvaneVPN");
  EXPECT_EQ(context->version, "2.0.2");
  EXPECT_NE(context->assets, nullptr);
  EXPECT_FALSE(context->grant_tables.grants.empty());
  auto home = utils::dirs::app_home_dir();
  ASSERT_TRUE(home.has_value());
  EXPECT_NE(home->filename().string(), context->identifier);
}

// Through the headless shell: the setup hook runs, the main window comes up, a close request
// hides it, and an exit with a code ends `run` with that code.
TEST_F(RunTest, TheHeadlessShellRunsTheLoopWithTheRunEventHandler) {
  use_headless_shell();
  auto code = std::async(std::launch::async, [&] { return run_with(steps); });
  std::shared_ptr<Window> main = wait_for_main_window();
  ASSERT_TRUE(main);
  EXPECT_TRUE(wait_until([this] { return program->instance().server.flags().app_ready.load(); }));
  ASSERT_TRUE(main->request_close());
  EXPECT_TRUE(wait_until([&] { return !main->is_visible().value(); }));
  auto handle = Handle::app_handle();
  std::promise<bool> still;
  (void)handle->run_on_main_thread([&] { still.set_value(handle->get_window("main") != nullptr); });
  EXPECT_TRUE(still.get_future().get());
  handle->exit(3);
  EXPECT_EQ(code.get(), 3);
  EXPECT_TRUE(std::filesystem::exists(home / "logs"));
}

// The whole chain in one process: the real instance check binds the embedded server, the headless
// shell runs, a close request hides the main window and a second start's hand-over shows it again.
TEST_F(RunTest, AHandOverShowsTheHiddenMainWindow) {
  steps.app_init = default_run_steps(*program).app_init;
  use_headless_shell();
  auto code = std::async(std::launch::async, [&] { return run_with(steps); });
  std::shared_ptr<Window> main = wait_for_main_window();
  ASSERT_TRUE(main);
  wait_until([this] { return program->instance().server.flags().app_ready.load(); });
  ASSERT_TRUE(main->request_close());
  ASSERT_TRUE(wait_until([&] { return !main->is_visible().value(); }));

  auto record = utils::instance::read_instance_record(home / "singleton-instance.json");
  ASSERT_TRUE(record) << record.error().full();
  auto status = runtime::block_on(*rt, utils::instance::send_hand_over(record->port, "/commands/visible", record->token));
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(*status, 200u);
  EXPECT_TRUE(wait_until([&] { return main->is_visible().value(); }));
  Handle::app_handle()->exit(0);
  EXPECT_EQ(code.get(), 0);
}

}  // namespace
}  // namespace tolvane::main
