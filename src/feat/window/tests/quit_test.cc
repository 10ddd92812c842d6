/*
 * Checks the interactive quit, the unprompted quit and the session-end clean-up against a
 * recording double, which notes the order of the calls and gives scripted answers to the two
 * stops. The shell is a recording one too, so exit codes and emitted events can be read back, and
 * log lines are captured. Time limits run on a manual clock: a test starts the waiting code on
 * another thread, waits until its timers are registered, and only then advances the clock.
 */
#include "src/feat/window/quit.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "libs/logging/capture.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"
#include "platform/shell/recording/recording-shell.h"
#include "src/notify/handle.h"
#include "src/feat/window/session-end.h"

namespace tolvane::feat::window {
namespace {

using notify::Handle;
using test_support::eventually;

// Records what the ways out asked for, in order; the stop answers `stop` (success when unset).
class ExitDouble final : public ExitServices {
 public:
  // A factory and not a task, because a task is awaited once while a test may run several stops;
  // each call of `stop_core` makes a new one.
  std::function<runtime::Task<Status>()> stop;
  // The stop that leaves the desktop's proxy as it is; success when unset.
  std::function<runtime::Task<Status>()> forced;

  runtime::Task<void> persist_all() override {
    record("persist_all");
    co_return;
  }
  runtime::Task<Status> stop_core() override {
    record("stop_core");
    // An empty function stands for success, so a test sets a factory only for the failure or hang
    // it needs.
    if (!stop) co_return Status{};
    auto op = stop();
    co_return co_await std::move(op);
  }
  runtime::Task<Status> stop_core_leaving_desktop_proxy() override {
    record("stop_core_leaving_desktop_proxy");
    if (!forced) co_return Status{};
    auto op = forced();
    co_return co_await std::move(op);
  }
  // Records the call without a scripted answer, since `quit` discards this status and its value
  // could not change the result.
  runtime::Task<Status> put_back_leftover() override {
    record("put_back_leftover");
    co_return Status{};
  }
  void clear_ws_connections() override { record("clear_ws_connections"); }
  void shutdown_embedded_server() override { record("shutdown_embedded_server"); }
  // Returns a copy taken under the lock: `record` runs on runtime threads while the test thread
  // reads.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The error has no Unavailable kind, so it counts as an ordinary failure: it cancels an
// interactive quit and leads to no second stop there.
runtime::Task<Status> refuse_stop() {
  co_return std::unexpected(Error("the service pipe refused the request").context("failed to stop the core"));
}

// A stop that never ends by itself.
runtime::Task<Status> endless_stop() {
  // Nothing else holds this one-shot, so no one can set it and the wait ends only when a time
  // limit gives the task up.
  auto never = std::make_shared<runtime::OneShot<bool>>();
  co_await never->wait();
  co_return Status{};
}

class QuitTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so `app` exists here; the handle has to be set
  // before a test quits, as both the exit request and the notice go through it.
  QuitTest() {
    Handle::init(app->handle());
    app->add_window("main");  // events go to the main window
  }
  // The former shared runtime is put back before `rt` is shut down, so the shared one is never a
  // runtime that has already stopped.
  ~QuitTest() override {
    app->end_loop();
    runtime::install_shared(previous);
    rt->shutdown();
  }
  // Filters by event name, so other events sent to the window, such as a configuration refresh, do
  // not count as notices.
  std::vector<std::string> notices() {
    app->drain();
    std::vector<std::string> out;
    for (const auto& e : app->emitted())
      if (e.name == "zelto://notice-message") out.push_back(e.payload.dump());
    return out;
  }

