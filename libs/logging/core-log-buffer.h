// The core's last output lines, kept in memory for the front end's core-log view: at most 100 lines,
// oldest first; the oldest is dropped when a new one arrives at the limit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolvane::logging {

class CoreLogBuffer {
 public:
  static constexpr std::size_t kCapacity = 100;
  static void push(std::string line);
  static void clear();
  [[nodiscard]] static std::vector<std::string> snapshot();
};

}  // namespace tolvane::logging
