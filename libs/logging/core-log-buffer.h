// The core's last output lines, kept in memory for the front end's core-log view: at most 100 lines,
// oldest first; the oldest is dropped when a new one arrives at the limit. The core manager owns
// the one of its Sidecar.
#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tolvane::logging {

class CoreLogBuffer {
 public:
  static constexpr std::size_t kCapacity = 100;
  void push(std::string line);
  void clear();
  [[nodiscard]] std::vector<std::string> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace tolvane::logging