  // Declaration order matters from here: `rt` must exist before the next line installs it, and
  // that line keeps the runtime it replaced for the destructor.
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
  std::shared_ptr<runtime::Runtime> previous = runtime::install_shared(rt);
  notify::HandleRoot root;
  std::shared_ptr<platform::shell::RecordingApp> app = platform::shell::RecordingApp::create();
  // Its reference count is also a probe: back at 1, no thread or task of the clean-up holds the
  // services any more.
  std::shared_ptr<ExitDouble> exit = std::make_shared<ExitDouble>();
  logging::ScopedCapture log;
};

// The refusal must stop the sequence right after `stop_core`: no put-back of leftovers, no server
// shutdown and no exit request, because the program goes on running and still needs its server.
// The logged exit code is 1 although no exit follows, since it is worked out before the decision
// to stay.
TEST_F(QuitTest, AStopThatFailsKeepsTheProgramUpAndSaysWhy) {
  exit->stop = refuse_stop;
  auto cancelled = runtime::block_on(*rt, quit(exit));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  EXPECT_FALSE(Handle::is_exiting());
  EXPECT_EQ(exit->calls(), (std::vector<std::string>{"persist_all", "stop_core"}));
  EXPECT_TRUE(app->exit_requests().empty());
  EXPECT_TRUE(log->contains("[Window] Controlled core stop failed; interactive quit or restart must remain cancelled: "
                            "failed to stop the core: the service pipe refused the request"));
  EXPECT_TRUE(log->contains("[System] Interactive cleanup complete - core stopped: false, all cleanup successful: false"));
  EXPECT_TRUE(log->contains("[System] 资源清理完成，退出代码: 1"));

  // The notice carries the whole chain, and events flow again after it.
  ASSERT_TRUE(app->wait_for_emits(1));
  auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("app_quit::core_stop_failed"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("failed to stop the core: the service pipe refused the request"), std::string::npos);
  // The wait counts emissions from the start, so the notice is the first and this refresh the
  // second; it would not arrive if the exiting flag were still set.
  Handle::send_event(notify::FrontendEvent::refresh_clash_config());
  ASSERT_TRUE(app->wait_for_emits(2));
}

// On success the exiting flag stays set, and the leftover put-back comes between the stop and the
// server's shutdown.
TEST_F(QuitTest, AStoppedCoreShutsTheServerDownThenAsksForExitWithZero) {
  auto cancelled = runtime::block_on(*rt, quit(exit));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(Handle::is_exiting());
  EXPECT_EQ(exit->calls(), (std::vector<std::string>{"persist_all", "stop_core", "put_back_leftover", "shutdown_embedded_server"}));
  EXPECT_EQ(app->exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(log->contains("[System] 资源清理完成，退出代码: 0"));
  EXPECT_TRUE(notices().empty());
}

// The put-back of the desktop's proxy that cannot succeed here (its session bus is gone).
runtime::Task<Status> bus_gone_stop() {
  // The Unavailable kind is set on the inner error and the context is added around it, so the
  // tests also prove that the kind is still found through the added context.
  co_return std::unexpected(Error(ErrorKind::Unavailable, "GNOME's proxy settings did not take the change: dconf writes them "
                                                          "through the desktop session's bus, which is gone")
                                .context("failed to set proxy for this environment"));
}

class DesktopEdgeQuit : public QuitTest {};

// A put-back that cannot succeed is no reason to stay: the window's quit says why once in the log,
// stops the core without it and ends, with 1.
TEST_F(DesktopEdgeQuit, APutBackThatCannotSucceedEndsTheQuit) {
  exit->stop = bus_gone_stop;
  auto cancelled = runtime::block_on(*rt, quit(exit));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(exit->calls(),
            (std::vector<std::string>{"persist_all", "stop_core", "stop_core_leaving_desktop_proxy", "shutdown_embedded_server"}));
  // The core did stop, but `all_cleanup_successful` stays false without the put-back, so the code
  // is 1 and not 0.
  EXPECT_EQ(app->exit_requests(), std::vector<int>{1});
  EXPECT_TRUE(log->contains("[Window] The desktop's proxy settings cannot be put back here; the kept values stay for the next run "
                            "and the core is stopped without the put-back: failed to set proxy for this environment: GNOME's "
                            "proxy settings did not take the change"));
  EXPECT_FALSE(log->contains("must remain cancelled"));
  EXPECT_TRUE(notices().empty());
}

// A quit nobody asked for in the window (a console signal, the session's end) always ends: a stop
// that fails, or one that never ends, and a core that will not stop without the put-back either.
TEST_F(DesktopEdgeQuit, AnUnpromptedQuitEndsWhateverTheStopAnswers) {
  // With both stops refused, `core_stopped` is false; the quit still shuts the server down and
  // asks for exit, because its kind is Unprompted.
  exit->stop = refuse_stop;
  exit->forced = refuse_stop;
  auto cancelled = runtime::block_on(*rt, quit(exit, QuitKind::Unprompted));
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(exit->calls(),
            (std::vector<std::string>{"persist_all", "stop_core", "stop_core_leaving_desktop_proxy", "shutdown_embedded_server"}));
  EXPECT_EQ(app->exit_requests(), std::vector<int>{1});
  EXPECT_TRUE(log->contains("[Window] Controlled core stop failed; the quit was not asked for interactively and goes on"));
  EXPECT_TRUE(log->contains("[Window] The core did not stop without the put-back either"));

  // Installed only now, as the first half needs no passing time: both refusals answer at once.
  runtime::ScopedManualClock clock;
  exit->stop = endless_stop;
  exit->forced = endless_stop;
  std::optional<Result<bool>> ended;
  // `block_on` holds its thread until the quit ends, so the quit runs on a second thread and
  // leaves this one free to move the clock.
  std::thread quitting([&] { ended.emplace(runtime::block_on(*rt, quit(exit, QuitKind::Unprompted))); });
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(kUnpromptedStopLimit);
  // The forced stop's timer starts only after the first limit has passed. Advancing before it is
  // registered would leave it waiting for time that never comes, and the join below would hang.
  // The whole quit takes 3 s + 2 s = 5 s of manual time.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(kForcedStopLimit);
  quitting.join();
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(**ended);
  // One exit request comes from each of the two quits in this test, the refused one and the
  // hanging one, both with code 1.
  EXPECT_EQ(app->exit_requests(), (std::vector<int>{1, 1}));
  EXPECT_TRUE(log->contains("the core stop did not end within 3000 ms"));
  EXPECT_TRUE(log->contains("the core stop did not end within 2000 ms"));
}

class QuitSessionEndTest : public QuitTest {
 protected:
  // The exit run event's wait, on a thread standing for the main thread.
  std::thread end_session(SessionEndOptions options = {}) {
    // The options are copied into the thread, which outlives this call; the fixture is held by
    // pointer, so each test joins the thread before it ends.
    return std::thread([this, options] { run_bounded_session_end_cleanup(exit, options); });
  }
  // As a member of the derived class it is destroyed before the base destructor's body runs, so
  // the manual clock is gone before the runtime shuts down.
  runtime::ScopedManualClock clock;
};

TEST_F(QuitSessionEndTest, AStopPastTwoSecondsIsDroppedAndTheExitGoesOn) {
  exit->stop = endless_stop;
  auto main = end_session();
  ASSERT_TRUE(clock->wait_for_timers(2));  // the main thread's 3000 ms and the stop's 2 s
  // Moves the clock by 2 s, which ends the stop's limit but leaves the main thread 1000 ms of its
  // 3000 ms, so the outcome still arrives and nothing is reported as abandoned.
  clock->advance(kSessionStopLimit);
  main.join();
  EXPECT_EQ(exit->calls(), (std::vector<std::string>{"clear_ws_connections", "stop_core"}));
  EXPECT_TRUE(log->contains("[Window] Session-ending best-effort core stop timed out after 2 seconds; OS or session "
                            "exit is already in progress"));
  EXPECT_TRUE(log->contains("[System] Session-ending best-effort cleanup finished - core stopped: false, all cleanup "
                            "successful: false"));
  EXPECT_TRUE(log->contains("[System] Unpreventable session-ending best-effort cleanup returned - core stopped: false, "
                            "all cleanup successful: false"));
  EXPECT_FALSE(log->contains("abandoned"));
  EXPECT_TRUE(eventually([&] { return exit.use_count() == 1; }));  // the thread has ended
}

// A null `stop` means success and a null `stop_line` means no warning to look for. In the last
// case the session end reports full success, as it passes on the second stop's status, whereas an
// interactive quit in the same situation reports the clean-up as not fully successful.
TEST_F(QuitSessionEndTest, TheStopsOutcomeReachesTheWaitingThread) {
  struct Case {
    std::function<runtime::Task<Status>()> stop;
    const char* stop_line;
    const char* returned;
  } cases[] = {
      {nullptr, nullptr, "core stopped: true, all cleanup successful: true"},
      {refuse_stop,
       "[Window] Session-ending best-effort core stop failed; OS or session exit is already in progress: failed to stop "
       "the core: the service pipe refused the request",
       "core stopped: false, all cleanup successful: false"},
      // The session bus went first: the core is stopped without the put-back.
      {bus_gone_stop, "[Window] The desktop's proxy settings cannot be put back here; the kept values stay for the next run",
       "core stopped: true, all cleanup successful: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.returned);
    // Without this, a line logged in an earlier round could satisfy a later round's check.
    log->clear();
    exit->stop = c.stop;
    end_session().join();  // no time passes: the outcome comes first
    if (c.stop_line) { EXPECT_TRUE(log->contains(c.stop_line)); }
    EXPECT_TRUE(log->contains(std::string("Unpreventable session-ending best-effort cleanup returned - ") + c.returned));
    // The detached thread may still hold the double after the outcome arrived; waiting for it to
    // let go keeps the next round from changing `stop` under it.
    EXPECT_TRUE(eventually([&] { return exit.use_count() == 1; }));
  }
}

TEST_F(QuitSessionEndTest, AThreadStillRunningAfter3000MsOrWithoutItsRuntimeIsAbandoned) {
  // The runtime comes only when the test lets it, after the main thread stopped waiting.
  std::promise<void> release;
  // Shared because `std::function` needs a callable that can be copied, which a plain future
  // captured by value would prevent.
  std::shared_future<void> released = release.get_future().share();
  SessionEndOptions slow;
  slow.make_runtime = [released]() -> Result<std::shared_ptr<runtime::Runtime>> {
    released.wait();
    return runtime::Runtime::create(runtime::Sizing{1, 1});
  };
  auto main = end_session(slow);
  // Only the main thread's 3000 ms timer exists here: the 2 s stop limit starts inside the
  // clean-up, which cannot run before its runtime is made.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(kSessionWaitLimit);
  main.join();
  EXPECT_TRUE(log->contains("[System] Session-ending cleanup abandoned; exiting without it: still running after 3000 ms"));
  // The session thread blocks in `make_runtime` until this, so the reference count could not drop
  // to 1 without it.
  release.set_value();
  // The late outcome is lost, and the thread ends by itself.
  EXPECT_TRUE(eventually([&] { return exit.use_count() == 1; }));
  // That line is logged when the waiting side receives an outcome, so its absence shows that the
  // late one reached nobody.
  EXPECT_FALSE(log->contains("Unpreventable"));

  SessionEndOptions broken;
  broken.make_runtime = []() -> Result<std::shared_ptr<runtime::Runtime>> {
    return fail("Resource temporarily unavailable (os error 11)");
  };
  // No clock advance is needed: the failed build is sent as a message of its own and ends the wait
  // at once, with the build context put in front of the error.
  end_session(broken).join();
  EXPECT_TRUE(log->contains("[System] Session-ending cleanup abandoned; exiting without it: failed to build the cleanup "
                            "runtime: Resource temporarily unavailable (os error 11)"));
}

}  // namespace
}  // namespace tolvane::feat::window
