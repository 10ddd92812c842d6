#include "libs/base/clock.h"

#include <atomic>

namespace tolvane {
namespace {
// Neither is ever destroyed: threads that outlive the static destructors (the log writer, tasks
// the runtime drops at exit) still read the clock.
std::shared_ptr<Clock> system_clock_instance() {
  static auto* instance = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *instance;
}
std::atomic<std::shared_ptr<Clock>>& slot() {
  static auto* current = new std::atomic<std::shared_ptr<Clock>>(system_clock_instance());
  return *current;
}
}  // namespace

Clock& clock() { return *slot().load(); }
std::shared_ptr<Clock> clock_ptr() { return slot().load(); }

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock) {
  if (!clock) clock = system_clock_instance();
  return slot().exchange(std::move(clock));
}

}  // namespace tolvane
