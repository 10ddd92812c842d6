#include "src/main/setup-hook.h"

#include <chrono>
#include <thread>

#include "libs/logging/capture.h"
#include "trace-sink/log-pipeline.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/main/tests/life-fixture.h"
#include "src/main/tests/parts-double.h"

namespace tolvane::main {
namespace {

using namespace platform::shell;
using notify::Handle;

// Waits (bounded, real time) for a detached start-up task to have run.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class SetupHookTest : public LifeTest {
 protected:
  // Runs the hook on the recording app's main thread, as the shell does.
  void setup(std::shared_ptr<RecordingApp> on) {
    (void)on->run_on_main_thread([this, on] { setup_app(on->handle(), parts); });
    on->drain();
  }
  PartsDouble fake;
  PartsDouble::Parts parts = fake.parts();
  std::shared_ptr<RecordingApp> app = RecordingApp::create();
};

TEST_F(SetupHookTest, BothStagesRunAndLoggingStartsInTheHome) {
  setup(app);
  EXPECT_EQ(Handle::app_handle(), app->handle());
  EXPECT_TRUE(fake.called("init_config"));
  ASSERT_TRUE(app->window_state->config());
  EXPECT_EQ(app->window_state->config()->file_name, "window_state.json");
  EXPECT_TRUE(eventually([&] { return fake.called("resolve_setup") && fake.called("scheme_and_server_check"); }));
  EXPECT_TRUE(fake.called("register_shutdown_signal"));
  // The logging pipeline writes into the home's "logs" folder from now on.
  LOG_INFO(LogType::Setup, "after setup");
  trace_sink::flush_logging();
  EXPECT_TRUE(std::filesystem::exists(home / "logs")) << home;
  bool has_log = false;
  for (auto& e : std::filesystem::directory_iterator(home / "logs"))
    has_log |= e.path().extension() == ".log" && std::filesystem::file_size(e.path()) > 0;
  EXPECT_TRUE(has_log);

  // Links the shell delivers go to the deep-link handler at once.
  app->deep_links->open({"clash://install-config?url=https%3A%2F%2Fexample.invalid%2Fsub"});
  EXPECT_TRUE(eventually([&] { return fake.links().size() == 1; }));
}

// Without a home neither the files nor logging can start; everything else is still set up.
TEST_F(SetupHookTest, AFailedWorkFolderIsLoggedAndTheRestIsSetUp) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  fake.init_config_result = fail("no home");
  logging::ScopedCapture capture;
  setup(app);
  EXPECT_TRUE(capture->contains("[[Setup]] no home"));
  EXPECT_TRUE(capture->contains("[Setup] Failed to init work dir/logger: Failed to get the app home directory"));
  EXPECT_TRUE(app->window_state->config());
  EXPECT_TRUE(eventually([&] { return fake.called("resolve_setup"); }));
  EXPECT_TRUE(fake.called("register_shutdown_signal"));
  app->deep_links->open({"clash://x"});
  EXPECT_TRUE(eventually([&] { return fake.links().size() == 1; }));
}

// A handle stored already makes "pre-init" fail at its first step; "window-core" still runs.
TEST_F(SetupHookTest, APanicInPreInitSkipsThatStageOnly) {
  Handle::init(RecordingApp::create()->handle());
  logging::ScopedCapture capture;
  ::testing::internal::CaptureStderr();
  setup(app);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[clash-zelto] panic during app setup (pre-init), continuing in degraded mode: "
                     "failed to set global app handle\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(capture->contains("[Setup] setup 阶段 panic（pre-init）—— 降级继续启动: failed to set global app handle"));
  EXPECT_FALSE(fake.called("init_config"));
  EXPECT_FALSE(app->window_state->config());
  EXPECT_TRUE(eventually([&] { return fake.called("resolve_setup"); }));
  EXPECT_TRUE(fake.called("register_shutdown_signal"));
}

// Without the deep-link plugin "pre-init" ends before the window state is configured.
TEST_F(SetupHookTest, AMissingDeepLinkPluginEndsPreInit) {
  auto bare = RecordingApp::create({"deep-link"});
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  ::testing::internal::CaptureStderr();
  setup(bare);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panic during app setup (pre-init), continuing in degraded mode: state() called before manage()"),
            std::string::npos)
      << err;
  EXPECT_FALSE(bare->window_state->config());
  EXPECT_TRUE(fake.called("register_shutdown_signal"));
}

TEST(SetupPanicReport, PayloadsThatAreNoTextAreReportedAsUnknown) {
  struct Case {
    std::exception_ptr payload;
    const char* message;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("owned text")), "owned text"},
      {std::make_exception_ptr(std::string("a string")), "a string"},
      {std::make_exception_ptr("static text"), "static text"},
      {std::make_exception_ptr(42), "unknown panic payload"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    report_setup_panic("window-core", c.payload);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("[clash-zelto] panic during app setup (window-core), continuing in degraded mode: ") +
                  c.message + "\n");
  }
}

}  // namespace
}  // namespace tolvane::main
