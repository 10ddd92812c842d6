// A clock for tests that only moves when the test advances it.
//
// The runtime's sleeps park their timers here while it is the process clock; `advance` moves both
// readings forward and wakes every timer that has come due, earliest first. Because a sleeping
// task reaches its timer asynchronously, tests first wait (in real time, bounded) until the timers
// they expect are parked, then advance. A timer parked from a runtime's thread is listed with that
// runtime's pending waits, so a task still asleep when the runtime ends is destroyed with it (the
// sleeping frame holds the clock, and the clock holds the frame's handler).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "libs/base/clock.h"
#include "libs/runtime/pending-waits.h"

namespace tolvane::runtime {

namespace asio = boost::asio;

class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  // Starts at a fixed point so that runs are repeatable: 2026-01-01T00:00:00Z on the system reading.
  ManualClock();

  std::chrono::steady_clock::time_point steady_now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  bool is_manual() const override { return true; }

  // Moves time forward and wakes the timers that are due; returns how many woke.
  std::size_t advance(std::chrono::nanoseconds by);
  // Sets the system reading alone (a wall-clock jump); timers follow the steady reading.
  void set_system_now(std::chrono::system_clock::time_point t);

  [[nodiscard]] std::size_t pending_timers() const;
  // Blocks the calling (test) thread until at least `count` timers are parked; false after `limit`.
  [[nodiscard]] bool wait_for_timers(std::size_t count,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks until a parked timer falls due within `within` of the current reading; false after
  // `limit`. Tells a short pause from a longer limit parked beside it, whatever else is parked.
  [[nodiscard]] bool wait_for_timer_due_within(std::chrono::nanoseconds within,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Completes at `deadline` on this clock, or with operation_aborted when cancelled.
  template <class Token>
  auto async_wait_until(std::chrono::steady_clock::time_point deadline, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), deadline](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::uint64_t id = self->park(deadline, [ex, h](boost::system::error_code ec) {
            asio::post(ex, [h, ec]() mutable { std::move(*h)(ec); });
          });
          if (id != 0 && slot.is_connected()) {
            slot.assign([weak = self->weak_from_this(), id](asio::cancellation_type) {
              if (auto s = weak.lock()) s->cancel(id);
            });
          }
        },
        token);
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t id = 0;
    std::function<void(boost::system::error_code)> fire;
    PendingWaits* waits = nullptr;
    PendingWaits::Key key = 0;
    void unlist() const {
      if (waits) waits->remove(key);
    }
  };
  // Parks a timer and returns its id; a deadline already reached fires at once and gives 0.
  std::uint64_t park(std::chrono::steady_clock::time_point deadline,
                     std::function<void(boost::system::error_code)> fire);
  void cancel(std::uint64_t id);
  // The runtime that parked the timer has ended: the timer goes without firing.
  void drop(std::uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable parked_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point system_;
  std::vector<Timer> timers_;
  std::uint64_t next_id_ = 1;
};

// Installs a manual clock as the process clock for a scope (a test) and restores the previous one.
class ScopedManualClock {
 public:
  ScopedManualClock() : clock_(std::make_shared<ManualClock>()), previous_(set_clock(clock_)) {}
  ~ScopedManualClock() { set_clock(previous_); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock& operator*() { return *clock_; }
  ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previous_;
};

}  // namespace tolvane::runtime
