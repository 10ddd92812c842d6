// What the benchmarks that run their two sides in turns print: the quantiles of the rounds'
// figures and the machine's load beside them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace tolvane::bench {

// The value at `q` (0 to 1) of the sorted figures, the nearest rank; 0.5 is the median.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The one-minute load average, printed beside the figures: this machine is often shared.
inline double load_average() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

}  // namespace tolvane::bench
