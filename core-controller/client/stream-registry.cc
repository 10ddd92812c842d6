/*
 * Implements the one-shot stop signals, the stream ids and the clean-up of a client's open
 * streams. A sender and its receiver share one mutex-guarded state that leaves `Pending` once,
 * either signalled or dropped, and then runs the receiver's callback. The manager keeps senders by
 * stream id, and taking one out of the map decides who may fire it.
 */
#include "core-controller/client/stream-registry.h"

#include <chrono>

#include <fmt/format.h>

#include "core-controller/client/client-log.h"
#include "libs/base/panic.h"
#include "libs/base/random-bytes.h"
#include "libs/runtime/sleep.h"

namespace tolvane::core_controller {

class StopSignalState {
 public:
  enum class State { Pending, Signalled, Dropped };

  // The first outcome wins, so dropping a sender after it has fired changes nothing. The callback
  // is moved out and run after the lock is released: it may call `woken()`, which takes the same
  // non-recursive mutex.
  void finish(State to) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::Pending) return;
      state_ = to;
      wake = std::move(wake_);
    }
    if (wake) wake();
  }
  bool woken() const {
    std::lock_guard lock(mu_);
    return state_ != State::Pending;
  }
  // State check and storing share one lock, so a signal arriving meanwhile is not missed. A second
  // callback registered while pending replaces the first.
  void on_wake(std::function<void()> wake) {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Pending) {
        wake_ = std::move(wake);
        return;
      }
    }
    wake();
  }

 private:
  mutable std::mutex mu_;
  State state_ = State::Pending;
  std::function<void()> wake_;
};

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->finish(StopSignalState::State::Dropped);
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (state_) state_->finish(StopSignalState::State::Dropped);
}

void StopSender::signal() && {
  // Moving the state out leaves the sender empty, so its destructor has nothing left to finish.
  if (auto s = std::move(state_)) s->finish(StopSignalState::State::Signalled);
}

bool StopReceiver::woken() const { return state_->woken(); }
void StopReceiver::on_wake(std::function<void()> wake) const { state_->on_wake(std::move(wake)); }

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto state = std::make_shared<StopSignalState>();
  return {StopSender(state), StopReceiver(state)};
}

std::string new_stream_id() {
  std::array<unsigned char, 16> b{};
  if (Status filled = fill_random(b); !filled) panic("the system's random source failed: " + filled.error().full());
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

void ConnectionManager::register_ws_stop(const std::string& id, StopSender sender) {
  auto old = ws_stop_signals_.insert(id, std::move(sender));
  // `old`, when there was one, is dropped here: its receive task wakes as closed.
}

void ConnectionManager::signal_ws_stop(const std::string& id) {
  // Removal happens under the shard's lock, so of two concurrent callers only one gets the sender.
  if (auto sender = ws_stop_signals_.take(id)) std::move(*sender).signal();
}

void ConnectionManager::discard_ws_stop(const std::string& id) {
  // Taken and dropped unfired: a task still waiting on it wakes as closed.
  (void)ws_stop_signals_.take(id);
}

bool ConnectionManager::ws_stop_registered(const std::string& id) const { return ws_stop_signals_.contains(id); }

std::string id_list(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

Status clear_ws_connections(ConnectionManager& manager) {
  CLIENT_LOG(logging::Level::Debug, kClientLogTarget, "start to clear all websocket connections");
  auto ids = manager.keys();
  CLIENT_LOG(logging::Level::Trace, kClientLogTarget, "manage_ids: {}", id_list(ids));
  // Only the listed streams go: one opened since the listing keeps its entry and stays closable.
  for (const auto& id : ids) (void)manager.take(id);
  if (logging::enabled(logging::Level::Trace, kClientLogTarget))
    CLIENT_LOG(logging::Level::Trace, kClientLogTarget, "clear all done, manager_ids: {}", id_list(manager.keys()));
  // Signals go out after the entries are removed, so a task woken here no longer finds its stream
  // listed.
  for (const auto& id : ids) manager.signal_ws_stop(id);
  return {};
}

// The by-value pointer keeps the manager alive across each sleep; the loop ends only when the task
// is aborted.
runtime::Task<void> ws_id_log_task(std::shared_ptr<ConnectionManager> manager) {
  for (;;) {
    if (logging::enabled(logging::Level::Trace, kClientLogTarget))
      CLIENT_LOG(logging::Level::Trace, kClientLogTarget, "mihomo ws ids: {}", id_list(manager->keys()));
    co_await runtime::sleep(std::chrono::seconds(1));
  }
}

}  // namespace tolvane::core_controller
