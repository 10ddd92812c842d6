// The machine's running processes, one entry at a time, in place of a process snapshot: each with
// its pid and the file name of its executable.
//
// The name is the base name of /proc/PID/exe, else of argv[0] from /proc/PID/cmdline (the link can
// only be read for one's own processes unless one is root). /proc/PID/comm is never used: the kernel
// cuts it at 15 bytes, and "zelto-mihomo-alpha" would read as "zelto-mihomo-al". A process whose
// executable was replaced or removed while it runs keeps its name: the link's " (deleted)" mark is
// dropped. Processes that end during the walk, and kernel threads, which have neither, are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "libs/base/error.h"

namespace tolvane::platform::process_snapshot {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;  // UTF-8; bytes that are not are replaced by U+FFFD
};

// Calls `visit` for every process under `proc_dir` (a procfs mount, or a folder laid out like one)
// in the folder's order until it returns false. Fails with the system error, of kind
// ErrorKind::Unavailable when the folder cannot be opened and Incomplete when the walk stopped with an
// error, so a caller can word the two failures its own way.
[[nodiscard]] Status walk_processes(const std::filesystem::path& proc_dir,
                                    const std::function<bool(const ProcessEntry&)>& visit);

// The name of one process folder ("/proc/1234"); nothing when it has none.
[[nodiscard]] std::optional<std::string> process_name(const std::filesystem::path& process_dir);

}  // namespace tolvane::platform::process_snapshot
