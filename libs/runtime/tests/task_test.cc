#include <latch>
#include <set>
#include <thread>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "libs/base/panic.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task-local.h"
#include "libs/runtime/task.h"

namespace tolvane::runtime {
namespace {

using namespace std::chrono_literals;

class TaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>(sizing_for(4));
  std::shared_ptr<Runtime> previous = install_shared(rt);
  ~TaskTest() override {
    install_shared(previous);
    rt->shutdown();
  }
};

// Collects panic reports for the scope of a test.
struct PanicCapture {
  std::mutex mu;
  std::vector<std::string> messages;
  PanicHook previous = set_panic_hook([this](const PanicInfo& info) {
    std::lock_guard lock(mu);
    messages.emplace_back(info.message);
  });
  ~PanicCapture() { set_panic_hook(previous); }
};

TEST_F(TaskTest, JoinGivesTheResultAndFlattensResults) {
  auto plain = spawn([]() -> Task<int> { co_return 42; }());
  auto failing = spawn([]() -> Task<Result<int>> { co_return fail("no config"); }());
  auto r = block_on(*rt, [&]() -> Task<std::pair<Result<int>, Result<int>>> {
    co_return std::pair{co_await plain.join(), co_await failing.join()};
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.value(), 42);
  ASSERT_FALSE(r->second.has_value());
  EXPECT_EQ(r->second.error().message(), "no config");
}

TEST_F(TaskTest, UncaughtExceptionIsAJoinErrorAndReportedAsPanic) {
  PanicCapture panics;
  auto h = spawn([]() -> Task<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    panic("App handle not initialized");
    co_return 0;
  }());
  auto r = block_on(*rt, h.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::JoinError));
  EXPECT_EQ(r.error().message(), "task panicked: App handle not initialized");
  std::lock_guard lock(panics.mu);
  EXPECT_EQ(panics.messages, std::vector<std::string>{"App handle not initialized"});
}

