// The probe of the privileged service: whether it can run the core right now, and if not, why. It
// asks the service manager whether the service is registered and may be running, the service for
// its protocol, and the service's verdict on the one core the settings select, and turns the
// answers into the stored `ServiceHealth` of the run state.
//
// A refresh that something overtook while it ran (a later refresh, a direct health update, a
// service operation) is discarded: the run state's refresh sequence decides. The service manager's
// queries run on the blocking pool; nothing here has a time limit of its own, and no mutex is held
// across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "platform/service-manager/service-manager.h"
#include "src/core/manager/run-state.h"
#include "src/core/manager/service-compat.h"

namespace tolvane::core::manager {

class CoreManager;
class CoreServices;

// Whether the service is registered: false for none, or "failed to inspect Windows service
// registration" over a refused query.
[[nodiscard]] Result<bool> open_windows_service(const platform::service_manager::ServiceManagerSettings& settings);
// None when the service runs, is on its way, or is an automatic service that never started since
// boot; else "the Windows service is not running" or "the Windows service is stopped and no longer
// starts with Windows".
[[nodiscard]] Result<std::optional<std::string>> query_windows_service_state(
    const platform::service_manager::ServiceManagerSettings& settings);

// Compatible, mismatch and unusable become Ready, VersionMismatch and Unavailable with the text.
[[nodiscard]] ServiceHealth classify_report(const ServiceProbeReport& report);

// The facts of one probe: the service manager's objection fails it, then "/version", and only for a
// fitting protocol the installation inspection of the selected core. A `clash_core` that names
// neither core counts as an absent core: nothing is inspected.
runtime::Task<Result<ServiceProbeReport>> probe_service_status(CoreServices& services);

// Registration, then the probe, stored as the health unless overtaken; never fails.
runtime::Task<ServiceHealth> refresh_service_state(std::shared_ptr<CoreManager> manager);

// Stores the report's classification as a direct health update; answers the run state when Ready,
// else fails with the classification's text.
[[nodiscard]] Result<RuntimeState> apply_version_check(CoreRunState& state, const ServiceProbeReport& report);

// One probe applied to the stored health; a failed probe is "service readiness probe failed" and
// leaves the run state alone.
runtime::Task<Result<RuntimeState>> probe_service_readiness(std::shared_ptr<CoreManager> manager);

// Repeats readiness attempts `pause` apart until Ready; a service that answered but is unusable
// ends the wait at once. Zero attempts: "service readiness wait was configured with no attempts".
runtime::Task<Result<RuntimeState>> wait_for_service_readiness(std::shared_ptr<CoreManager> manager,
                                                               std::uint64_t attempts,
                                                               std::chrono::nanoseconds pause);

// Waits, without a limit, until no service operation is in flight.
runtime::Task<RuntimeState> wait_for_idle_runtime_state(std::shared_ptr<CoreManager> manager);

// The verdict on the service that a start acts on, derived from a run state.
struct ServiceReadiness {
  ServiceReading::Kind kind = ServiceReading::Kind::Checking;
  std::string text;  // Unavailable only
  // "Ready", "InstallRequired", "Unavailable(\"text\")", …
  [[nodiscard]] std::string debug_form() const;
};
[[nodiscard]] ServiceReadiness readiness_of(const RuntimeState& state);
runtime::Task<ServiceReadiness> await_service_idle(std::shared_ptr<CoreManager> manager);

}  // namespace tolvane::core::manager
