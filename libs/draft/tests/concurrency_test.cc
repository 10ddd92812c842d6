// The optimistic edit and the edit flag under concurrency: racing commits, queued edits, cancellation,
// and many edits and reservations from several threads at once.
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/draft/draft.h"
#include "libs/draft/tests/test-records.h"

namespace tolvane::draft::testing {
namespace {

using namespace std::chrono_literals;

// A step that records its start, waits at a door, then adds one to the value.
auto counting_step(Door& door, std::vector<std::string>& log, std::string who) {
  // The door and the log are held by reference and must outlive the edit. The value is the step's
  // own copy, so the "saw" entry tells which committed value the edit started from.
  return [&door, &log, who](Settings s) -> asio::awaitable<Result<Settings>> {
    log.push_back(who + " saw " + std::to_string(s.value));
    co_await door.pass();
    s.value += 1;
    log.push_back(who + " done");
    co_return s;
  };
}

// One draft on one context, and edits of it whose counting steps all write to one log.
class OptimisticEdit : public ::testing::Test {
 protected:
  // This only queues the task; nothing runs until the test polls or runs the context, so several
  // edits can be lined up in a known order first.
  std::future<Status> start(Door& door, std::string who) {
    return asio::co_spawn(ctx, d->edit_committed_async(counting_step(door, log, std::move(who))), asio::use_future);
  }
  // An edit that `cancel` can cancel; `ended` receives how its task ended.
  void start_cancellable(Door& door, std::string who, asio::cancellation_signal& cancel, std::exception_ptr& ended) {
    // A normal end leaves `ended` null, so a non-null pointer means that the task left by an
    // exception. The status itself is ignored.
    asio::co_spawn(ctx, d->edit_committed_async(counting_step(door, log, std::move(who))),
                   asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr e, Status) { ended = e; }));
  }

  // The context runs only on the test's own thread, inside poll() and run(), so the log and the
  // plain expectations between those calls need no lock.
  asio::io_context ctx;
  std::shared_ptr<Draft<Settings>> d = Draft<Settings>::create(Settings{});
  std::vector<std::string> log;
};

TEST_F(OptimisticEdit, CommitDuringTheStepFailsTheEditAndKeepsTheOtherWriter) {
  Door door(ctx);
  auto edit = start(door, "edit");
  // poll() runs what is ready and returns: the edit now holds the flag, has copied the value 0 and
  // stands at the door.
  ctx.poll();
  ASSERT_TRUE(d->edit_held());

  // Another writer commits while the step waits.
  d->edit_draft([](Settings& s) { s.value = 100; });
  // This swaps the committed pointer while the edit still keeps the old one as its base. The step
  // goes on to make 1 out of 0, but the identity check fails and that 1 is dropped.
  d->apply();
  door.open();
  ctx.run();

  auto result = edit.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "Optimistic lock failed: Committed data has changed during async operation");
  EXPECT_EQ(d->committed()->value, 100);
  EXPECT_FALSE(d->edit_held());
}

TEST_F(OptimisticEdit, DraftWithoutCommitDoesNotFailTheEditAndStays) {
  Door door(ctx);
  auto edit = start(door, "edit");
  ctx.poll();
  // Fills the draft slot alone. The committed pointer stays the one the edit copied, so the edit
  // publishes 0 + 1 = 1, while latest() goes on preferring the draft with its 50.
  d->edit_draft([](Settings& s) { s.value = 50; });
  door.open();
  ctx.run();

  ASSERT_TRUE(edit.get().has_value());
  EXPECT_EQ(d->committed()->value, 1);
  EXPECT_TRUE(d->has_draft());
  EXPECT_EQ(d->latest()->value, 50);
}

TEST_F(OptimisticEdit, StepErrorIsAnsweredAndNothingIsPublished) {
  d = Draft<Settings>::create(Settings{3, {}});
  // Holding this snapshot keeps the old value alive, so its address cannot be reused and equal
  // pointers at the end prove that no swap took place.
  auto before = d->committed();
  auto edit = asio::co_spawn(
      ctx,
      d->edit_committed_async([](Settings s) -> asio::awaitable<Result<Settings>> {
        s.value = 4;
        co_return std::unexpected(Error("failed to write to file \"x.yaml\"").context("outer"));
      }),
      asio::use_future);
  ctx.run();
  auto result = edit.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().full(), "outer: failed to write to file \"x.yaml\"");
  EXPECT_EQ(d->committed().get(), before.get());
  EXPECT_FALSE(d->edit_held());
}

