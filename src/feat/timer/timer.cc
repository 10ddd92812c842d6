/*
 * Runs automatic profile updates when they fall due. The wall-clock `updated` of an entry is
 * turned into a delay, and from there on the scheduler counts on the monotonic clock. `Timer`
 * publishes the uid-to-interval map and sends commands; the scheduler coroutine receives them,
 * waits on its delay queue and spawns one detached task per update. Each such task ends by sending
 * `TaskCompleted`, which is what arms its uid again. The scheduler's own records need no lock
 * because its loop alone touches them, while `map_mu_` guards the map that callers read.
 */
#include "src/feat/timer/timer.h"

#include <deque>
#include <limits>
#include <utility>

#include "libs/base/clock.h"
#include "libs/draft/wake-list.h"
#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "src/config/config.h"
#include "src/notify/handle.h"
#include "src/feat/profile-update.h"
#include "src/feat/timer/delay-queue.h"
#include "trace-sink/sink.h"

namespace tolvane::feat::timer {

using config::PrfItem;
using notify::FrontendEvent;

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

// Clamps at the limits instead of overflowing. A difference can pass the upper limit only when `b`
// is negative and the lower one only when `b` is positive, so the sign of `b` picks the limit:
// kMaxI64 - (-1) gives kMaxI64.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMaxI64 : kMinI64;
  return out;
}

// A product that does not fit becomes the largest value, so a huge interval turns into a very long
// wait; wrapping round could make it a short one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// Values above the signed maximum are clamped to it; a plain cast would turn them negative and
// make a far-future time look long past.
std::int64_t as_signed(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(v); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch()).count();
}

std::uint64_t interval_seconds(std::uint64_t minutes) { return saturating_mul(minutes, 60); }

}  // namespace

bool takes_part(const PrfItem& item) {
  if (!item.uid || !item.option) return false;
  if (item.option->allow_auto_update == std::optional<bool>(false)) return false;
  return item.option->update_interval.value_or(0) > 0;
}

// An interval of 60 minutes gives 3600 s: with `updated` 1000 s ago the delay is 2600 s, with 4000
// s ago it is 0, and with no `updated` it is the full 3600 s.
TimerSchedules collect_timer_specs(const std::vector<PrfItem>& items, std::int64_t now) {
  TimerSchedules schedules;
  for (const auto& item : items) {
    if (!takes_part(item)) continue;
    const std::uint64_t minutes = *item.option->update_interval;
    std::uint64_t delay = interval_seconds(minutes);
    if (item.updated && *item.updated != 0) {
      // An `updated` in the future gives a negative difference, which counts as no time elapsed,
      // so the delay never exceeds one interval.
      const std::int64_t elapsed = std::max<std::int64_t>(saturating_sub(now, as_signed(*item.updated)), 0);
      delay = delay > static_cast<std::uint64_t>(elapsed) ? delay - static_cast<std::uint64_t>(elapsed) : 0;
    }
    schedules[*item.uid] = TimerSchedule{minutes, Seconds(delay)};
  }
  return schedules;
}

TimerSchedules collect_timer_specs(const std::vector<PrfItem>& items) { return collect_timer_specs(items, unix_now()); }

runtime::Task<Status> TimerServices::update_profile(std::string uid) {
  auto op = feat::update_profile(updates_, std::move(uid), std::nullopt, false);
  co_return co_await std::move(op);
}

void TimerServices::send_event(FrontendEvent event) { notify::Handle::send_event(std::move(event)); }

// ---- the command channel ----

struct TimerCommand {
  enum class Kind : std::uint8_t {
    Refresh,         // the complete set of uids that qualify now
    RunImmediately,  // start the uid's update now
    TaskCompleted,   // the uid's update is no longer in flight
  };
  Kind kind;
  TimerSchedules schedules;  // Refresh
  std::string uid;   // RunImmediately, TaskCompleted
};

// Unbounded, first in first out, one receiver. Sending never waits; a command sent after the channel
// closed is dropped.
class TimerChannel {
 public:
  // The wake-up comes after the lock is released, so a receiver that wakes at once does not run
  // into a mutex still held here.
  void send(TimerCommand command) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      queue_.push_back(std::move(command));
    }
    wake_.notify_one();
  }
  // Commands queued before the close stay receivable; only later sends are dropped.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake_.notify_one();
  }
  // The next command; nothing while the queue is empty.
  std::optional<TimerCommand> try_receive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    TimerCommand next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }
  // Once true this stays true, since `closed_` is never reset and `send` adds nothing after it.
  // Both parts are read under one lock, so a command sent just before the close is still seen.
  bool closed_and_empty() const {
    std::lock_guard lock(mu_);
    return closed_ && queue_.empty();
  }
  // Completes after a send or the close (possibly one that came before the wait began).
  runtime::Task<void> changed() { return wake_.wait(); }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<TimerCommand> queue_;
  draft::WakeList wake_;
};

