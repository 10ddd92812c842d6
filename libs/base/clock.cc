#include "libs/base/clock.h"

#include <atomic>

namespace tolvane {
namespace {
std::shared_ptr<Clock> system_clock_instance() {
  static auto instance = std::make_shared<SystemClock>();
  return instance;
}
std::atomic<std::shared_ptr<Clock>>& slot() {
  static std::atomic<std::shared_ptr<Clock>> current{system_clock_instance()};
  return current;
}
}  // namespace

Clock& clock() { return *slot().load(); }
std::shared_ptr<Clock> clock_ptr() { return slot().load(); }

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock) {
  if (!clock) clock = system_clock_instance();
  return slot().exchange(std::move(clock));
}

}  // namespace tolvane
