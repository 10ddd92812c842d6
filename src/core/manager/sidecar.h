// The Sidecar: the proxy core run by the program itself, as a child that dies with the program (its
// own process group, the parent-death signal, a job handle that kills the group on its last
// release), driven over the per-user controller pipe.
//
// A start waits until the previous Sidecar has released the machine-wide core-execution lock,
// checks that no other core may own the core, takes the lock, writes the runtime file (TUN off
// without administrator rights), spawns the core beside the program's executable and probes its
// controller until it answers. One watcher task per child follows its output into the sidecar log
// and the core log buffer, and at its end sends the release signal and, when it still is the
// current Sidecar, marks the core not running. Every wait is on the process clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-local.h"
#include "libs/runtime/task.h"
#include "src/core/manager/core-manager.h"

namespace tolvane::core::manager {

inline constexpr std::size_t kReadinessAttempts = 30;
inline constexpr std::chrono::milliseconds kReadinessProbeLimit{400};
inline constexpr std::chrono::milliseconds kReadinessPause{100};
inline constexpr std::chrono::seconds kSidecarExitLimit{5};

// The security descriptor of the controller pipe, handed to the core in "LISTEN_NAMEDPIPE_SDDL":
// full access for this user, LocalSystem and the Administrators.
[[nodiscard]] std::string sidecar_pipe_sddl();

// Set by the forced configuration update around its pass: the start leaves the proxy selections for
// that update to put back.
extern const runtime::TaskLocal<bool> kDeferSelectedNodes;

[[nodiscard]] runtime::Task<Status> start_core_by_sidecar(std::shared_ptr<CoreManager> manager);
// One readiness probe: the controller's version within 400 ms; a failure is logged at debug level
// as "sidecar readiness probe {n}/{attempts} failed: …".
[[nodiscard]] runtime::Task<Status> wait_mihomo_ready(CoreServices& services, std::size_t attempt,
                                                      std::size_t attempts);
// Waits (at most 5 s) for the task that holds the core-execution lock for the previous Sidecar.
[[nodiscard]] runtime::Task<Status> wait_sidecar_exit(std::shared_ptr<CoreManager> manager);
// Kills the stored child with its job, waits for its lock task and marks the core not running.
[[nodiscard]] runtime::Task<Status> stop_sidecar(std::shared_ptr<CoreManager> manager);

}  // namespace tolvane::core::manager
