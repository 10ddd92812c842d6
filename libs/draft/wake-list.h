// A list of tasks waiting to be woken, one at a time, first come first woken.
//
// `notify_one` wakes the oldest waiter; when nobody waits, it stores one wake-up that the next `wait`
// consumes at once, so a release that lands between a waiter's failed check and its wait is never lost.
// A waiting task that is cancelled leaves the list without consuming a wake-up meant for another.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tolvane::draft {

class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;

  // Wakes the oldest waiter, or stores one wake-up when the list is empty. Callable from any thread.
  void notify_one();

  // Completes when woken (or at once on a stored wake-up). A cancelled wait throws
  // boost::system::system_error with operation_aborted and leaves no trace in the list.
  [[nodiscard]] boost::asio::awaitable<void> wait();

  // Waiters currently in the list (for tests and diagnostics).
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t id;
    std::move_only_function<void(boost::system::error_code)> complete;
  };
  template <class Handler>
  void start_wait(Handler handler);

  mutable std::mutex mu_;
  bool stored_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace tolvane::draft
