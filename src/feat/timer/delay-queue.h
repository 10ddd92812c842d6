// `DelayQueue`: the uids waiting for their next automatic update, each with a due instant on the
// monotonic clock, kept in one ordered structure so one timer serves them all.
//
// Inserting answers a key by which the entry is removed or given a new delay later. An entry is
// yielded once, when due; entries due at the same instant come out in the order they were
// inserted. The queue is a plain value owned by one task: the scheduler asks it for the earliest due
// instant and sleeps on the process clock until then. Delays are held to the queue's reach (2^36 ms,
// about 795 days): a longer one is clamped to the longest, so no due instant can overflow.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tolvane::feat::timer {

class DelayQueue {
 public:
  using Key = std::uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kLongestDelay{(std::int64_t{1} << 36) - 1};

  // A delay of whole seconds as the queue holds it: in milliseconds, clamped to its reach.
  [[nodiscard]] static std::chrono::milliseconds clamp(std::chrono::duration<std::uint64_t> delay);

  // Due at `now` plus `delay` (below zero: at once; beyond the reach: clamped).
  Key insert(std::string uid, std::chrono::milliseconds delay, TimePoint now);
  // False when no entry has the key (yielded or removed already).
  bool remove(Key key);
  // The entry is due `delay` from `now`; false when no entry has the key.
  bool reset(Key key, std::chrono::milliseconds delay, TimePoint now);

  [[nodiscard]] std::optional<TimePoint> next_due() const;
  // The earliest entry due at `now`, taken out of the queue.
  [[nodiscard]] std::optional<std::string> pop_due(TimePoint now);
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    TimePoint due;
    std::string uid;
  };
  [[nodiscard]] static TimePoint due_at(std::chrono::milliseconds delay, TimePoint now);

  Key next_key_ = 1;
  std::map<Key, Entry> entries_;
  std::set<std::pair<TimePoint, Key>> order_;  // keys grow, so equal instants keep insertion order
};

}  // namespace tolvane::feat::timer
