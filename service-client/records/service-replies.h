// The privileged service's replies: one envelope (`code`, `message`, optional `data`) whose data
// depends on the endpoint, and the records that data carries.
//
// Every reader takes the whole reply body and reads it in one pass with the shared JSON cursor:
// exactly one value with blanks around it; unknown members skipped; a repeated member, a missing
// required one (named in declaration order), a wrong type or an integer outside its width refused
// with the cursor's positioned error. Required members may not be null; optional ones read null as
// absent. A tagged record keeps its members until its tag ("state", "status", "outcome", "reason")
// has been seen, wherever it stands. Codes are not judged here: the callers do that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/error.h"
#include "service-client/records/installation-status.h"

namespace tolvane::service_client::records {

template <class T>
struct Response {
  std::uint16_t code = 0;
  std::string message;
  std::optional<T> data;
  friend bool operator==(const Response&, const Response&) = default;
};

// The envelope of the endpoints whose data carries nothing ("/clash/stop", "/writer").
struct ControlResponse {
  std::uint16_t code = 0;
  std::string message;
  friend bool operator==(const ControlResponse&, const ControlResponse&) = default;
};

enum class ServiceState { Starting, Running, RecoveringCore, RecoveringIpc, Fatal };
[[nodiscard]] std::string_view service_state_name(ServiceState state);

struct ServiceStatusSnapshot {
  bool is_active = false;
  std::optional<std::uint64_t> active_generation;
  ServiceState service_state = ServiceState::Starting;
  std::optional<std::uint32_t> core_pid;
  std::optional<std::uint64_t> core_started_at;
  std::optional<std::string> last_core_exit_reason;
  std::uint32_t restart_count = 0;
  std::optional<std::uint64_t> last_recovery_at;
  bool desired_core_should_be_running = false;
  std::uint64_t desired_generation = 0;
  std::uint64_t desired_updated_at = 0;
  friend bool operator==(const ServiceStatusSnapshot&, const ServiceStatusSnapshot&) = default;
};

// The service's result of applying the system proxy, tagged by "status".
struct ProxyNotRequested {
  friend bool operator==(const ProxyNotRequested&, const ProxyNotRequested&) = default;
};
struct ProxyApplied {
  friend bool operator==(const ProxyApplied&, const ProxyApplied&) = default;
};
struct ProxyDirectFallback {
  std::string message;
  friend bool operator==(const ProxyDirectFallback&, const ProxyDirectFallback&) = default;
};
using ProxyApplyOutcome = std::variant<ProxyNotRequested, ProxyApplied, ProxyDirectFallback>;

struct OwnerSessionHandle {
  std::uint64_t generation = 0;
  friend bool operator==(const OwnerSessionHandle&, const OwnerSessionHandle&) = default;
};

struct StartClashResult {
  OwnerSessionHandle session;
  ProxyApplyOutcome proxy_outcome;
  friend bool operator==(const StartClashResult&, const StartClashResult&) = default;
};

// Why a staging needs a core restart, tagged by "reason".
struct CoreNotRunning {
  friend bool operator==(const CoreNotRunning&, const CoreNotRunning&) = default;
};
struct CorePathChanged {
  friend bool operator==(const CorePathChanged&, const CorePathChanged&) = default;
};
struct RuntimeUnwritable {
  std::string detail;
  friend bool operator==(const RuntimeUnwritable&, const RuntimeUnwritable&) = default;
};
struct CoreRestarted {
  friend bool operator==(const CoreRestarted&, const CoreRestarted&) = default;
};
using StageRejection = std::variant<CoreNotRunning, CorePathChanged, RuntimeUnwritable, CoreRestarted>;

// The answer to a staging, tagged by "outcome".
struct Staged {
  std::string config_path;
  friend bool operator==(const Staged&, const Staged&) = default;
};
struct RestartRequired {
  StageRejection reason;
  friend bool operator==(const RestartRequired&, const RestartRequired&) = default;
};
using StageRuntimeOutcome = std::variant<Staged, RestartRequired>;

// A run of a runtime file's bytes, or none, tagged by "outcome".
struct RuntimeFileChunk {
  std::string hex;
  std::uint64_t len = 0;
  std::uint64_t mtime_ns = 0;
  friend bool operator==(const RuntimeFileChunk&, const RuntimeFileChunk&) = default;
};
struct RuntimeFileAbsent {
  friend bool operator==(const RuntimeFileAbsent&, const RuntimeFileAbsent&) = default;
};
using RuntimeFileOutcome = std::variant<RuntimeFileChunk, RuntimeFileAbsent>;

// One reader per endpoint.
[[nodiscard]] Result<Response<ProtocolInfo>> read_version_response(std::string_view body);
[[nodiscard]] Result<Response<ServiceStatusSnapshot>> read_status_response(std::string_view body);
[[nodiscard]] Result<Response<InstallationStatus>> read_installation_response(std::string_view body);
[[nodiscard]] Result<Response<StartClashResult>> read_start_clash_response(std::string_view body);
[[nodiscard]] Result<Response<ProxyApplyOutcome>> read_system_proxy_response(std::string_view body);
[[nodiscard]] Result<Response<StageRuntimeOutcome>> read_stage_runtime_response(std::string_view body);
[[nodiscard]] Result<Response<RuntimeFileOutcome>> read_runtime_file_response(std::string_view body);
[[nodiscard]] Result<Response<std::vector<std::string>>> read_logs_response(std::string_view body);
[[nodiscard]] Result<Response<std::string>> read_log_snapshot_response(std::string_view body);
// "data" must be absent or null: anything else, an empty object included, is refused.
[[nodiscard]] Result<ControlResponse> read_control_response(std::string_view body);

// The system-proxy outcome alone (null refused), and the installer's failure record: an object
// whose "status" (exactly once) holds an installation status.
[[nodiscard]] Result<ProxyApplyOutcome> deserialize_apply_outcome(std::string_view text);
[[nodiscard]] Result<InstallationStatus> read_installation_failure(std::string_view text);

}  // namespace tolvane::service_client::records
