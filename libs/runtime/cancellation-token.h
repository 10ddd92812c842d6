// A cancellation token: one shared cancel flag. Every copy shares the one state; cancelling any copy
// marks them all and wakes every task that waits on one; dropping a copy cancels nothing.
//
// `until_cancelled` races an operation against the token: whichever ends first ends the race, and
// the other side is cancelled at its next await (the operation's transfer abandoned, its bytes
// dropped). When both are ready at once either may win.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"

namespace tolvane::runtime {

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    std::vector<std::shared_ptr<OneShot<bool>>> waiters;
    {
      std::lock_guard lock(state_->mu);
      if (state_->cancelled) return;
      state_->cancelled = true;
      waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) w->set(true);
  }
  [[nodiscard]] bool is_cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
  }
  // Completes once the token is cancelled; at once when it already is. The wait holds the shared
  // state, not this handle.
  [[nodiscard]] Task<void> cancelled() const { return wait_for(state_); }
  // The same token: whether two handles share one state.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::mutex mu;
    bool cancelled = false;
    std::vector<std::shared_ptr<OneShot<bool>>> waiters;
  };
  static Task<void> wait_for(std::shared_ptr<State> state) {
    auto shot = std::make_shared<OneShot<bool>>();
    {
      std::lock_guard lock(state->mu);
      if (state->cancelled) co_return;
      // A wait given up earlier left its one-shot here; those are dropped as new ones arrive.
      std::erase_if(state->waiters, [](const auto& w) { return w.use_count() == 1; });
      state->waiters.push_back(shot);
    }
    co_await shot->wait();
  }
  std::shared_ptr<State> state_;
};

namespace detail {
// Races `op` against the token, compiled once (runtime-impl.cc): true when `op` ended first (an
// exception from it passes through), false when the cancellation came first and `op` has ended.
[[nodiscard]] Task<bool> ends_before(CancellationToken token, Task<void> op);
}  // namespace detail

// The operation's result, or nothing when the token's cancellation came first.
template <class T>
Task<std::optional<T>> until_cancelled(CancellationToken token, Task<T> op) {
  std::optional<T> value;
  auto race = detail::ends_before(std::move(token), detail::store_into(std::move(op), value));
  const bool ended = co_await std::move(race);
  if (!ended) co_return std::nullopt;
  co_return std::move(value);
}

}  // namespace tolvane::runtime
