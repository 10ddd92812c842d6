// Work handed to the main thread: a stuck main thread costs a waiter its limit on the process clock,
// never more, and a loop that has ended answers at once, whether the waiter blocks or awaits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "libs/runtime/manual-clock.h"
#include "libs/runtime/runtime.h"
#include "platform/shell/main-thread.h"
#include "platform/shell/recording/recording-shell.h"

namespace tolvane::platform::shell {
namespace {

using namespace std::chrono_literals;

class ReviewShellPost : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = runtime::install_shared(std::make_shared<runtime::Runtime>(runtime::sizing_for(2))); }
  void TearDown() override { runtime::install_shared(previous_); }
  std::shared_ptr<runtime::Runtime> previous_;
};

TEST_F(ReviewShellPost, AStuckMainThreadCostsABlockedCallerItsLimitOnTheClock) {
  runtime::ScopedManualClock clock;
  auto app = RecordingApp::create();
  MainThreadHold stuck(*app);
  std::atomic<bool> ran{false};
  auto asked = std::async(std::launch::async, [&] {
    return run_on_main_blocking<int>(*app, [&]() -> Result<int> {
      ran = true;
      return 7;
    });
  });
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(kMainThreadLimit - 1ms);
  EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout) << "gave up before its limit";
  clock->advance(1ms);
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  auto r = asked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  EXPECT_EQ(r.error().message(), "the main thread did not answer within 5000 ms");
  // The work still runs once the main thread is free, and answers nobody.
  stuck.release();
  app->drain();
  EXPECT_TRUE(ran);
}

TEST_F(ReviewShellPost, AStuckMainThreadCostsAnAwaitingTaskItsLimitOnTheClock) {
  runtime::ScopedManualClock clock;
  auto app = RecordingApp::create();
  MainThreadHold stuck(*app);
  auto asked = std::async(std::launch::async, [&] {
    return runtime::block_on(runtime::shared(), run_on_main<int>(*app, []() -> Result<int> { return 7; }));
  });
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(kMainThreadLimit);
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  auto r = asked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  stuck.release();
}

TEST_F(ReviewShellPost, AnAnsweringMainThreadGivesTheWorksResultAndItsErrors) {
  auto app = RecordingApp::create();
  auto blocked = run_on_main_blocking<std::string>(*app, [&]() -> Result<std::string> {
    return app->on_main_thread() ? "on main" : "elsewhere";
  });
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(*blocked, "on main");
  auto failed = runtime::block_on(runtime::shared(), run_on_main<void>(*app, []() -> Status { return fail("window gone"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "window gone");
  // An error of the work itself that reads like a time-out stays the work's.
  auto own = runtime::block_on(runtime::shared(), run_on_main<int>(*app, []() -> Result<int> {
    return fail(ErrorKind::Timeout, "the core did not answer");
  }));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message(), "the core did not answer");
}

TEST_F(ReviewShellPost, PostingAfterTheLoopEndedFailsAtOnce) {
  auto app = RecordingApp::create();
  app->end_loop();
  // No clock is advanced: an answer that waited for the limit would never come.
  runtime::ScopedManualClock clock;
  auto blocked = run_on_main_blocking<int>(*app, []() -> Result<int> { return 1; });
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is(ErrorKind::LoopEnded));
  EXPECT_EQ(blocked.error().message(), "the event loop has ended");
  auto awaited = runtime::block_on(runtime::shared(), run_on_main<int>(*app, []() -> Result<int> { return 1; }));
  ASSERT_FALSE(awaited.has_value());
  EXPECT_TRUE(awaited.error().is(ErrorKind::LoopEnded));
}

TEST_F(ReviewShellPost, WorkDroppedUnrunAnswersItsWaiterAtOnce) {
  runtime::ScopedManualClock clock;
  // A shell that accepts the work and then drops it, as a loop ending with work still queued does.
  PostToMain drop = [](std::function<void()> task) -> Status {
    std::thread([t = std::move(task)]() mutable { t = nullptr; }).detach();
    return {};
  };
  auto r = wait_on_main<int>(drop, []() -> Result<int> { return 1; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::LoopEnded));
}

}  // namespace
}  // namespace tolvane::platform::shell
