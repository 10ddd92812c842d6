#include "libs/runtime/pending-waits.h"

#include <utility>

namespace tolvane::runtime {

PendingWaits::Key PendingWaits::add(std::function<void()> drop) {
  std::lock_guard lock(mu_);
  Key key = ++next_;
  drops_.emplace(key, std::move(drop));
  return key;
}

void PendingWaits::remove(Key key) {
  std::function<void()> gone;
  std::lock_guard lock(mu_);
  if (auto it = drops_.find(key); it != drops_.end()) {
    gone = std::move(it->second);
    drops_.erase(it);
  }
}

void PendingWaits::drop_all() {
  // Dropping a waiter ends frames that may hold other one-shots, which remove their own waits: the
  // list is taken out first and the lock is never held while a waiter ends. Repeat until no wait
  // is left, for waits listed while the earlier ones ended.
  for (;;) {
    std::unordered_map<Key, std::function<void()>> drops;
    {
      std::lock_guard lock(mu_);
      if (drops_.empty()) return;
      drops.swap(drops_);
    }
    for (auto& [key, drop] : drops) drop();
  }
}

std::size_t PendingWaits::size() const {
  std::lock_guard lock(mu_);
  return drops_.size();
}

}  // namespace tolvane::runtime