// ---- one update ----

namespace {

// A failed update is only logged: the completed event goes out either way, so each started event
// is matched when the update returns an error.
runtime::Task<void> execute_profile_update_task(std::string uid, std::shared_ptr<TimerServices> services) {
  LOG_DEBUG(LogType::Timer, "Running timer task for profile: {}", uid);
  services->send_event(FrontendEvent::profile_update_started(uid));
  Status updated = co_await services->update_profile(uid);
  if (!updated) LOG_ERROR(LogType::Timer, "Failed to update profile uid {}: {}", uid, updated.error().full());
  else LOG_DEBUG(LogType::Timer, "timer task completed for uid: {}", uid);
  services->send_event(FrontendEvent::profile_update_completed(uid));
}

// Polls every 200 ms until start-up has finished, but goes ahead with the update after 5 s even if
// it has not. The coroutine holds its own uid and shared pointers, so it can outlive the `Timer`
// that caused it.
runtime::Task<void> run_timer_task(std::string uid, std::shared_ptr<TimerChannel> sender,
                                   std::shared_ptr<TimerServices> services) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto started = clock().steady_now();
  while (!services->resolve_done() && clock().steady_now() - started < kResolveWaitLimit) {
    LOG_DEBUG(LogType::Timer, "Waiting for resolve to be done...");
    co_await runtime::sleep(kResolvePollPause);
  }
  {
    trace_sink::Span span("async_task", {{"uid", uid}});
    co_await execute_profile_update_task(uid, services);
  }
  // Sent whether the update succeeded or failed. Without it the record would stay `running`, and
  // the uid would never be armed or started again.
  sender->send(TimerCommand{TimerCommand::Kind::TaskCompleted, {}, std::move(uid)});
}

// ---- the scheduler ----

struct ScheduledTask {
  std::optional<DelayQueue::Key> queue_key;  // absent while its update is in flight
  std::uint64_t interval_minutes = 0;
  bool running = false;
  bool retired = false;  // left the task set while running; goes when its update reports back
};

// Keeps one record per uid, which is either waiting in the queue with a key or running without
// one. `running` is set before the update is spawned and cleared only by its report, which is what
// keeps two updates of one uid from overlapping.
class Scheduler {
 public:
  Scheduler(std::shared_ptr<TimerChannel> channel, std::shared_ptr<TimerServices> services)
      : channel_(std::move(channel)), services_(std::move(services)) {}

  // Works until neither a command nor a due entry is left, then sleeps until the next due time or
  // the next change of the channel. After a close it still handles the queued commands, then ends
  // and abandons whatever waits in the delay queue.
  runtime::Task<void> loop() {
    for (;;) {
      bool worked = false;
      // One command and one due entry a round: neither side waits behind the other.
      if (auto command = channel_->try_receive()) {
        handle(std::move(*command));
        worked = true;
      } else if (channel_->closed_and_empty()) {
        co_return;
      }
      if (auto uid = queue_.pop_due(clock().steady_now())) {
        on_task_due(*uid);
        worked = true;
      }
      if (worked) continue;
      auto next = queue_.next_due();
      // A command sent after `try_receive` came back empty is not lost: the wait also completes
      // for a send that came before it began.
      auto changed = channel_->changed();
      if (!next) {
        co_await std::move(changed);
        continue;
      }
      const auto limit = *next - clock().steady_now();
      // Woken by the limit or by a command; either way the next round looks at both.
      discard(co_await runtime::timeout(limit, std::move(changed)), "the due entry's time has come");
    }
  }

 private:
  void handle(TimerCommand command) {
    switch (command.kind) {
      case TimerCommand::Kind::Refresh: apply_timer_refresh(command.schedules); break;
      case TimerCommand::Kind::RunImmediately: on_run_immediately(command.uid); break;
      case TimerCommand::Kind::TaskCompleted: on_task_completed(command.uid); break;
    }
  }

  // The delay may have saturated at the largest 64-bit value, hence the clamp. The caller must
  // store the returned key in the uid's record, as it is the only handle for moving or removing
  // the entry later.
  DelayQueue::Key arm(const std::string& uid, Seconds delay) {
    return queue_.insert(uid, DelayQueue::clamp(delay), clock().steady_now());
  }

  void on_task_due(const std::string& uid) {
    auto it = tasks_.find(uid);
    if (it == tasks_.end()) return;
    // The entry has just been popped, so its key is dropped before anything else; a later refresh
    // must not use it to reset or remove an entry that is gone.
    it->second.queue_key.reset();
    if (it->second.running) {
      LOG_DEBUG(LogType::Timer, "Timer task already running, skip uid={}", uid);
      return;
    }
    it->second.running = true;
    start_timer_task(uid);
  }

