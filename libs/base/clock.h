// The one clock of the process. Every wait, time-out, interval and time stamp reads it, so tests can
// swap in a manual clock and run hours of behaviour in virtual time without sleeping.
//
// This header holds only the readings. Asynchronous waits on this clock live in the runtime library
// (libs/runtime/sleep.h), which parks timers on the manual clock until a test advances it.
#pragma once

#include <chrono>
#include <memory>

namespace tolvane {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point system_now() const = 0;
  // True for a test clock that only moves when told to.
  [[nodiscard]] virtual bool is_manual() const { return false; }
};

// The real clock.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
};

// The process clock; the system clock unless a test installed another.
[[nodiscard]] Clock& clock();
[[nodiscard]] std::shared_ptr<Clock> clock_ptr();
// Installs a clock (tests only); returns the previous one. Pass nullptr to restore the system clock.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock);

}  // namespace tolvane
