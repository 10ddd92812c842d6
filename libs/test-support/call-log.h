// The calls a test double saw, by name in the order they came, recorded from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane::test_support {

class CallLog {
 public:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  [[nodiscard]] std::size_t count(const std::string& call) const {
    auto c = calls();
    return static_cast<std::size_t>(std::count(c.begin(), c.end(), call));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace tolvane::test_support
