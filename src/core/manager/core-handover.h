// Moving a running core between the two run modes outside the normal start: the watcher that hands
// a Sidecar over to the privileged service once the service is ready (and puts the Sidecar back when
// that fails), the user's explicit choice to run a Sidecar although the service cannot, and the
// removal of the service with a Sidecar continuation.
//
// Each takes the manager's update flag first (refusing, never waiting), then, where it needs it, the
// store's configuration-update lock, then the lifecycle lock, and lets them go in reverse on every
// way out. The watcher is the only one started by the start path; at most one runs, and its pauses
// are on the process clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core::manager {

class CoreManager;

inline constexpr std::chrono::seconds kHandoffWindow{120};
inline constexpr std::chrono::seconds kHandoffPause{2};
inline constexpr std::size_t kHandoffAttempts = 61;

enum class HandoffOutcome : std::uint8_t {
  NotReady,  // nothing changed; the service is not ready or the moment is wrong: try again
  Settled,   // handed off, or no longer wanted: the watcher stops quietly
  Failed,    // a hand-off was tried and did not complete: the watcher stops with a warning
};

// Up to 61 attempts 2 s apart within a window of 120 s; clears the manager's watcher flag at its end.
runtime::Task<void> watch_service_handoff(std::shared_ptr<CoreManager> manager);
runtime::Task<HandoffOutcome> try_handoff_sidecar_to_service(std::shared_ptr<CoreManager> manager);

// The user's choice of a Sidecar (no reason), or a service action's that left the service unusable
// (with a reason, which every error then names). Every error is also kept as the latest Sidecar
// failure, the system proxy's excepted.
runtime::Task<Status> continue_with_sidecar(std::shared_ptr<CoreManager> manager, std::optional<std::string> reason);

// Stops the core, removes the service, turns TUN mode off where a Sidecar without administrator
// rights cannot serve it, and starts a Sidecar; a failure after the stop is rolled back.
runtime::Task<Status> uninstall_service_and_start_sidecar(std::shared_ptr<CoreManager> manager);

}  // namespace tolvane::core::manager
