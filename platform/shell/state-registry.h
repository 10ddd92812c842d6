// Typed state of the application: each type is registered once and read later from any thread.
//
// Reading a type that was never registered is a broken invariant (a panic naming the type), since
// every piece of state is registered while the application is built, before anything reads it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "libs/base/panic.h"

namespace tolvane::platform::shell {

class StateRegistry {
 public:
  // Registers `value` under T; false (and nothing changes) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The registered T; a panic "state() called before manage() for <type>" when there is none.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    if (auto v = try_state<T>()) return v;
    panic("state() called before manage() for " + type_name(typeid(T)));
  }

 private:
  static std::string type_name(const std::type_info& type);
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tolvane::platform::shell