TEST_F(TaskTest, AbortStopsASleepingTaskAtItsAwait) {
  ScopedManualClock clock;
  std::atomic<bool> went_on{false};
  // Coroutine lambdas take what they use as parameters: the closure itself dies after spawn.
  auto h = spawn([](std::atomic<bool>& flag) -> Task<void> {
    co_await sleep(1h);
    flag = true;
  }(went_on));
  ASSERT_TRUE(clock->wait_for_timers(1));
  h.abort();
  auto r = block_on(*rt, h.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
  EXPECT_FALSE(went_on);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(TaskTest, SleepOnTheManualClockWakesOnlyWhenAdvancedFarEnough) {
  ScopedManualClock clock;
  auto start = clock->steady_now();
  auto h = spawn([]() -> Task<std::chrono::steady_clock::time_point> {
    co_await sleep(5s);
    co_return tolvane::clock().steady_now();
  }());
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(clock->advance(4999ms), 0u);
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(clock->advance(1ms), 1u);
  auto woke = block_on(*rt, h.join());
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(*woke - start, 5s);
}

// A short pause parked beside a long limit is told apart by when it falls due, not by the count.
TEST_F(TaskTest, AWaitForATimerDueSoonSeesOnlyTheNearOne) {
  ScopedManualClock clock;
  auto limit = spawn([]() -> Task<void> { co_await sleep(500ms); }());
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_FALSE(clock->wait_for_timer_due_within(50ms, 20ms));
  EXPECT_TRUE(clock->wait_for_timer_due_within(500ms, 20ms));
  auto pause = spawn([]() -> Task<void> { co_await sleep(50ms); }());
  EXPECT_TRUE(clock->wait_for_timer_due_within(50ms));
  // Time moved on: the limit is near now as well.
  EXPECT_EQ(clock->advance(50ms), 1u);
  EXPECT_TRUE(clock->wait_for_timer_due_within(450ms, 20ms));
  EXPECT_FALSE(clock->wait_for_timer_due_within(449ms, 20ms));
  EXPECT_EQ(clock->advance(450ms), 1u);
  EXPECT_TRUE(block_on(*rt, pause.join()).has_value());
  EXPECT_TRUE(block_on(*rt, limit.join()).has_value());
}

TEST_F(TaskTest, TimeoutOnTheManualClock) {
  ScopedManualClock clock;
  // The operation outlives its limit: it is cancelled and the caller gets the timeout error.
  auto slow = spawn(timeout(1s, []() -> Task<int> {
    co_await sleep(10s);
    co_return 1;
  }()));
  ASSERT_TRUE(clock->wait_for_timers(2));
  clock->advance(1s);
  auto r = block_on(*rt, slow.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
  EXPECT_EQ(clock->pending_timers(), 0u);

  // Finishing within the limit gives the value and drops the limit's timer.
  auto quick = spawn(timeout(10s, []() -> Task<Result<int>> {
    co_await sleep(1s);
    co_return 7;
  }()));
  ASSERT_TRUE(clock->wait_for_timers(2));
  clock->advance(1s);
  auto q = block_on(*rt, quick.join());
  ASSERT_TRUE(q.has_value()) << q.error().full();
  EXPECT_EQ(*q, 7);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(TaskTest, RealClockSleepFinishes) {
  auto r = block_on(*rt, []() -> Task<void> { co_await sleep(1ms); }());
  EXPECT_TRUE(r.has_value());
}

TEST_F(TaskTest, BlockingWorkRunsOnThePoolAndExceptionsBecomeJoinErrors) {
  PanicCapture panics;
  auto r = block_on(*rt, []() -> Task<std::pair<Result<std::string>, Status>> {
    auto name = co_await spawn_blocking([] { return std::string(current_thread_name()); });
    auto thrown = co_await spawn_blocking([] { throw std::runtime_error("disk gone"); });
    co_return std::pair{name, thrown};
  }());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->first.has_value());
  EXPECT_TRUE(r->first->starts_with("clash-zelto-runtime-"));
  ASSERT_FALSE(r->second.has_value());
  EXPECT_EQ(r->second.error().message(), "task panicked: disk gone");
}

TEST(BlockingPool, AtMostTwiceTheWorkersRunAndTheRestQueue) {
  Runtime rt(sizing_for(1));  // at most 2 blocking threads
  std::atomic<int> running{0}, peak{0}, done{0};
  std::latch release(1);
  for (int i = 0; i < 5; ++i) {
    rt.submit_blocking([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      release.wait();
      --running;
      ++done;
    });
  }
  while (running < 2) std::this_thread::yield();
  // A thread starts as its job is submitted: two for five jobs, so no third job runs beside them.
  EXPECT_EQ(rt.blocking_threads_started(), 2u);
  EXPECT_EQ(running.load(), 2);
  release.count_down();
  while (done < 5) std::this_thread::yield();
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(rt.blocking_threads_started(), 2u);
}

const TaskLocal<std::string> kMarker;

TEST_F(TaskTest, TaskLocalFollowsItsTaskAcrossAwaitsAndThreads) {
  auto r = block_on(*rt, []() -> Task<std::pair<int, std::size_t>> {
    EXPECT_EQ(kMarker.get(), std::nullopt);
    auto seen = co_await kMarker.scope("enable", []() -> Task<std::pair<int, std::size_t>> {
      int matches = 0;
      std::set<std::thread::id> threads;
      // Which worker resumes the task is the scheduler's choice; on a loaded machine one worker
      // can win many times in a row, so the loop goes on until a second one has been seen.
      for (int i = 0; i < 20000 && (threads.size() < 2 || i < 50); ++i) {
        if (i % 2 == 0) {
          discard(co_await spawn_blocking([] {}), "an empty step has nothing to fail");
        } else {
          co_await sleep(0ms);
        }
        threads.insert(std::this_thread::get_id());
        if (kMarker.get() == "enable") ++matches;
        else co_return std::pair{-1, threads.size()};
      }
      co_return std::pair{matches, threads.size()};
    }());
    EXPECT_EQ(kMarker.get(), std::nullopt);  // restored after the scope
    co_return seen;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(r->first, 50);
  EXPECT_GE(r->second, 2u) << "the task never moved to another worker";
}

TEST_F(TaskTest, TaskLocalIsNotSeenByOtherTasksNorBySpawnedOnes) {
  std::atomic<bool> stop{false};
  std::atomic<int> leaked{0};
  // A neighbour task keeps looking while the scoped task runs on the same workers.
  auto neighbour = spawn([](std::atomic<bool>& stop, std::atomic<int>& leaked) -> Task<void> {
    while (!stop) {
      if (kMarker.get()) ++leaked;
      co_await sleep(0ms);
    }
  }(stop, leaked));
  auto r = block_on(*rt, [&]() -> Task<std::optional<std::string>> {
    co_return co_await kMarker.scope("disable", [&]() -> Task<std::optional<std::string>> {
      for (int i = 0; i < 100; ++i) co_await sleep(0ms);
      auto child = spawn([]() -> Task<std::optional<std::string>> { co_return kMarker.get(); }());
      auto inner = co_await kMarker.scope("nested", []() -> Task<std::optional<std::string>> {
        co_return kMarker.get();
      }());
      EXPECT_EQ(inner, "nested");
      EXPECT_EQ(kMarker.get(), "disable");
      co_return (co_await child.join()).value();
    }());
  }());
  stop = true;
  (void)block_on(*rt, neighbour.join());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nullopt) << "a spawned task inherited the value";
  EXPECT_EQ(leaked.load(), 0);
}

// Two scopes of one task that overlap (branches awaited together) and end in the order they were
// opened: each end removes only its own value, so nothing stale is left once both have ended.
TEST_F(TaskTest, ReviewTaskLocalOverlappingScopesEndInAnyOrder) {
  ScopedManualClock clock;
  struct Seen {
    std::optional<std::string> in_second_after_first, after_both;
  } seen;
  auto h = spawn([](Seen& seen) -> Task<void> {
    namespace ex = asio::experimental;
    auto executor = co_await asio::this_coro::executor;
    auto first = kMarker.scope("first", []() -> Task<void> { co_await sleep(1s); }());
    auto second = kMarker.scope("second", [](Seen& seen) -> Task<void> {
      co_await sleep(2s);
      seen.in_second_after_first = kMarker.get();
    }(seen));
    auto branches = ex::make_parallel_group(asio::co_spawn(executor, std::move(first), asio::deferred),
                                            asio::co_spawn(executor, std::move(second), asio::deferred));
    co_await std::move(branches).async_wait(ex::wait_for_all(), asio::use_awaitable);
    seen.after_both = kMarker.get();
  }(seen));
  ASSERT_TRUE(clock->wait_for_timers(2));
  clock->advance(1s);  // the first scope ends while the second is still open
  clock->advance(1s);
  ASSERT_TRUE(block_on(*rt, h.join()).has_value());
  EXPECT_EQ(seen.in_second_after_first, "second");
  EXPECT_EQ(seen.after_both, std::nullopt) << "a closed scope's value stayed behind";
}

// Ends with the frame that holds it.
struct FrameEnd {
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  FrameEnd() = default;
  FrameEnd(FrameEnd&& other) noexcept : ended(std::move(other.ended)) {}
  ~FrameEnd() {
    if (ended) *ended = true;
  }
};

// A task that owns what it waits on keeps it alive, and the one-shot keeps the waiting task alive:
// nothing else frees the two once the runtime has ended. Both the plain wait on a signal the task
// holds and the join of a task that never ends (the joiner holds the joined task's state) must end
// with the runtime, their frames destroyed.
TEST(ReviewSanitize, TasksWaitingOnWhatTheyOwnEndWithTheirRuntime) {
  auto rt = std::make_shared<Runtime>(sizing_for(2));
  FrameEnd waiting, joining, joined;
  auto waits_on_own_signal = []([[maybe_unused]] FrameEnd end) -> Task<void> {
    auto signal = std::make_shared<OneShot<bool>>();
    co_await signal->wait();
  };
  auto never_ends = []([[maybe_unused]] FrameEnd end) -> Task<void> {
    auto signal = std::make_shared<OneShot<bool>>();
    co_await signal->wait();
  };
  auto joins = []([[maybe_unused]] FrameEnd end, JoinHandle<void> h) -> Task<void> { (void)co_await h.join(); };
  auto ended_waiting = waiting.ended, ended_joining = joining.ended, ended_joined = joined.ended;
  (void)spawn(*rt, waits_on_own_signal(std::move(waiting)));
  (void)spawn(*rt, joins(std::move(joining), spawn(*rt, never_ends(std::move(joined)))));
  // Every task has parked on its wait before the runtime ends.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rt->pending_waits().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(rt->pending_waits().size(), 3u);
  EXPECT_FALSE(*ended_waiting);
  rt->shutdown();
  rt.reset();
  EXPECT_TRUE(*ended_waiting);
  EXPECT_TRUE(*ended_joining);
  EXPECT_TRUE(*ended_joined);
}

// A task asleep on the manual clock when its runtime ends is destroyed with the runtime, though its
// frame holds the clock and the clock holds the frame's handler; one woken before leaves the list.
TEST(ReviewSanitize, TasksAsleepOnTheManualClockEndWithTheirRuntime) {
  ScopedManualClock clock;
  auto rt = std::make_shared<Runtime>(sizing_for(2));
  FrameEnd asleep, woken;
  auto ended_asleep = asleep.ended, ended_woken = woken.ended;
  auto sleeps = []([[maybe_unused]] FrameEnd end, std::chrono::seconds how_long) -> Task<void> { co_await sleep(how_long); };
  (void)spawn(*rt, sleeps(std::move(asleep), 1h));
  auto wakes = spawn(*rt, sleeps(std::move(woken), 1s));
  ASSERT_TRUE(clock->wait_for_timers(2));
  EXPECT_EQ(rt->pending_waits().size(), 2u);
  clock->advance(1s);
  (void)block_on(*rt, wakes.join());
  EXPECT_TRUE(*ended_woken);
  EXPECT_EQ(rt->pending_waits().size(), 1u);
  EXPECT_FALSE(*ended_asleep);
  rt->shutdown();
  rt.reset();
  EXPECT_TRUE(*ended_asleep);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

// Counts its end in a counter its task does not own, as a guard held across an await does.
struct EndCount {
  std::atomic<int>* ended;
  explicit EndCount(std::atomic<int>& n) : ended(&n) {}
  EndCount(EndCount&& other) noexcept : ended(std::exchange(other.ended, nullptr)) {}
  ~EndCount() {
    if (ended) ++*ended;
  }
};

Task<void> sleeps_counted([[maybe_unused]] EndCount guard, std::latch& parked) {
  parked.count_down();
  co_await sleep(std::chrono::hours(1));
}

// The program ends its runtime before its parts: every task still waiting then (on an Asio timer,
// on a one-shot it does not own, deep in a chain of awaits) has its frame destroyed by the shutdown
// itself, while what its guards refer to still lives; none is
// left for the runtime's destructor.
TEST_F(TaskTest, AuditExitShutdownEndsTheWaitingTasksBeforeItReturns) {
  std::atomic<int> ended{0};
  auto shot = std::make_shared<OneShot<int>>();
  std::latch parked(3);
  auto on_timer = []([[maybe_unused]] EndCount guard, std::latch& parked) -> Task<void> {
    parked.count_down();
    co_await sleep(1h);
  };
  auto on_shot = []([[maybe_unused]] EndCount guard, std::latch& parked, std::shared_ptr<OneShot<int>> s) -> Task<void> {
    parked.count_down();
    co_await s->wait();
  };
  auto outer = []([[maybe_unused]] EndCount guard, std::atomic<int>& n, std::latch& parked) -> Task<void> {
    co_await sleeps_counted(EndCount(n), parked);
  };
  (void)spawn(*rt, on_timer(EndCount(ended), parked));
  (void)spawn(*rt, on_shot(EndCount(ended), parked, shot));
  (void)spawn(*rt, outer(EndCount(ended), ended, parked));
  parked.wait();
  rt->shutdown();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(rt->pending_waits().size(), 0u);
  shot->set(1);  // nobody waits any more
}

// A frame that ends with the runtime and starts a task on its way out starts it on the ending
// runtime, where it ends unrun with the rest, though the shared runtime is another one by then (as
// in a fixture that puts the previous one back first).
TEST_F(TaskTest, AuditExitATaskStartedAsTheRuntimeEndsEndsWithIt) {
  struct StartsOnItsEnd {
    std::atomic<bool>* ran;
    std::atomic<int>* ended;
    StartsOnItsEnd(std::atomic<bool>& r, std::atomic<int>& e) : ran(&r), ended(&e) {}
    StartsOnItsEnd(StartsOnItsEnd&& other) noexcept
        : ran(std::exchange(other.ran, nullptr)), ended(std::exchange(other.ended, nullptr)) {}
    ~StartsOnItsEnd() {
      if (!ran) return;
      (void)spawn([](std::atomic<bool>& r, EndCount) -> Task<void> {
        r = true;
        co_return;
      }(*ran, EndCount(*ended)));
    }
  };
  std::atomic<bool> ran{false};
  std::atomic<int> ended{0};
  std::latch parked(1);
  (void)spawn(*rt, []([[maybe_unused]] StartsOnItsEnd guard, std::latch& parked) -> Task<void> {
    parked.count_down();
    co_await sleep(1h);
  }(StartsOnItsEnd(ran, ended), parked));
  parked.wait();
  auto other = std::make_shared<Runtime>(sizing_for(1));
  install_shared(other);
  rt->shutdown();
  EXPECT_EQ(ended.load(), 1) << "the task started on the way out was destroyed unrun";
  // One worker runs its queue in order: anything started on it before this has run by now.
  EXPECT_TRUE(block_on(*other, []() -> Task<void> { co_return; }()));
  EXPECT_FALSE(ran.load());
}

// A wait that completes or is cancelled leaves the list; one that starts on no runtime thread is
// never on it.
TEST_F(TaskTest, ReviewSanitizeFinishedWaitsLeaveTheList) {
  auto signal = std::make_shared<OneShot<int>>();
  auto h = spawn(*rt, [](std::shared_ptr<OneShot<int>> s) -> Task<int> {
    co_await s->wait();
    co_return *s->take();
  }(signal));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rt->pending_waits().size() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(rt->pending_waits().size(), 1u);
  signal->set(7);
  EXPECT_EQ(*block_on(*rt, h.join()), 7);
  EXPECT_EQ(rt->pending_waits().size(), 0u);

  auto sleeper = spawn(*rt, []() -> Task<void> { co_await sleep(1h); }());
  sleeper.abort();
  (void)block_on(*rt, sleeper.join());
  EXPECT_EQ(rt->pending_waits().size(), 0u);
}

TEST(TaskLocalOutsideTasks, ReadsNothingAndScopingPanics) {
  EXPECT_EQ(kMarker.get(), std::nullopt);
  // A coroutine started on a bare io_context has no task context to hold the value.
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, kMarker.scope("x", []() -> Task<void> { co_return; }()),
                 [&](std::exception_ptr e) { error = e; });
  io.run();
  EXPECT_EQ(panic_message(error), "task-local value set outside a runtime task");
}

}  // namespace
}  // namespace tolvane::runtime
