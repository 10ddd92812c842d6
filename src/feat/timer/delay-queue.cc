/*
 * Holds each waiting entry in two indexes: `entries_` by key, and `order_` as (due, key) pairs
 * with the earliest first. Every change updates both, since a pair is found again only through its
 * entry's stored due instant. The caller supplies the time.
 */
#include "src/feat/timer/delay-queue.h"

#include <algorithm>

namespace tolvane::feat::timer {

std::chrono::milliseconds DelayQueue::clamp(std::chrono::duration<std::uint64_t> delay) {
  constexpr auto longest_seconds = static_cast<std::uint64_t>(kLongestDelay.count() / 1000);
  // Compared in seconds, before the multiplication, so a huge count cannot overflow: 68,719,476 s
  // or more gives the longest delay, 600 s gives 600,000 ms.
  if (delay.count() >= longest_seconds) return kLongestDelay;
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay.count()) * 1000);
}

DelayQueue::TimePoint DelayQueue::due_at(std::chrono::milliseconds delay, TimePoint now) {
  return now + std::clamp(delay, std::chrono::milliseconds(0), kLongestDelay);
}

DelayQueue::Key DelayQueue::insert(std::string uid, std::chrono::milliseconds delay, TimePoint now) {
  const Key key = next_key_++;
  const TimePoint due = due_at(delay, now);
  entries_.emplace(key, Entry{due, std::move(uid)});
  order_.emplace(due, key);
  return key;
}

bool DelayQueue::remove(Key key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  order_.erase({it->second.due, key});
  entries_.erase(it);
  return true;
}

bool DelayQueue::reset(Key key, std::chrono::milliseconds delay, TimePoint now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  // Must come before `due` changes, as the old instant locates the pair. The key stays, so ties
  // still follow the original insertion.
  order_.erase({it->second.due, key});
  it->second.due = due_at(delay, now);
  order_.emplace(it->second.due, key);
  return true;
}

std::optional<DelayQueue::TimePoint> DelayQueue::next_due() const {
  if (order_.empty()) return std::nullopt;
  return order_.begin()->first;
}

std::optional<std::string> DelayQueue::pop_due(TimePoint now) {
  if (order_.empty() || order_.begin()->first > now) return std::nullopt;
  const Key key = order_.begin()->second;
  order_.erase(order_.begin());
  // Extracting the node lets the uid be moved out, not copied.
  auto node = entries_.extract(key);
  return std::move(node.mapped().uid);
}

}  // namespace tolvane::feat::timer
