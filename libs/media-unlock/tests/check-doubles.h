// Doubles of the streaming checks for the runner's and the commands' tests: a client that sends
// nothing, and twelve checks that each wait for the test to release them (or throw once released),
// recording the order they started in and how many ran at once.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "libs/media-unlock/runner.h"
#include "libs/runtime/oneshot.h"

namespace tolvane::media_unlock::testing {

class NoNetwork final : public CheckClient {
 public:
  NoNetwork() : CheckClient(UnlockEndpoints{}) {}

 protected:
  runtime::Task<Result<CheckResponse>> perform(CheckRequest) override { co_return fail("no network here"); }
};

// Twelve doubles that each wait for their own release (or throw, for the indexes asked).
class Doubles {
 public:
  Doubles() {
    for (std::uint8_t i = 0; i < 12; ++i) {
      latches_[i] = std::make_shared<runtime::OneShot<bool>>();
      checks[i] = [this, i](CheckClient&) { return run(i); };
    }
  }
  void release(std::uint8_t i) { latches_[i]->set(true); }
  void release_all() {
    for (std::uint8_t i = 0; i < 12; ++i) release(i);
  }
  std::vector<int> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int running() const { return running_; }
  int most_running() const { return most_; }
  std::array<bool, 12> throws{};
  UnlockChecks checks;

 private:
  struct Running {
    explicit Running(Doubles& d) : d(d) {
      int now = ++d.running_;
      int seen = d.most_;
      while (now > seen && !d.most_.compare_exchange_weak(seen, now)) {
      }
    }
    ~Running() { --d.running_; }
    Doubles& d;
  };
  runtime::Task<UnlockItem> run(std::uint8_t i) {
    {
      std::lock_guard lock(mu_);
      started_.push_back(i);
    }
    Running guard(*this);
    co_await latches_[i]->wait();
    if (throws[i]) throw std::runtime_error("boom");
    co_return make_unlock_item(UNLOCK_SERVICE_NAMES[i], "Yes", std::nullopt);
  }
  std::array<std::shared_ptr<runtime::OneShot<bool>>, 12> latches_;
  std::mutex mu_;
  std::vector<int> started_;
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
};

}  // namespace tolvane::media_unlock::testing
