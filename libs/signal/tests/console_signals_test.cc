/*
 * Checks the listener from registration to quit, with events the tests deliver themselves and, in
 * the last test, with real signals sent to the test's own process. Delivered events go into a
 * PendingEvents that the fixture and the scripted source share; the listener takes them on its own
 * runtime and runs the fixture's action, which counts the run and answers whether the quit was
 * cancelled. Since that happens on other threads, the tests poll counters, marks and log lines
 * within a time limit, and wait for listening before an event they expect to be handled.
 */
#include "libs/signal/console-signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/logging/capture.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/task.h"
#include "libs/test-support/clock-waits.h"

namespace tolvane::signal {
namespace {

using test_support::eventually;

// Events the test delivers itself; a subscription to `refuse` fails with the system's text.
class ScriptedSource final : public EventSource {
 public:
  ScriptedSource(std::optional<ConsoleEvent> refuse, std::vector<ConsoleEvent>* subscribed, std::mutex* mu,
                 std::shared_ptr<PendingEvents> pending)
      : refuse_(refuse), subscribed_(subscribed), mu_(mu), pending_(std::move(pending)) {}
  Status subscribe(ConsoleEvent event) override {
    // The listener subscribes on its runtime while the test may be reading the list, so both sides
    // hold the fixture's mutex.
    std::lock_guard lock(*mu_);
    // Recorded before the refusal, so a refused event is the last entry: refusing CtrlShutdown
    // leaves CtrlC, CtrlClose, CtrlShutdown.
    subscribed_->push_back(event);
    if (refuse_ == event) return fail("Invalid argument (os error 22)");
    return {};
  }
  runtime::Task<ConsoleEvent> next() override { return pending_->next(); }

 private:
  std::optional<ConsoleEvent> refuse_;
  std::vector<ConsoleEvent>* subscribed_;
  std::mutex* mu_;
  std::shared_ptr<PendingEvents> pending_;
};

class ConsoleSignalTest : public ::testing::Test {
 protected:
  // The listener over the scripted source; each quit answers `cancel` (true: the core did not stop).
  std::unique_ptr<ConsoleSignals> listener(std::optional<ConsoleEvent> refuse = std::nullopt) {
    ConsoleSignalsOptions options;
    // The source keeps pointers into the fixture, so the ConsoleSignals must end first; each test
    // holds it as a local, which does.
    options.make_source = [this, refuse](runtime::Runtime&) -> std::unique_ptr<EventSource> {
      return std::make_unique<ScriptedSource>(refuse, &subscribed, &mu, pending);
    };
    return std::make_unique<ConsoleSignals>(std::move(options));
  }
  ShutdownAction quit() {
    return [this]() -> runtime::Task<bool> {
      ++quits;
      // Read anew at each run, so a test can change the answer between two events.
      co_return cancel.load();
    };
  }
  std::vector<ConsoleEvent> subscriptions() {
    std::lock_guard lock(mu);
    return subscribed;
  }
  std::size_t lines_with(std::string_view text) {
    std::size_t n = 0;
    // The comparison adds 0 or 1, so a line counts once however often it holds the text.
    for (const auto& l : log->lines()) n += l.message.find(text) != std::string::npos;
    return n;
  }

