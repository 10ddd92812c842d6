// A clock that moves only when a test moves it, and local time pinned to UTC.
#pragma once

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "libs/base/clock.h"

namespace tolvane::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start) : system_(start) {}
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    std::lock_guard lock(mu_);
    return system_;
  }
  bool is_manual() const override { return true; }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    system_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point steady_{};
  std::chrono::system_clock::time_point system_;
};

// 2025-03-02 14:05:09.026 UTC.
inline std::chrono::system_clock::time_point sample_instant() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1740924309026LL));
}

// Installs a manual clock at the sample instant and pins local time to UTC for one test.
class ScopedManualClock {
 public:
  ScopedManualClock() : clock_(std::make_shared<ManualClock>(sample_instant())) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    previous_ = set_clock(clock_);
  }
  ~ScopedManualClock() { set_clock(previous_); }
  ManualClock& operator*() { return *clock_; }
  ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Clock> previous_;
};

}  // namespace tolvane::testing