  // A uid without a record is ignored, so the refresh that registers it has to reach the channel
  // first.
  void on_run_immediately(const std::string& uid) {
    auto it = tasks_.find(uid);
    if (it == tasks_.end()) return;
    if (it->second.running) {
      LOG_DEBUG(LogType::Timer, "Timer task already running, skip immediate uid={}", uid);
      return;
    }
    it->second.running = true;
    // Takes the waiting entry out of the queue, so the uid does not come due as well while this
    // update is in flight.
    if (auto key = std::exchange(it->second.queue_key, std::nullopt)) queue_.remove(*key);
    start_timer_task(uid);
  }

  // With a 30-minute interval, an update that starts at 12:00 and ends at 12:02 is due again at
  // 12:32. The interval is read from the record now, so a change made during the update already
  // counts.
  void on_task_completed(const std::string& uid) {
    auto it = tasks_.find(uid);
    if (it == tasks_.end()) return;
    it->second.running = false;
    if (it->second.retired) {
      tasks_.erase(it);
      LOG_DEBUG(LogType::Timer, "Dropped retired timer task now that its update finished: uid={}", uid);
      return;
    }
    // Due again one full interval after the update ended, not after it began.
    it->second.queue_key = arm(uid, Seconds(interval_seconds(it->second.interval_minutes)));
  }

  // `schedules` is the complete set, so a uid missing from it is removed. The first pass removes
  // or retires records; the second adds new ones and adjusts those that stay.
  void apply_timer_refresh(const TimerSchedules& schedules) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (schedules.contains(it->first)) {
        ++it;
        continue;
      }
      if (auto key = std::exchange(it->second.queue_key, std::nullopt)) queue_.remove(*key);
      if (it->second.running) {
        // Kept rather than erased: if the uid came back before its update ended, a fresh record
        // would not know about that update and could start a second one beside it.
        it->second.retired = true;
        LOG_DEBUG(LogType::Timer, "Retiring timer task once its in-flight update reports back: uid={}", it->first);
        ++it;
      } else {
        LOG_DEBUG(LogType::Timer, "Removed timer task for uid={}", it->first);
        it = tasks_.erase(it);
      }
    }
    for (const auto& [uid, schedule] : schedules) {
      auto it = tasks_.find(uid);
      if (it == tasks_.end()) {
        tasks_.emplace(uid, ScheduledTask{arm(uid, schedule.initial_delay), schedule.interval_minutes, false, false});
        LOG_DEBUG(LogType::Timer, "Added timer task: uid={}, interval={}min, first fire in {}s", uid,
                  schedule.interval_minutes, schedule.initial_delay.count());
        continue;
      }
      ScheduledTask& task = it->second;
      // Revives a record whose uid returned while its update was still running, so the report arms
      // it again instead of dropping it.
      task.retired = false;
      // With an unchanged interval the current due time stands, and the newly computed initial
      // delay is ignored.
      if (task.interval_minutes == schedule.interval_minutes) continue;
      task.interval_minutes = schedule.interval_minutes;
      // A waiting entry moves to the new delay: going from 60 to 30 minutes with `updated` 10
      // minutes ago makes it due in 1200 s.
      if (task.queue_key) queue_.reset(*task.queue_key, DelayQueue::clamp(schedule.initial_delay), clock().steady_now());
      else if (!task.running) task.queue_key = arm(uid, schedule.initial_delay);
      // A running one is armed with the new interval when it reports back.
      LOG_DEBUG(LogType::Timer, "Updated timer task interval: uid={}, interval={}min, next fire in {}s", uid,
                schedule.interval_minutes, schedule.initial_delay.count());
    }
  }

  // Callers set `running` and clear the queue key first, since nothing here checks for an update
  // already in flight.
  void start_timer_task(const std::string& uid) {
    LOG_DEBUG(LogType::Timer, "Starting timer task: uid={}", uid);
    auto task = runtime::spawn(run_timer_task(uid, channel_, services_));
    (void)task;  // detached: it reports back through the channel
  }

  std::shared_ptr<TimerChannel> channel_;
  std::shared_ptr<TimerServices> services_;
  DelayQueue queue_;
  std::map<std::string, ScheduledTask> tasks_;
};

// The scheduler lives in this coroutine's frame, so its queue and records last exactly as long as
// the loop.
runtime::Task<void> timer_scheduler_loop(std::shared_ptr<TimerChannel> channel, std::shared_ptr<TimerServices> services) {
  Scheduler scheduler(std::move(channel), std::move(services));
  co_await scheduler.loop();
}

}  // namespace

// ---- the Timer ----

Timer::Timer(std::shared_ptr<TimerServices> services)
    : services_(std::move(services)), channel_(std::make_shared<TimerChannel>()) {}

