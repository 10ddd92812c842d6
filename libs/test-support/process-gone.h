// Whether a process a test started (or one that process started) has ended. A process whose parent
// died is adopted by another, which may never reap it, so a zombie counts as ended.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace tolvane::test_support {

[[nodiscard]] bool process_gone(pid_t pid);
// A process id that no longer runs: a child that has ended and was reaped.
[[nodiscard]] pid_t ended_process();
// Polls until the process has ended, at most `limit` (real time: it waits for the kernel).
[[nodiscard]] bool process_gone_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tolvane::test_support
