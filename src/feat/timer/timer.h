// `Timer`: the profile auto-update timer. Every profile entry that asks for automatic updates is
// updated once its interval has passed, never twice at the same time, and the front end hears when
// each update starts and ends.
//
// One scheduler task alone owns the schedule: a delay queue of uids on one timer of the process
// clock (monotonic due times, worked out from the wall-clock `updated` of each entry) and one record
// per uid. Everything else reaches it through an unbounded command channel: a refresh sends the
// whole set of qualifying uids when it changed, the start sends the overdue ones, and every update
// task reports back when it ended, so a uid is due again one full interval after its update
// finished. The channel closes when the Timer goes, and the scheduler ends with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/task.h"
#include "src/config/prfitem.h"
#include "src/feat/profile-update.h"
#include "src/notify/contract.h"

namespace tolvane::feat::timer {

using Seconds = std::chrono::duration<std::uint64_t>;

inline constexpr std::chrono::seconds kResolveWaitLimit{5};
inline constexpr std::chrono::milliseconds kResolvePollPause{200};

// What a refresh computes for one uid.
struct TimerSchedule {
  std::uint64_t interval_minutes = 0;  // at least 1
  Seconds initial_delay{0};            // from the refresh until the uid is first due
  friend bool operator==(const TimerSchedule&, const TimerSchedule&) = default;
};
using TimerSchedules = std::map<std::string, TimerSchedule>;

// An entry takes part when it has a uid and an option whose `update_interval` is above 0 and whose
// `allow_auto_update` is not false (absent counts as allowed). Its type and URL are not looked at.
[[nodiscard]] bool takes_part(const config::PrfItem& item);

// The qualifying entries at `now` (Unix seconds): due after the interval, less the time since
// `updated` when that is present and not 0; a later entry of one uid replaces an earlier one.
[[nodiscard]] TimerSchedules collect_timer_specs(const std::vector<config::PrfItem>& items, std::int64_t now);
// The same at the process clock's wall time.
[[nodiscard]] TimerSchedules collect_timer_specs(const std::vector<config::PrfItem>& items);

// What an update reaches beyond the profile list.
class TimerServices {
 public:
  // `updates`: what the subscription updates reach (`ProfileUpdateDeps`' defaults when empty).
  explicit TimerServices(ProfileUpdateDeps updates = {}) : updates_(std::move(updates)) {}
  virtual ~TimerServices() = default;
  // The subscription update of the uid, as an automatic one (`update_profile` with `updates`).
  [[nodiscard]] virtual runtime::Task<Status> update_profile(std::string uid);
  // Default: `Handle::send_event`.
  virtual void send_event(notify::FrontendEvent event);
  // Whether the start-up sequence has finished (its last step sets it); an update waits for it at
  // most 5 s.
  [[nodiscard]] virtual bool resolve_done() const { return resolve_done_.load(); }
  void mark_resolve_done() { resolve_done_.store(true); }

 private:
  const ProfileUpdateDeps updates_;
  std::atomic<bool> resolve_done_{false};
};

class TimerChannel;

class Timer {
 public:
  explicit Timer(std::shared_ptr<TimerServices> services = std::make_shared<TimerServices>());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts the scheduler, registers the qualifying entries and runs the overdue ones at once. Only
  // the first call does anything; the others log and return at once.
  [[nodiscard]] runtime::Task<void> init();
  // Recomputes the qualifying entries from the committed profile list and hands them to the
  // scheduler when the uid-to-interval map changed. Refreshes run one at a time.
  [[nodiscard]] runtime::Task<void> refresh();
  // `updated` of the latest entry with the uid plus its registered interval, in Unix seconds; none
  // when the uid is not scheduled or the entry has no `updated` (or 0).
  [[nodiscard]] runtime::Task<std::optional<std::int64_t>> next_update_time(std::string uid);

  // The uids scheduled as of the last refresh that changed something, with their intervals.
  [[nodiscard]] std::map<std::string, std::uint64_t> task_map() const;

 private:
  std::shared_ptr<TimerServices> services_;
  std::shared_ptr<TimerChannel> channel_;
  mutable std::shared_mutex map_mu_;
  std::map<std::string, std::uint64_t> task_map_;
  std::mutex receiver_mu_;
  bool receiver_taken_ = false;
  std::shared_ptr<draft::EditGate> refresh_lock_ = std::make_shared<draft::EditGate>();
  std::atomic<bool> initialized_{false};
};

}  // namespace tolvane::feat::timer
