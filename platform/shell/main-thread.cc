/*
 * Makes the two errors a waiter on the main thread can receive, and the gate that blocks one
 * thread until another opens it or a limit passes. On an ordinary clock the limit is a
 * condition-variable timeout; on a manual clock it is a timer that raises a second flag. Both
 * waits read their flags under the state's mutex.
 */
#include "platform/shell/main-thread.h"

#include <condition_variable>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/runtime/manual-clock.h"

namespace tolvane::platform::shell {

Error loop_ended_error() { return Error(ErrorKind::LoopEnded, "the event loop has ended"); }

Error main_thread_timeout_error(std::chrono::nanoseconds limit) {
  // The cast drops the fraction: 1,500,000 ns reads as 1 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return Error(ErrorKind::Timeout, fmt::format("the main thread did not answer within {} ms", ms));
}

namespace detail {

struct ClockGate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;
  bool expired = false;
  boost::asio::cancellation_signal cancel_timer;
};

ClockGate::ClockGate() : state_(std::make_shared<State>()) {}

void ClockGate::open() {
  {
    std::lock_guard lock(state_->mu);
    // Set under the lock, so a waiter between its check and its sleep cannot miss the wake-up.
    state_->opened = true;
  }
  state_->cv.notify_all();
}

bool ClockGate::wait(std::chrono::nanoseconds limit) {
  auto clock = clock_ptr();
  auto* manual = clock->is_manual() ? dynamic_cast<runtime::ManualClock*>(clock.get()) : nullptr;
  if (!manual) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return state_->opened; });
  }
  // On a test's clock the deadline is a timer parked there; advancing the clock fires it on asio's
  // own threads, so this works while every runtime worker is busy.
  auto deadline = clock->steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  // The handler holds its own reference to the state, which therefore outlives the gate if the
  // timer completes late.
  manual->async_wait_until(deadline, boost::asio::bind_cancellation_slot(
                                         state_->cancel_timer.slot(), [state = state_](boost::system::error_code ec) {
                                           if (ec) return;
                                           {
                                             std::lock_guard lock(state->mu);
                                             state->expired = true;
                                           }
                                           state->cv.notify_all();
                                         }));
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->opened || state_->expired; });
  // The result is read from `opened` alone, so an opening that coincides with the deadline still
  // counts.
  bool opened = state_->opened;
  lock.unlock();
  state_->cancel_timer.emit(boost::asio::cancellation_type::terminal);
  return opened;
}

}  // namespace detail
}  // namespace tolvane::platform::shell