// Does not wait for the scheduler or for updates in flight. Those hold their own shared pointers,
// and a report sent after the close is dropped.
Timer::~Timer() { channel_->close(); }

std::map<std::string, std::uint64_t> Timer::task_map() const {
  std::shared_lock lock(map_mu_);
  return task_map_;
}

runtime::Task<void> Timer::init() {
  // The exchange lets one of several concurrent callers through; the others return even if that
  // first call has not finished yet.
  if (initialized_.exchange(true)) {
    LOG_DEBUG(LogType::Timer, "Timer already initialized, skipping...");
    co_return;
  }
  bool start = false;
  {
    std::lock_guard lock(receiver_mu_);
    start = !std::exchange(receiver_taken_, true);
  }
  if (start) {
    auto scheduler = runtime::spawn(timer_scheduler_loop(channel_, services_));
    (void)scheduler;  // detached: it ends when the channel closes
  }
  // Has to come before the overdue commands: the channel is first in first out, so the scheduler
  // has its records by the time `RunImmediately` arrives.
  co_await refresh();
  {
    std::shared_lock lock(map_mu_);
    LOG_DEBUG(LogType::Timer, "Registered timer task count: {}", task_map_.size());
    for (const auto& [uid, minutes] : task_map_)
      LOG_DEBUG(LogType::Timer, "Registered timer task: uid={}, interval={}min", uid, minutes);
  }
  const std::int64_t now = unix_now();
  auto store = co_await config::Config::global();
  auto list = store->profiles()->committed();
  if (list->items)
    for (const auto& item : *list->items) {
      if (!takes_part(item) || !item.updated) continue;
      const auto threshold = as_signed(interval_seconds(*item.option->update_interval));
      // With a 60-minute interval an entry updated 3600 s ago runs now, while one updated 3599 s
      // ago is left to its queue entry.
      if (saturating_sub(now, as_signed(*item.updated)) < threshold) continue;
      LOG_INFO(LogType::Timer, "Running overdue timer task immediately: uid={}", *item.uid);
      channel_->send(TimerCommand{TimerCommand::Kind::RunImmediately, {}, *item.uid});
    }
  LOG_INFO(LogType::Timer, "Timer initialization completed");
}

runtime::Task<void> Timer::refresh() {
  // Held to the end, so the map changes and the `Refresh` commands happen in the same order;
  // otherwise an older set could reach the scheduler after a newer one.
  draft::DraftEditGuard held = co_await draft::wait_gate(refresh_lock_);
  auto store = co_await config::Config::global();
  auto list = store->profiles()->committed();
  TimerSchedules schedules = list->items ? collect_timer_specs(*list->items) : TimerSchedules{};
  std::map<std::string, std::uint64_t> fresh;
  for (const auto& [uid, schedule] : schedules) fresh.emplace(uid, schedule.interval_minutes);
  bool changed = false;
  {
    std::unique_lock lock(map_mu_);
    // Only uids and intervals are compared. The delays shrink as time passes, so including them
    // would make almost every refresh look like a change.
    changed = fresh != task_map_;
    if (changed) {
      LOG_INFO(LogType::Timer, "Refreshing timer tasks map, count: {}", fresh.size());
      task_map_ = std::move(fresh);
    } else {
      LOG_DEBUG(LogType::Timer, "No timer changes needed");
    }
  }
  if (changed) channel_->send(TimerCommand{TimerCommand::Kind::Refresh, std::move(schedules), {}});
}

// Worked out from the entry and the registered interval, not read from the scheduler's queue:
// `updated` 1700000000 with 60 minutes gives 1700003600.
runtime::Task<std::optional<std::int64_t>> Timer::next_update_time(std::string uid) {
  LOG_DEBUG(LogType::Timer, "Getting next update time, uid={}", uid);
  std::uint64_t minutes = 0;
  {
    // The lock ends with this block because the coroutine may resume on another thread after the
    // awaits below, and a shared mutex must be unlocked by the thread that locked it.
    std::shared_lock lock(map_mu_);
    auto it = task_map_.find(uid);
    if (it == task_map_.end()) co_return std::nullopt;
    minutes = it->second;
  }
  auto store = co_await config::Config::global();
  auto list = store->profiles()->latest();
  if (!list->items) co_return std::nullopt;
  for (const auto& item : *list->items) {
    if (item.uid != uid) continue;
    const std::uint64_t updated = item.updated.value_or(0);
    if (updated == 0) co_return std::nullopt;
    std::int64_t at;
    // Neither operand is negative, so the sum can only overflow upwards and the maximum is the
    // right clamp.
    if (__builtin_add_overflow(as_signed(updated), as_signed(interval_seconds(minutes)), &at)) at = kMaxI64;
    co_return at;
  }
  co_return std::nullopt;
}

}  // namespace tolvane::feat::timer
