// Waits of the tests that drive a manual clock while real threads do the work: a condition polled in
// real time (bounded), and the moment the work has parked exactly the timers the test expects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "libs/runtime/manual-clock.h"

namespace tolvane::test_support {

// Polls `done` every 2 ms until it holds; false after `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits until exactly `n` timers are parked, twice in a row 20 ms apart: the timer of a task that was
// just aborted leaves the clock a moment after the task moved on, so one reading can count it.
inline bool timers_settle_at(const runtime::ManualClock& clock, std::size_t n) {
  for (int tries = 0; tries < 500; ++tries) {
    if (!eventually([&] { return clock.pending_timers() == n; }, std::chrono::seconds(5))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (clock.pending_timers() == n) return true;
  }
  return false;
}

}  // namespace tolvane::test_support
