// The steps that stop the core or clean up after a failed start, shared by the start, the stop and
// restart, the hand-overs and the service removal. None takes a lock: their callers hold the
// lifecycle lock while they change the core. The system proxy is always turned off before the core
// it points at is stopped, and a failure to turn it off leaves the core running.
#pragma once

#include <memory>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/core/manager/core-manager.h"

namespace tolvane::core::manager {

// The system proxy off while a core runs, then `stop_core_by_mode`.
[[nodiscard]] runtime::Task<Status> stop_core_inner(std::shared_ptr<CoreManager> manager);
// Empties the core log buffer, then stops by the mode loaded now: nothing, the Sidecar, or the
// service's core (a refusal leaves the mode `Service`).
[[nodiscard]] runtime::Task<Status> stop_core_by_mode(std::shared_ptr<CoreManager> manager);
// Stops the system-proxy guard (its answer is not used) and marks the core not running.
[[nodiscard]] runtime::Task<void> reset_to_not_running(std::shared_ptr<CoreManager> manager);
// The system proxy off, then the Sidecar stopped; a failure to turn the proxy off keeps it running.
[[nodiscard]] runtime::Task<Status> clear_proxy_and_stop_sidecar(std::shared_ptr<CoreManager> manager);
// Undoes a failed start in Sidecar mode; in another mode only the guard stops and the mode resets.
[[nodiscard]] runtime::Task<Status> roll_back_sidecar(std::shared_ptr<CoreManager> manager);

}  // namespace tolvane::core::manager