  logging::ScopedCapture log;
  std::mutex mu;
  std::vector<ConsoleEvent> subscribed;
  std::shared_ptr<PendingEvents> pending = std::make_shared<PendingEvents>();
  std::atomic<int> quits{0};
  std::atomic<bool> cancel{false};
};

TEST_F(ConsoleSignalTest, ACancelledQuitLetsTheNextEventQuitAgainAndAnExitingOneIgnoresTheRest) {
  auto signals = listener();
  cancel = true;
  signals->register_shutdown_signal(quit());
  ASSERT_TRUE(eventually([&] { return signals->listening(); }));
  EXPECT_EQ(subscriptions(), std::vector<ConsoleEvent>(kSubscriptionOrder.begin(), kSubscriptionOrder.end()));

  pending->deliver(ConsoleEvent::CtrlC);
  // The count rises before the action answers, so the cleared mark is awaited too: an event
  // delivered while it is still set would be ignored as a repeat.
  ASSERT_TRUE(eventually([&] { return quits == 1 && !signals->shutting_down(); }));
  EXPECT_TRUE(log->contains("[SysSignal] Caught Windows signal: Ctrl+C"));

  // The core did not stop: the next event runs the quit again, which now goes on to exit.
  cancel = false;
  pending->deliver(ConsoleEvent::CtrlC);
  ASSERT_TRUE(eventually([&] { return quits == 2 && signals->shutting_down(); }));
  EXPECT_EQ(lines_with("Caught Windows signal: Ctrl+C"), 2u);

  // Two different kinds, because PendingEvents keeps one mark per kind: a second Ctrl+C delivered
  // before the first was taken would merge with it and leave one line instead of two.
  pending->deliver(ConsoleEvent::CtrlC);
  pending->deliver(ConsoleEvent::CtrlLogoff);
  ASSERT_TRUE(eventually([&] { return lines_with("Already shutting down, ignoring repeated signal: ") == 2; }));
  EXPECT_TRUE(log->contains("[SysSignal] Already shutting down, ignoring repeated signal: Ctrl+C"));
  EXPECT_TRUE(log->contains("[SysSignal] Already shutting down, ignoring repeated signal: Ctrl+Logoff"));
  EXPECT_EQ(quits, 2);
}

TEST_F(ConsoleSignalTest, AFailedSubscriptionEndsTheListenerBeforeTheLaterEvents) {
  auto signals = listener(ConsoleEvent::CtrlShutdown);
  signals->register_shutdown_signal(quit());
  ASSERT_TRUE(eventually([&] { return log->contains("Failed to register"); }));
  EXPECT_TRUE(log->contains("[SysSignal] Failed to register Ctrl+Shutdown: Invalid argument (os error 22)"));
  EXPECT_EQ(subscriptions(),
            (std::vector<ConsoleEvent>{ConsoleEvent::CtrlC, ConsoleEvent::CtrlClose, ConsoleEvent::CtrlShutdown}));

  // Ctrl+C and Ctrl+Close were subscribed first, yet no event reaches a quit.
  pending->deliver(ConsoleEvent::CtrlC);
  pending->deliver(ConsoleEvent::CtrlClose);
  signals.reset();  // ends the runtime: whatever was queued has run or never will
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(log->contains("Caught Windows signal"));
}

TEST_F(ConsoleSignalTest, WithoutItsRuntimeTheRegistrationReturnsAndIsNotTriedAgain) {
  int attempts = 0;
  ConsoleSignalsOptions options;
  options.make_runtime = [&]() -> Result<std::shared_ptr<runtime::Runtime>> {
    ++attempts;
    return fail("Resource temporarily unavailable (os error 11)");
  };
  ConsoleSignals signals(std::move(options));
  signals.register_shutdown_signal(quit());
  signals.register_shutdown_signal(quit());
  // The first failure is remembered, so the second registration skips the factory; the creation
  // error belongs to that one attempt, while the not-available line comes once per registration.
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(log->contains("[SysSignal] register shutdown signal failed, create runtime error: "
                            "Resource temporarily unavailable (os error 11)"));
  EXPECT_EQ(lines_with("register shutdown signal failed, RUNTIME is not available"), 2u);
  EXPECT_FALSE(signals.listening());
}

// The operating system's signals: each of the four stands for its event, in the table's names.
TEST_F(ConsoleSignalTest, RealSignalsReachTheQuitUnderTheirEventNames) {
  ConsoleSignals signals;
  cancel = true;  // every quit is cancelled, so each signal runs it anew
  signals.register_shutdown_signal(quit());
  ASSERT_TRUE(eventually([&] { return signals.listening(); }));
  const std::pair<int, const char*> table[] = {
      {SIGINT, "Ctrl+C"}, {SIGHUP, "Ctrl+Close"}, {SIGTERM, "Ctrl+Shutdown"}, {SIGQUIT, "Ctrl+Logoff"}};
  int expected = 0;
  for (auto [sig, name] : table) {
    SCOPED_TRACE(name);
    // By default each of these signals would end the test program, so none may be sent before the
    // listener has subscribed to all four.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ++expected;
    ASSERT_TRUE(eventually([&] { return quits == expected && !signals.shutting_down(); }));
    EXPECT_TRUE(log->contains(std::string("Caught Windows signal: ") + name));
  }
}

}  // namespace
}  // namespace tolvane::signal
