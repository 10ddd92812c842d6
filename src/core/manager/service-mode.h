// Running the core through the privileged service ("Service" mode): the start with its retries,
// the runtime bundle the service receives, the staging of a changed runtime, the stop, and the
// owner monitor that notices when the service no longer runs the core for this owner.
//
// Every owner-bound request carries fresh credentials (the token file is read each time) and, when
// session-bound, a copy of the owner session. Whoever takes responsibility for the service core
// (a start request that went out, a stop, a handled loss) moves the owner monitor's generation on,
// so at most one monitor acts. Each start attempt claims the run state's service-operation flag for
// its probe, so the probe is single-flight across every service operation. Every pause is on the
// process clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "service-client/records/service-replies.h"
#include "service-client/records/service-requests.h"
#include "src/core/manager/owner-session.h"
#include "src/core/manager/service-compat.h"

namespace tolvane::core::manager {

class CoreManager;
class CoreServices;

inline constexpr std::size_t kServiceStartAttempts = 5;
inline constexpr std::chrono::milliseconds kServiceStartPause{300};
inline constexpr std::chrono::seconds kServiceRequestLimit{30};
inline constexpr std::chrono::seconds kOwnerMonitorInterval{5};
inline constexpr std::string_view kServiceUnreachable = "无法连接到Clash Zelto Service";

// One attempt's failure; final ends the retries (a refusal with 1003 or 1004).
struct ServiceStartFailure {
  Error error;
  bool final = false;
};

// What the service is given as a runtime: the configuration after provider staging as YAML, the
// files to copy, the providers to fetch, and the core executable beside the program. The core is
// one of the two cores or nothing is built ("invalid clash core: ").
runtime::Task<Result<service_client::records::RuntimeRequest>> build_service_runtime_bundle(
    CoreServices& services, std::filesystem::path config_path);

// "/version": staging from revision 2, runtime files from revision 3 of epoch 2; never fails.
runtime::Task<ServiceCapabilities> probe_service_capabilities(CoreServices& services);

// The start request and what its answer makes of the program's state.
runtime::Task<Status> start_with_existing_service(std::shared_ptr<CoreManager> manager,
                                                  std::filesystem::path config_path);
// One attempt: the readiness probe under the service-operation flag, the idle verdict, then the
// start request.
runtime::Task<std::expected<void, ServiceStartFailure>> start_core_with_existing_service(
    std::shared_ptr<CoreManager> manager, std::filesystem::path config_path);
// The retry driver: five attempts 300 ms apart (one warn line each), stopping at a final failure;
// on success the core counts as running in Service mode.
runtime::Task<Status> start_core_by_service_with_config(std::shared_ptr<CoreManager> manager,
                                                        std::filesystem::path config_path);
// Points the controller client at the service core's socket, writes the runtime file, then the
// driver.
runtime::Task<Status> start_core_by_service(std::shared_ptr<CoreManager> manager);

// Hands a changed runtime to the running service core; every outcome is a `StageAttempt`.
runtime::Task<StageAttempt> stage_runtime_by_service(std::shared_ptr<CoreManager> manager,
                                                     std::filesystem::path config_path);

// DELETE "/clash/stop" with the session; 0 empties the slot, 1002/1008 run the owner-loss recovery.
runtime::Task<Status> stop_core_by_service(std::shared_ptr<CoreManager> manager);

// PUT "/system-proxy" bound to the active session (or "service owner session is not active",
// nothing sent), or to the session a caller holds; the service's outcome, "direct_fallback"
// included, is a success for the caller to act on.
runtime::Task<Result<service_client::records::ProxyApplyOutcome>> set_system_proxy_by_service(
    std::shared_ptr<CoreManager> manager, service_client::records::SystemProxyRequest request);
runtime::Task<Result<service_client::records::ProxyApplyOutcome>> apply_system_proxy_by_service(
    CoreServices& services, service_client::records::SystemProxyRequest request, OwnerSession session);

// PUT "/writer" for the active session with the service's log-writer limits (bytes, count) and an
// empty folder: the service's reply, or why it could not be asked (no token, no session, or
// "无法连接到Clash Zelto Service" when the service cannot be reached).
runtime::Task<Result<service_client::records::ControlResponse>> update_service_writer(
    std::shared_ptr<CoreManager> manager, std::uint64_t max_log_size, std::uint64_t max_log_files);

// The service core's log as text (invalid UTF-8 replaced): the owner's log-snapshot request. The
// service's refusal is its message; one that says this program no longer owns the service first
// runs the owner-loss check.
runtime::Task<Result<std::string>> read_service_core_log(std::shared_ptr<CoreManager> manager);

// The owner monitor.
enum class OwnerLossReason : std::uint8_t { Displaced = 0, SameOwnerFailure = 1, TransportFailure = 2 };
[[nodiscard]] std::string_view owner_loss_name(OwnerLossReason reason);
// Moves the generation on and starts a monitor for the new value, detached.
void spawn_owner_monitor(std::shared_ptr<CoreManager> manager);
runtime::Task<void> run_owner_monitor(std::shared_ptr<CoreManager> manager, std::uint64_t generation);
runtime::Task<void> handle_owner_status_change(std::shared_ptr<CoreManager> manager, std::uint64_t generation,
                                               std::optional<service_client::records::ServiceStatusSnapshot> last,
                                               OwnerLossReason reason);
// The caller holds the lifecycle lock.
runtime::Task<void> recover_after_owner_loss(std::shared_ptr<CoreManager> manager, OwnerLossReason reason);

}  // namespace tolvane::core::manager
