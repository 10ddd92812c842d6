// The start-up's configuration update: from the start of the set-up sequence until the first core
// start has ended, the start-up takes the configuration-update lock and the core manager's update
// flag in turn (TUN off without a service, the mixed-port check, the first runtime and its check, the
// DNS sync, the core start). The page's settings commands, which would be refused at once while
// either is held, wait for that whole stretch instead, within a limit on the process clock; once it
// is over they take their lock as always, so a second change while one from the page runs is still
// refused at once.
#pragma once

#include <chrono>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/config/config.h"

namespace tolvane::config {

// Past this the page's command stops waiting and is refused, the wait named as the cause.
inline constexpr std::chrono::seconds kStartupUpdateWaitLimit{60};

// Marks the start-up's update as running while the guard lives (the live root's). Taken once, at
// the start of the set-up sequence; a second call while it is held gives an empty guard.
[[nodiscard]] ConfigLockGuard begin_startup_update();

// Completes at once when no start-up update runs; otherwise when it ends, or with
// "configuration update is already running" caused by the wait that ran out after `limit`.
[[nodiscard]] runtime::Task<Status> wait_for_startup_update(std::chrono::nanoseconds limit = kStartupUpdateWaitLimit);

}  // namespace tolvane::config
