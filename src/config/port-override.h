// The mixed port this run of the program serves on when the configured one was taken, with what the
// user is still to be told of a move and the text of a move that failed.
//
// It is state of the run, not configuration: "config.yaml" and "zelto.yaml" keep the user's port,
// while every runtime generation writes the moved one into the configuration handed to the core.
// The configuration store owns one, so it ends with the store. The moved port is read anywhere
// without a lock and written only by holders of the configuration-update lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolvane::config::port {

class MixedPortState {
 public:
  // The port served in place of the configured one, 0 for none.
  [[nodiscard]] std::uint16_t moved_port() const { return moved_.load(); }
  void set_moved_port(std::uint16_t port) { moved_.store(port); }
  // Sets the moved port and answers the one before.
  std::uint16_t exchange_moved_port(std::uint16_t port) { return moved_.exchange(port); }

  // Notes a move the user has not been told of: the first replaced port is kept, the new one is
  // the latest.
  void note_move(std::uint16_t replaced, std::uint16_t moved_to) {
    std::lock_guard lock(mu_);
    if (!notice_pending_) {
      notice_pending_ = true;
      notice_replaced_ = replaced;
    }
    notice_moved_to_ = moved_to;
  }
  // The pending move as {first replaced, latest new}, cleared; none when nothing is pending.
  [[nodiscard]] std::optional<std::pair<std::uint16_t, std::uint16_t>> take_move_notice() {
    std::lock_guard lock(mu_);
    if (!notice_pending_) return std::nullopt;
    notice_pending_ = false;
    return std::pair{notice_replaced_, notice_moved_to_};
  }

  // The outermost message of the last failed move (replacing an earlier one); kept for the run,
  // since the core's start-up start is refused while one is recorded.
  void record_failure(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  [[nodiscard]] std::optional<std::string> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  std::atomic<std::uint16_t> moved_{0};
  mutable std::mutex mu_;
  bool notice_pending_ = false;
  std::uint16_t notice_replaced_ = 0;
  std::uint16_t notice_moved_to_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace tolvane::config::port
