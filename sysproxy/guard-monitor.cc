/*
 * Compares the system's proxy settings with an expected record at a steady interval and writes the
 * record back when they differ. The monitor spawns a task for this and steers it through a state
 * that monitor, task and observers own jointly. A start moves it from Stopped to Pending, the task
 * moves it on to Running, and a setter that changes a live run marks it NeedRestart until a later
 * start applies the new values. Stopping returns before the task has ended; whoever needs that end
 * waits for the idle flag through an observer.
 */
#include "sysproxy/guard-monitor.h"

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"

namespace tolvane::sysproxy {

namespace detail {

// Wakes every waiter registered before it fires.
class WakeAll {
 public:
  // A fire that happened earlier does not set the new shot; the list and the caller share its
  // ownership.
  std::shared_ptr<runtime::OneShot<bool>> register_waiter() {
    std::lock_guard lock(mu_);
    auto shot = std::make_shared<runtime::OneShot<bool>>();
    waiters_.push_back(shot);
    return shot;
  }
  void fire() {
    std::vector<std::shared_ptr<runtime::OneShot<bool>>> woken;
    {
      std::lock_guard lock(mu_);
      // The list is taken out under the lock and fired after it is released, so a woken waiter can
      // register again without meeting a held mutex, and no shot is set twice.
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->set(true);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<runtime::OneShot<bool>>> waiters_;
};

// The state says what is wanted of the run, the idle flag whether a run still exists. They differ
// after a stop: Stopped at once, idle when the task has really ended.
struct GuardShared {
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(GuardState::Stopped)};
  WakeAll stop_signal;
  std::mutex idle_mu;
  bool idle = true;
  WakeAll idle_changed;

  void set_idle(bool value) {
    {
      std::lock_guard lock(idle_mu);
      idle = value;
    }
    // Fired after the flag has changed, so a woken observer reads the new value.
    idle_changed.fire();
  }
  // true → false in one step; false when it was already false.
  bool claim_idle() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle) return false;
      idle = false;
    }
    idle_changed.fire();
    return true;
  }
  GuardState load() const { return static_cast<GuardState>(state.load()); }
  void store(GuardState s) { state.store(static_cast<std::uint8_t>(s)); }
  bool swap(GuardState from, GuardState to) {
    auto expected = static_cast<std::uint8_t>(from);
    return state.compare_exchange_strong(expected, static_cast<std::uint8_t>(to));
  }
};

}  // namespace detail

