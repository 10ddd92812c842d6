// This test process's own resident size and its peak, read from /proc/self/status, with the peak
// reset between measurements: what shows whether a script's memory became the program's.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace tolvane::enhance::testing {

inline std::size_t own_status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  return 0;
}
// The peak resident size since the last `reset_own_peak`.
inline std::size_t own_peak_kib() { return own_status_kib("VmHWM:"); }
inline std::size_t own_resident_kib() { return own_status_kib("VmRSS:"); }
inline void reset_own_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tolvane::enhance::testing