TEST_F(OptimisticEdit, StepMayAnswerAResultBesideTheValue) {
  auto edit = asio::co_spawn(
      ctx,
      Draft<Settings>::optimistic_edit(
          d,
          [](Settings s) -> asio::awaitable<Result<std::pair<Settings, std::string>>> {
            s.value = 9;
            // The first part is published as the new value and the second goes to the caller, so
            // this edit answers Result<std::string> instead of Status.
            co_return std::pair{std::move(s), std::string("changed")};
          }),
      asio::use_future);
  ctx.run();
  auto result = edit.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "changed");
  EXPECT_EQ(d->committed()->value, 9);
}

TEST_F(OptimisticEdit, SecondEditWaitsForTheFirstAndStartsFromItsResult) {
  Door first_door(ctx), second_door(ctx);
  auto first = start(first_door, "first");
  auto second = start(second_door, "second");
  // With its own door open from the start, the edit flag is the only thing that can hold the
  // second edit back.
  second_door.open();
  ctx.poll();
  // The second is parked on the wake list, not spinning.
  EXPECT_EQ(d->gate()->wake_list().waiting(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"first saw 0"}));

  // The first edit publishes 1 before its guard clears the flag. The woken second therefore copies
  // 1, not 0, and ends at 2 instead of failing the identity check.
  first_door.open();
  ctx.run();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"first saw 0", "first done", "second saw 1", "second done"}));
  EXPECT_EQ(d->committed()->value, 2);
  EXPECT_FALSE(d->edit_held());
}

TEST_F(OptimisticEdit, CancelledHolderFreesTheEditFlag) {
  Door never(ctx);
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  start_cancellable(never, "held", cancel, ended);
  ctx.poll();
  ASSERT_TRUE(d->edit_held());

  // Terminal is the kind of cancellation a co_spawn task reacts to by default. It leaves the edit
  // as an exception, and unwinding destroys the guard, which clears the flag.
  cancel.emit(asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_TRUE(ended);  // the task ended with the cancellation
  EXPECT_FALSE(d->edit_held());
  EXPECT_EQ(d->committed()->value, 0);

  Door open(ctx);
  open.open();
  // The flag is free again, so this edit takes it at its first try and never needs the wake list.
  auto next = start(open, "next");
  ctx.restart();  // the context stopped when it ran out of work
  ctx.run();
  EXPECT_TRUE(next.get().has_value());
  EXPECT_EQ(d->committed()->value, 1);
}

TEST_F(OptimisticEdit, CancelledWaiterLeavesTheQueueAndTheNextWaiterGetsTheFlag) {
  Door holder_door(ctx), open(ctx);
  open.open();
  auto holder = start(holder_door, "holder");
  asio::cancellation_signal cancel;
  std::exception_ptr cancelled_end;
  start_cancellable(open, "cancelled", cancel, cancelled_end);
  auto last = start(open, "last");
  ctx.poll();
  ASSERT_EQ(d->gate()->wake_list().waiting(), 2u);

  cancel.emit(asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_TRUE(cancelled_end);
  // A cancelled waiter has to leave the list: giving the flag back wakes a single waiter, and a
  // wake-up spent on a dead entry would leave "last" parked.
  EXPECT_EQ(d->gate()->wake_list().waiting(), 1u);
  EXPECT_TRUE(d->edit_held());  // still the holder's

  holder_door.open();
  ctx.run();
  EXPECT_TRUE(holder.get().has_value());
  EXPECT_TRUE(last.get().has_value());
  // "cancelled" does not appear, because a step starts only once its edit holds the flag.
  EXPECT_EQ(log, (std::vector<std::string>{"holder saw 0", "holder done", "last saw 1", "last done"}));
  EXPECT_FALSE(d->edit_held());
}

TEST(WakeList, StoresOneWakeUpWhenNobodyWaits) {
  asio::io_context ctx;
  WakeList list;
  list.notify_one();
  list.notify_one();  // only one is kept
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await list.wait();
    ++woken;
  };
  asio::co_spawn(ctx, waiter(), asio::detached);
  // Whichever waiter comes first uses up the stored wake-up and passes; the other finds nothing
  // stored and parks. That gives one woken and one waiting until the next notify_one().
  asio::co_spawn(ctx, waiter(), asio::detached);
  ctx.poll();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(list.waiting(), 1u);
  list.notify_one();
  ctx.run();
  EXPECT_EQ(woken, 2);
}

TEST(OptimisticEditThreads, EditsFromManyThreadsRunOneAtATimeAndAllLand) {
  asio::thread_pool pool(4);
  auto d = Draft<Settings>::create(Settings{});
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  constexpr int kEdits = 400;
  std::vector<std::future<Status>> futures;
  for (int i = 0; i < kEdits; ++i) {
    futures.push_back(asio::co_spawn(
        pool,
        d->edit_committed_async([&](Settings s) -> asio::awaitable<Result<Settings>> {
          // Entering while another step is inside finds a count other than 0. The counters are
          // atomic because a broken flag would let steps touch them from several threads at once.
          if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
          // Give the thread back while holding the flag, so other threads contend for it.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          s.value += 1;
          inside.fetch_sub(1);
          co_return s;
        }),
        asio::use_future));
  }
  for (auto& f : futures) {
    // The limit turns a lost wake-up into a failed assertion instead of an endless wait.
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "an edit never got the flag";
    EXPECT_TRUE(f.get().has_value());
  }
  pool.join();
  EXPECT_EQ(overlap.load(), 0);
  // Each edit copies, adds one and publishes under the flag, and nobody else commits here, so no
  // identity check can fail and all 400 additions count.
  EXPECT_EQ(d->committed()->value, kEdits);
  EXPECT_FALSE(d->edit_held());
}

TEST(OptimisticEditThreads, CommitsFromAnotherThreadAreNeverOverwritten) {
  // Every optimistic edit either lands on top of the latest commit or fails with the lock message;
  // no commit of the other writer is ever lost under an edit.
  asio::thread_pool pool(4);
  auto d = Draft<Settings>::create(Settings{});
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    while (!stop.load()) {
      // The writer never takes the edit flag; it meets the edits only at the layer's short lock,
      // so a commit can fall between an edit's copy and its publishing.
      d->edit_draft([](Settings& s) { s.log.push_back("w"); });
      d->apply();
      commits.fetch_add(1);
    }
  });
  constexpr int kEdits = 200;
  std::vector<std::future<Status>> futures;
  for (int i = 0; i < kEdits; ++i) {
    futures.push_back(asio::co_spawn(
        pool,
        d->edit_committed_async([](Settings s) -> asio::awaitable<Result<Settings>> {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          s.value += 1;
          co_return s;
        }),
        asio::use_future));
  }
  // How the edits split between the two depends on timing, so only their sum is checked.
  int landed = 0, lost = 0;
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    if (r) {
      ++landed;
    } else {
      EXPECT_EQ(r.error().message(), kOptimisticLockFailed);
      ++lost;
    }
  }
  // The writer runs until the last edit has ended, so every edit has competition. It must be
  // joined before its commit count is compared with the log.
  stop = true;
  writer.join();
  pool.join();
  EXPECT_EQ(landed + lost, kEdits);
  // The writer applies a draft made from the committed value of the moment, so an edit that lands
  // between the writer's edit and apply is overwritten by design; but every writer commit is there.
  EXPECT_EQ(static_cast<int>(d->committed()->log.size()), commits.load());
  EXPECT_FALSE(d->edit_held());
}

