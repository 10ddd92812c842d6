// The non-template parts of tasks, sleeps, task-local values and the manual clock.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/runtime/cancellation-token.h"
#include "libs/runtime/manual-clock.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task-local.h"
#include "libs/runtime/task.h"

namespace tolvane::runtime {

namespace detail {
// Returns a reference to the calling thread's own pointer, so a caller installs a context by
// assigning through it; it is null until then.
TaskContext*& installed_context() {
  thread_local TaskContext* ctx = nullptr;
  return ctx;
}
}  // namespace detail

Error join_error(const std::string& panic_message) {
  return Error(ErrorKind::JoinError, "task panicked: " + panic_message);
}

Error cancelled_error() { return Error(ErrorKind::Cancelled, "task was cancelled"); }

// Rethrows the exception to inspect its type. Only a Boost system_error carrying operation_aborted
// counts; a null pointer or an exception of another type gives false.
bool is_cancellation(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

Error timeout_error() { return Error(ErrorKind::Timeout, "deadline has elapsed"); }

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  auto clock = clock_ptr();
  if (clock->is_manual()) {
    if (auto* manual = dynamic_cast<ManualClock*>(clock.get())) {
      // The strong reference stays in this frame across the await, so the clock outlives the sleep
      // even if another process clock is installed meanwhile. A clock that reports manual but is
      // not a ManualClock falls through to the real timer below.
      auto keep = std::static_pointer_cast<ManualClock>(manual->shared_from_this());
      co_await keep->async_wait_until(deadline, asio::use_awaitable);
      co_return;
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero: -5ms gives a deadline equal to the current reading, which
  // a manual clock completes at once without parking.
  auto deadline = clock().steady_now() + std::max(duration, std::chrono::nanoseconds(0));
  co_await sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
}

namespace detail {
namespace {
// Whichever of the two ends first ends the race; the other is cancelled and awaited to its end.
// True when `op` won. An exception of the winner passes through.
Task<bool> first_of(Task<void> op, Task<void> other) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto [order, e0, e1] = co_await ex::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                          asio::co_spawn(executor, std::move(other), asio::deferred))
                             .async_wait(ex::wait_for_one(), asio::use_awaitable);
  // `order` lists the indexes by finishing time, so {1, 0} means `other` ended first. Only the
  // winner's exception is looked at; the loser's, often just its cancellation, is discarded. An
  // `op` that still finishes normally after being cancelled therefore counts as lost.
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return true;
  }
  if (e1) std::rethrow_exception(e1);
  co_return false;
}
}  // namespace

Task<bool> ends_within(std::chrono::nanoseconds limit, Task<void> op) { return first_of(std::move(op), sleep(limit)); }

Task<bool> ends_before(CancellationToken token, Task<void> op) {
  return first_of(std::move(op), token.cancelled());
}
}  // namespace detail

// 2026-01-01T00:00:00Z
constexpr std::chrono::seconds kManualEpoch{1767225600};

ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))),
      system_(std::chrono::system_clock::time_point(kManualEpoch)) {}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_;
}

// With the reading at 1h and timers at 1h+5s, 1h+3s and 1h+10s, advancing by 5s fires the 3s
// timer, then the 5s one, and returns 2. A task that sleeps 1s in a loop wakes once, because its
// next sleep is measured from the new reading.
std::size_t ManualClock::advance(std::chrono::nanoseconds by) {
  std::vector<Timer> due;
  {
    std::lock_guard lock(mu_);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    auto split = std::stable_partition(timers_.begin(), timers_.end(),
                                       [&](const Timer& t) { return t.deadline > steady_; });
    std::move(split, timers_.end(), std::back_inserter(due));
    timers_.erase(split, timers_.end());
  }
  // Timers with equal deadlines fire in the order they were parked, since ids only grow.
  std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.id < b.id;
  });
  // These timers are already out of `timers_`, so a concurrent `cancel` or `drop` cannot find
  // them. `fire` only posts the handler: the count returned is of timers fired, and their tasks
  // may not have run yet when this returns.
  for (auto& t : due) {
    t.unlist();
    t.fire({});
  }
  return due.size();
}

void ManualClock::set_system_now(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  system_ = t;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool ManualClock::wait_for_timers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before blocking, so timers parked earlier count too.
  return parked_.wait_for(lock, limit, [&] { return timers_.size() >= count; });
}

bool ManualClock::wait_for_timer_due_within(std::chrono::nanoseconds within, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return parked_.wait_for(lock, limit, [&] {
    return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.deadline <= steady_ + within; });
  });
}

std::uint64_t ManualClock::park(std::chrono::steady_clock::time_point deadline,
                                std::function<void(boost::system::error_code)> fire) {
  {
    std::lock_guard lock(mu_);
    // Comparing and parking under one lock keeps `advance` from moving the reading in between and
    // leaving a timer parked that is already due. The test is strict: a deadline equal to the
    // reading fires at once.
    if (deadline > steady_) {
      std::uint64_t id = next_id_++;
      Timer timer{deadline, id, std::move(fire)};
      // The list's lock is taken here while `mu_` is held. `drop_all` calls the drops with its own
      // lock released, so the two locks are not taken in the opposite order.
      if (auto* waits = current_pending_waits()) {
        timer.waits = waits;
        timer.key = waits->add([weak = weak_from_this(), id] {
          if (auto self = weak.lock()) self->drop(id);
        });
      }
      timers_.push_back(std::move(timer));
      parked_.notify_all();
      return id;
    }
  }
  // Fired after the lock is released. Ids start at 1, so 0 tells `async_wait_until` that nothing
  // was parked and no cancellation needs hooking up.
  fire({});
  return 0;
}

namespace {
// Takes timer `id` out of `timers` (under the caller's lock); false when it is no longer parked.
template <class Timers, class Timer>
bool take_timer(Timers& timers, std::uint64_t id, Timer& out) {
  auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.id == id; });
  if (it == timers.end()) return false;
  out = std::move(*it);
  timers.erase(it);
  return true;
}
}  // namespace

// Whoever takes the timer out under the lock is the one to complete it, so when `advance` got
// there first the id is not found and the handler is not completed twice.
void ManualClock::cancel(std::uint64_t id) {
  Timer timer;
  {
    std::lock_guard lock(mu_);
    if (!take_timer(timers_, id, timer)) return;
  }
  timer.unlist();
  timer.fire(asio::error::operation_aborted);
}

void ManualClock::drop(std::uint64_t id) {
  // Outlives the lock below, so the destructors of the ending frame may call this clock without
  // blocking on `mu_`.
  Timer timer;
  {
    std::lock_guard lock(mu_);
    if (!take_timer(timers_, id, timer)) return;
  }
  // Its listing is the one being dropped; the handler (and the frame it owns) ends here, unrun.
}

}  // namespace tolvane::runtime
