// A process-wide value that one caller replaces while others take copies of it: the parts that
// start-up and tests install (hooks, the network environment, injected dependencies). Readers get a
// copy under the lock, so a value in use is never changed under them and a hook can be called
// without the lock held.
#pragma once

#include <mutex>
#include <utility>

namespace tolvane {

template <class T>
class LockedValue {
 public:
  LockedValue() = default;
  LockedValue(const LockedValue&) = delete;
  LockedValue& operator=(const LockedValue&) = delete;

  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  [[nodiscard]] T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace tolvane