TEST(ReservationThreads, OverlappingChangesNeverHoldALayerTwice) {
  auto base = Draft<Base>::create(Base{});
  auto settings = Draft<Settings>::create(Settings{});
  auto runtime = Draft<Runtime>::create(Runtime{});
  // Reservations borrow these handles by pointer, so they stay in this frame until the threads are
  // joined.
  auto b = base->layer();
  auto s = settings->layer();
  auto r = runtime->layer();
  std::array<std::atomic<int>, 3> holders{};
  std::atomic<int> doubles{0};
  std::atomic<int> busy{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      // The numbers index `all` below. Plans overlap on purpose: {1, 2} may take settings, find
      // runtime held by {0, 2}, and must then give settings back.
      const std::vector<std::vector<int>> plans = {{2}, {1}, {0, 2}, {1, 2}, {0, 1, 2}};
      std::array<DraftLayer*, 3> all{&b, &s, &r};
      for (int i = 0; i < 3000; ++i) {
        const auto& plan = plans[rng() % plans.size()];
        std::vector<DraftLayer*> list;
        for (int k : plan) list.push_back(all[k]);
        auto res = reserve_layers(list);
        if (!res) {
          busy.fetch_add(1);
          continue;
        }
        for (int k : plan)
          if (holders[k].fetch_add(1) != 0) doubles.fetch_add(1);
        // The counts go down before the reservation ends. Once a layer is released another thread
        // may take it at once, and a count still at 1 would look like a double hold.
        for (int k : plan) holders[k].fetch_sub(1);
        // Odd rounds commit; in even rounds the reservation is dropped at the end of the iteration
        // and rolls back. Both ways of ending have to release the layers.
        if (i % 2) commit_reservation(std::move(*res));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(doubles.load(), 0);
  // A flag still set here would mean that a commit, a drop or a refused reservation left a layer
  // behind.
  EXPECT_FALSE(base->reservation_held());
  EXPECT_FALSE(settings->reservation_held());
  EXPECT_FALSE(runtime->reservation_held());
}

}  // namespace
}  // namespace tolvane::draft::testing
