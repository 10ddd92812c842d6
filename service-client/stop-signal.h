// A one-shot stop signal: the sender either sends once or goes away without sending, and the one
// receiver learns which. The Sidecar start keeps the sender; the task that holds the core-execution
// lock listens on the receiver while it watches the core.
//
// The outcome is kept apart from the wake-up: a wait that loses a race against a timer and is
// cancelled as its wake-up arrives leaves the outcome to be read on the next pass, never lost.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "libs/runtime/oneshot.h"
#include "libs/runtime/task-type.h"

namespace tolvane::service_client {

namespace detail {
struct StopState {
  enum : int { Pending, Stopped, Dropped };
  std::atomic<int> outcome{Pending};
  std::shared_ptr<runtime::OneShot<bool>> wake = std::make_shared<runtime::OneShot<bool>>();

  void settle(int value) {
    int expected = Pending;
    if (outcome.compare_exchange_strong(expected, value)) wake->set(true);
  }
};
}  // namespace detail

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  ~StopSender() { drop(); }
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;

  // Sends the stop; later sends, and the sender's end, change nothing.
  void send() {
    if (state_) state_->settle(detail::StopState::Stopped);
  }

 private:
  void drop() {
    if (state_) state_->settle(detail::StopState::Dropped);
  }
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept = default;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;

  // Nothing yet; true once a stop was sent; false once the sender went away without one.
  [[nodiscard]] std::optional<bool> outcome() const {
    int value = state_->outcome.load();
    if (value == detail::StopState::Pending) return std::nullopt;
    return value == detail::StopState::Stopped;
  }

  // Completes once there is an outcome (at once when there is one already).
  runtime::Task<void> settled() const {
    auto state = state_;
    if (state->outcome.load() != detail::StopState::Pending) co_return;
    co_await state->wake->wait();
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

[[nodiscard]] inline std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace tolvane::service_client
