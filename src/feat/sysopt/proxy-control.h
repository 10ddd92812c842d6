// The two writes of the system proxy: `apply` makes the operating system's setting match the
// settings (a fixed proxy on the core's mixed port, the embedded server's PAC address, or direct),
// `clear` turns it off. Both are always written by this program's own process (the trace field
// "route" says "Local"), under `write_lock` and then `guard_lock` of `Sysopt`, with the guard
// stopped and its current check awaited (at most 10 s) so that it cannot write in between.
//
// `apply` does not start the guard again: its caller runs `Sysopt::refresh_guard` after a success.
// A failure that carries a system-proxy error is recorded as a pending failure under the task's
// operation; a successful apply settles that operation's pending failures.
//
// One clear writes at a time: a clear that comes while another runs writes nothing, waits for that
// one to end and answers its outcome, its error included (answering success at once would report
// a setting that may still be on as off).
#pragma once

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/feat/sysopt/sysopt.h"

namespace tolvane::feat::sysopt::proxy_control {

// How often a clear tries when a system call failed, and the pause between tries.
inline constexpr int kClearAttempts = 3;
inline constexpr std::chrono::milliseconds kClearRetryPause{100};

[[nodiscard]] runtime::Task<Status> apply(Sysopt& sysopt);
[[nodiscard]] runtime::Task<Status> clear(Sysopt& sysopt);
// Puts right what an earlier run of the program left on the desktop (a kill, a crash, a run whose
// core never got ready), at a start and at a quit: under `write_lock`, and only while this run's
// own proxy is off. A failure is logged and answered; nothing is recorded.
[[nodiscard]] runtime::Task<Status> put_back_leftover(Sysopt& sysopt);
// The proxy-operation lock around `Sysopt::stop_guard`: true when the guard ended within 10 s.
[[nodiscard]] runtime::Task<bool> stop_guard(Sysopt& sysopt);

}  // namespace tolvane::feat::sysopt::proxy_control