namespace {

using detail::GuardShared;

// A zero or negative interval becomes one second; with zero, the next tick would never move ahead
// and the loop would check without a pause.
std::chrono::nanoseconds usable(std::chrono::nanoseconds interval) {
  return interval <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(1) : interval;
}

std::string interval_text(std::chrono::nanoseconds i) {
  // The remainder is padded to nine digits: 1,500,000,000 ns gives "1.500000000s".
  return fmt::format("{}.{:09}s", i.count() / 1'000'000'000, i.count() % 1'000'000'000);
}

void log_state(GuardState s) { LOG_DEBUG(LogType::System, "GuardMonitor setting state to: {}", state_name(s)); }

// Marks the task's end, however it ends (an abort included).
struct EndOfRun {
  std::shared_ptr<GuardShared> shared;
  ~EndOfRun() {
    // Stopped is stored before idle is set. In the other order a new start could claim the flag
    // and have its Pending overwritten by the ending run.
    shared->store(GuardState::Stopped);
    shared->set_idle(true);
  }
};

// Failures to read or write are logged and not returned, so the loop goes on and the next tick
// tries again.
void check(ProxyApi& api, const GuardType& type) {
  if (std::holds_alternative<std::monostate>(type)) {
    LOG_DEBUG(LogType::System, "GuardMonitor has no GuardType set, skipping check.");
    return;
  }
  if (const auto* expected = std::get_if<Sysproxy>(&type)) {
    LOG_DEBUG(LogType::System, "GuardMonitor checking Sysproxy: {}", debug_form(*expected));
    auto current = get_system_proxy(api);
    if (!current) {
      LOG_ERROR(LogType::System, "Failed to read system proxy: {}", current.error().display());
      return;
    }
    if (*current == *expected) return;
    LOG_DEBUG(LogType::System, "Sysproxy settings do not match! Expected: {}, Actual: {}", debug_form(*expected),
              debug_form(*current));
    LOG_DEBUG(LogType::System, "Resetting Sysproxy to: {}", debug_form(*expected));
    if (auto w = set_system_proxy(api, *expected); !w) LOG_ERROR(LogType::System, "Failed to set system proxy: {}", w.error().display());
    return;
  }
  const auto& expected = std::get<Autoproxy>(type);
  LOG_DEBUG(LogType::System, "GuardMonitor checking Autoproxy: {}", debug_form(expected));
  auto current = get_auto_proxy(api);
  if (!current) {
    LOG_ERROR(LogType::System, "Failed to read auto proxy: {}", current.error().display());
    return;
  }
  if (*current == expected) return;
  LOG_DEBUG(LogType::System, "Autoproxy settings do not match! Expected: {}, Actual: {}", debug_form(expected),
            debug_form(*current));
  LOG_DEBUG(LogType::System, "Resetting Autoproxy to: {}", debug_form(expected));
  if (auto w = set_auto_proxy(api, expected); !w) LOG_ERROR(LogType::System, "Failed to set auto proxy: {}", w.error().display());
}

// The shot is taken by value, so the coroutine keeps it alive while it waits.
runtime::Task<void> wait_for(std::shared_ptr<runtime::OneShot<bool>> shot) {
  co_await shot->wait();
}

// The type and interval are the run's own copies, so a later change in the monitor reaches the
// checks through a new run.
runtime::Task<void> run(std::shared_ptr<ProxyApi> api, GuardType type, std::chrono::nanoseconds interval,
                        std::shared_ptr<GuardShared> shared) {
  // Declared before the first suspension, so an abort at any later one still marks the end.
  EndOfRun end{shared};
  // The task begins once the start that spawned it has returned, also when that start runs on one
  // of the runtime's own threads, where a spawned task may otherwise begin inside the start and
  // hold its caller (and the locks it holds) through the first check.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  auto next_tick = clock().steady_now();  // the first tick is due at once
  LOG_DEBUG(LogType::System, "GuardMonitor started with interval: {}", interval_text(interval));
  // A stop or a changed setting before this point has replaced Pending, so the swap fails and
  // nothing is checked.
  if (!shared->swap(GuardState::Pending, GuardState::Running)) {
    LOG_DEBUG(LogType::System, "GuardMonitor was stopped before it started; exiting without checking.");
    co_return;
  }
  for (;;) {
    auto state = shared->load();
    if (state == GuardState::Stopped) co_return;
    // The setters do not fire the stop signal, so a NeedRestart stored during a wait is seen here
    // after the check that follows that wait.
    if (state == GuardState::NeedRestart) {
      LOG_DEBUG(LogType::System, "GuardMonitor detected NeedRestart state, stopping...");
      co_return;
    }
    auto stop = shared->stop_signal.register_waiter();
    auto now = clock().steady_now();
    if (next_tick > now) {
      // An empty result means the time ran out, so the tick is due; a value means the stop signal
      // came first.
      auto stopped = runtime::timeout(next_tick - now, wait_for(stop));
      auto waited = co_await std::move(stopped);
      if (waited) {
        LOG_DEBUG(LogType::System, "GuardMonitor received stop notification.");
        co_return;
      }
    } else if (stop->is_set()) {
      LOG_DEBUG(LogType::System, "GuardMonitor received stop notification.");
      co_return;
    }
    // The next tick counts from the last due time and not from now, so check time does not add up:
    // with a 30 s interval and a 2 s check, the wait is 28 s.
    next_tick += interval;
    check(*api, type);
  }
}

}  // namespace

std::string debug_form(const GuardType& type) {
  if (const auto* s = std::get_if<Sysproxy>(&type)) return "Sysproxy(" + debug_form(*s) + ")";
  if (const auto* a = std::get_if<Autoproxy>(&type)) return "Autoproxy(" + debug_form(*a) + ")";
  return "None";
}

std::string_view state_name(GuardState state) {
  switch (state) {
    case GuardState::Running: return "Running";
    case GuardState::Stopped: return "Stopped";
    case GuardState::NeedRestart: return "NeedRestart";
    case GuardState::Pending: return "Pending";
  }
  // Reached for a byte outside the enum's four values.
  return "Stopped";
}

bool IdleObserver::idle() const {
  std::lock_guard lock(shared_->idle_mu);
  return shared_->idle;
}

// A plain function, so the waiter is registered when it is called, not when it is first awaited.
runtime::Task<void> IdleObserver::changed() const { return wait_for(shared_->idle_changed.register_waiter()); }

