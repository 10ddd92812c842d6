// The resident size of a process, as the kernel counts it now: what the script watches compare
// against their bounds. Read from /proc, so it costs one small read and no permission beyond
// seeing the process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace tolvane::platform::process {

// The resident size of `pid` in bytes; 0 when it cannot be read (the process has gone).
inline std::size_t resident_bytes_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tolvane::platform::process
