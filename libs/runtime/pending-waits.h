// The waits of one runtime that live outside Asio's own queues: a `OneShot`'s waiter is held by the
// one-shot, not by the io_context.
//
// Asio destroys the operations still pending when its context ends (a timer's, a socket's), and
// with them the coroutines that wait on them. A waiter held by a one-shot escapes that: when the
// waiting coroutine also owns the one-shot (a server task waiting on its own stop signal, a joiner
// holding the state of the task it joins), the two keep each other alive and are never freed. So
// each wait started on a runtime's thread is listed here, and when the runtime ends every waiter
// still listed is destroyed unrun, as Asio does with its own pending operations.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tolvane::runtime {

class PendingWaits {
 public:
  using Key = std::uint64_t;

  PendingWaits() = default;
  PendingWaits(const PendingWaits&) = delete;
  PendingWaits& operator=(const PendingWaits&) = delete;

  // Lists a wait; `drop` destroys its waiter without running it. Never 0.
  [[nodiscard]] Key add(std::function<void()> drop);
  // The wait completed or was cancelled: it is no longer listed.
  void remove(Key key);
  // Destroys every waiter still listed. Called by the runtime once its threads have stopped; a
  // waiter's frame that ends now may remove other waits, which is allowed.
  void drop_all();
  // How many waits are listed.
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mu_;
  Key next_ = 0;
  std::unordered_map<Key, std::function<void()>> drops_;
};

// The pending waits of the runtime whose thread this is (a worker or blocking thread), or null on
// any other thread.
[[nodiscard]] PendingWaits* current_pending_waits();

}  // namespace tolvane::runtime
