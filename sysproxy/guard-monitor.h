// The guard: a background task that keeps the operating system's proxy setting equal to what the
// program last wrote. At each tick it reads the setting through the setter, compares it with the
// expected record and writes the record again when anything differs (another program, the user or
// a policy changed it).
//
// Three things are kept apart: the expected record and interval (taking effect at the next start),
// one state byte that tells the running task whether to go on, and an idle flag that says whether a
// task is still in progress, so that a writer can stop the guard and wait, with a limit, until its
// last check is over before writing itself. Ticks and waits run on the process clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "libs/runtime/task-type.h"
#include "sysproxy/sysproxy.h"

namespace tolvane::sysproxy {

// What the guard watches: nothing, a fixed proxy or a PAC address.
using GuardType = std::variant<std::monostate, Sysproxy, Autoproxy>;
[[nodiscard]] std::string debug_form(const GuardType& type);

enum class GuardState : std::uint8_t {
  Running = 0,      // a run task is checking
  Stopped = 1,      // no run task is wanted (the first state)
  NeedRestart = 2,  // the record or interval changed while a run was wanted; the run ends
  Pending = 3,      // started, and the task has not begun yet
};
[[nodiscard]] std::string_view state_name(GuardState state);

namespace detail {
struct GuardShared;
}

// Watches the idle flag: true while no run task is in progress.
class IdleObserver {
 public:
  explicit IdleObserver(std::shared_ptr<detail::GuardShared> shared) : shared_(std::move(shared)) {}
  [[nodiscard]] bool idle() const;
  // Completes at the flag's next change after this call.
  runtime::Task<void> changed() const;

 private:
  std::shared_ptr<detail::GuardShared> shared_;
};

// True when the flag was, or became, true within `limit` on the process clock.
runtime::Task<bool> guard_wait_timeout(IdleObserver observer, std::chrono::nanoseconds limit);

class GuardMonitor {
 public:
  // An interval of zero or less is taken as one second, so a guard never spins.
  GuardMonitor(std::shared_ptr<ProxyApi> api, std::chrono::nanoseconds interval, GuardType type);
  ~GuardMonitor();  // stops the task
  GuardMonitor(const GuardMonitor&) = delete;
  GuardMonitor& operator=(const GuardMonitor&) = delete;

  void set_guard_type(GuardType type);
  void set_interval(std::chrono::nanoseconds interval);
  // True when a run task was spawned (on the current runtime); false when one runs or is pending,
  // when the previous one has not ended, or when the state is not Stopped.
  bool start();
  // Asks the task to end; does not wait.
  void stop();
  [[nodiscard]] GuardState state() const;
  [[nodiscard]] IdleObserver idle_observer() const;
  [[nodiscard]] const GuardType& guard_type() const { return type_; }

 private:
  std::shared_ptr<ProxyApi> api_;
  std::chrono::nanoseconds interval_;
  GuardType type_;
  std::shared_ptr<detail::GuardShared> shared_;
};

}  // namespace tolvane::sysproxy