runtime::Task<bool> guard_wait_timeout(IdleObserver observer, std::chrono::nanoseconds limit) {
  // Fixed once, so wake-ups that leave the flag false do not extend the limit. A limit of zero or
  // less returns the current flag without waiting.
  auto deadline = clock().steady_now() + limit;
  for (;;) {
    // Registered before the flag is read, so a change in between is not missed.
    auto change = observer.changed();
    if (observer.idle()) co_return true;
    auto now = clock().steady_now();
    if (now >= deadline) co_return false;
    auto changed = runtime::timeout(deadline - now, std::move(change));
    auto waited = co_await std::move(changed);
    // The flag is read once more, so a run that ended just as the time ran out still counts as
    // idle.
    if (!waited) co_return observer.idle();
  }
}

GuardMonitor::GuardMonitor(std::shared_ptr<ProxyApi> api, std::chrono::nanoseconds interval, GuardType type)
    : api_(std::move(api)), interval_(usable(interval)), type_(std::move(type)), shared_(std::make_shared<GuardShared>()) {
  LOG_DEBUG(LogType::System, "Create GuardMonitor with interval: {}", interval_text(interval_));
  LOG_DEBUG(LogType::System, "GuardType: {}", debug_form(type_));
}

// Signals the run without waiting for it; the task holds its own references to the API and the
// shared state.
GuardMonitor::~GuardMonitor() { stop(); }

void GuardMonitor::set_guard_type(GuardType type) {
  LOG_DEBUG(LogType::System, "Setting guard_type: {}", debug_form(type));
  auto s = shared_->load();
  // While stopped, replacing the type is enough, since the next start copies it.
  if (s != GuardState::Stopped && type != type_) {
    LOG_DEBUG(LogType::System, "GuardType changed while running, monitor should be restarted.");
    log_state(GuardState::NeedRestart);
    shared_->store(GuardState::NeedRestart);
  }
  type_ = std::move(type);
}

void GuardMonitor::set_interval(std::chrono::nanoseconds interval) {
  // Normalised before the comparison, so setting 0 on a monitor that runs at one second requires
  // no restart.
  interval = usable(interval);
  LOG_DEBUG(LogType::System, "Setting interval: {}", interval_text(interval));
  auto s = shared_->load();
  if (s != GuardState::Stopped && interval != interval_) {
    LOG_DEBUG(LogType::System, "Interval changed while running, monitor should be restarted.");
    log_state(GuardState::NeedRestart);
    shared_->store(GuardState::NeedRestart);
  }
  interval_ = interval;
}

void GuardMonitor::stop() {
  LOG_DEBUG(LogType::System, "Stopping GuardMonitor...");
  if (shared_->load() == GuardState::Stopped) {
    LOG_DEBUG(LogType::System, "GuardMonitor is already stopped, skipping stop.");
    return;
  }
  log_state(GuardState::Stopped);
  // Stored before the signal fires, so a run that has not begun yet, and so has no waiter, still
  // finds Stopped.
  shared_->store(GuardState::Stopped);
  shared_->stop_signal.fire();
  LOG_DEBUG(LogType::System, "GuardMonitor has been stopped.");
}

bool GuardMonitor::start() {
  LOG_DEBUG(LogType::System, "Starting GuardMonitor...");
  auto s = shared_->load();
  if (s == GuardState::Running || s == GuardState::Pending) {
    LOG_DEBUG(LogType::System, "GuardMonitor is already running or pending, skipping start.");
    return false;
  }
  if (s == GuardState::NeedRestart) {
    LOG_DEBUG(LogType::System, "GuardMonitor is in NeedRestart state, stopping and restarting...");
    stop();
    // Blocks the calling thread briefly to let the old run reach its end; if it has not by then,
    // the claim below fails and start returns false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Of several starts at the same time, one gets the claim, so two runs never overlap.
  if (!shared_->claim_idle()) {
    LOG_WARN(LogType::System, "GuardMonitor's previous run has not finished yet; not starting.");
    return false;
  }
  if (!shared_->swap(GuardState::Stopped, GuardState::Pending)) {
    LOG_DEBUG(LogType::System, "GuardMonitor is not in Stopped state, skipping start.");
    // Gives the claim back, as no task was spawned whose end would do it.
    shared_->set_idle(true);
    return false;
  }
  runtime::spawn(run(api_, type_, interval_, shared_));
  LOG_DEBUG(LogType::System, "GuardMonitor spawned successfully.");
  return true;
}

GuardState GuardMonitor::state() const { return shared_->load(); }

IdleObserver GuardMonitor::idle_observer() const { return IdleObserver(shared_); }

}  // namespace tolvane::sysproxy
