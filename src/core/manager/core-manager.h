// `CoreManager`: the one object through which the program starts, stops and re-configures the
// proxy core. It holds the run state shared with service management, the slots of the running
// Sidecar child and its job, the readiness word, the last start-up error, the task that holds the
// core-execution lock for the current Sidecar, the lifecycle lock and the single-flight flags.
//
// The program object owns one and hands it, at construction, the `CoreServices` it calls. The
// readiness word's bit 0 is set while a core this manager started counts as running; the bits
// above count every transition, so a step that waited can tell that the core was stopped or
// started again meanwhile by comparing the word it captured.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/draft/draft.h"
#include "libs/logging/core-log-buffer.h"
#include "libs/runtime/task.h"
#include "platform/process/process.h"
#include "src/core/manager/core-services.h"
#include "src/core/manager/outcome.h"
#include "src/core/manager/owner-session.h"
#include "src/core/manager/pending-failures.h"
#include "src/core/manager/run-state.h"
#include "src/core/manager/sidecar-prep.h"

namespace tolvane::core::manager {

// The last failure to bring the core up, for the front end.
struct CoreStartupError {
  std::string kind;  // "startFailed" or "serviceCoreStopped"
  std::string detail;
};

using SidecarChild = platform::process::Child;
using LockGuard = draft::DraftEditGuard;

// Owned through a shared pointer: the Sidecar watchers and lock waits hold it while they run.
class CoreManager : public std::enable_shared_from_this<CoreManager> {
 public:
  // `pending_failures` is the registry the system-proxy control records into; a registry of its own
  // when none is given.
  explicit CoreManager(std::shared_ptr<CoreServices> services,
                       std::shared_ptr<PendingFailures> pending_failures = std::make_shared<PendingFailures>());
  CoreManager(const CoreManager&) = delete;
  CoreManager& operator=(const CoreManager&) = delete;

  [[nodiscard]] CoreServices& services() { return *services_; }
  [[nodiscard]] CoreRunState& run_state() { return run_state_; }
  [[nodiscard]] const CoreRunState& run_state() const { return run_state_; }

  // Logs a change of mode, then sets it and clears the start-up error under that error's mutex.
  void mark_running(RunningMode mode);
  // Logs a change of mode, clears the readiness bit (when set) and sets NotRunning; the start-up
  // error stays.
  void mark_not_running();

  [[nodiscard]] std::uint64_t readiness() const { return readiness_.load(); }
  // word := (word | 1) + 2; answers the new word, the token of this start.
  std::uint64_t set_readiness_bit();
  // word := (token & ~1) + 2, only when the word still is `token` (nothing happened since).
  bool clear_readiness_from(std::uint64_t token);

  void store_sidecar_child(std::shared_ptr<SidecarChild> child) { child_.store(std::move(child)); }
  // Empties the slot; answers the child only when nobody else holds it (it is then the only holder).
  [[nodiscard]] std::shared_ptr<SidecarChild> take_sidecar_child();
  // The handle itself, shared: while held, `take_sidecar_child` answers none.
  [[nodiscard]] std::shared_ptr<SidecarChild> sidecar_child() const { return child_.load(); }
  [[nodiscard]] std::optional<std::uint32_t> sidecar_pid() const;
  // Replacing or emptying the slot releases the previous job, which kills its group once nobody
  // else holds it.
  void store_sidecar_job(std::shared_ptr<SidecarJob> job) { job_.store(std::move(job)); }
  [[nodiscard]] std::shared_ptr<SidecarJob> sidecar_job() const { return job_.load(); }
  // The Sidecar's last output lines; emptied when the core stops.
  [[nodiscard]] logging::CoreLogBuffer& core_log() { return core_log_; }

  // Stored only while nothing runs; a running core drops it.
  void record_core_startup_error(CoreStartupError error);
  [[nodiscard]] std::optional<CoreStartupError> startup_error() const;
  // The answer of `get_core_startup_error`: {"kind", "detail"}, or null.
  [[nodiscard]] nlohmann::ordered_json startup_error_json() const;

  [[nodiscard]] UpdateDebounce& last_update() { return last_update_; }
  [[nodiscard]] PendingFailures& pending_failures() { return *pending_failures_; }
  [[nodiscard]] SidecarFailure& sidecar_failure() { return sidecar_failure_; }
  // The owner session, the owner monitor's generation and the service notices.
  [[nodiscard]] ServiceSessionState& service_session() { return service_session_; }

  // The lifecycle lock: keeps changes of the core's process and mode apart.
  [[nodiscard]] runtime::Task<LockGuard> lock_lifecycle() { return draft::wait_gate(lifecycle_gate()); }
  // The maintenance lock: the commit of the service's provider caches, the service's install,
  // reinstall and repair, and the backup restore never overlap. The commit takes it instead of the
  // service-operation slot, so a commit is not seen as a service operation in flight.
  [[nodiscard]] runtime::Task<LockGuard> lock_maintenance() { return draft::wait_gate(maintenance_gate()); }
  // The tasks parked on the maintenance lock (for tests and diagnostics).
  [[nodiscard]] std::size_t maintenance_waiters() { return maintenance_gate_.wake_list().waiting(); }
  // The slot of the task that holds the core-execution lock; read and written under its own lock.
  [[nodiscard]] runtime::Task<LockGuard> lock_execution_task() { return draft::wait_gate(execution_gate()); }
  [[nodiscard]] std::optional<runtime::JoinHandle<void>>& execution_lock_task(const LockGuard&) {
    return execution_lock_task_;
  }

  std::atomic<bool> update_in_progress{false};
  std::atomic<bool> handoff_watcher_active{false};

 private:
  std::shared_ptr<draft::EditGate> lifecycle_gate() { return {shared_from_this(), &lifecycle_gate_}; }
  std::shared_ptr<draft::EditGate> execution_gate() { return {shared_from_this(), &execution_gate_}; }
  std::shared_ptr<draft::EditGate> maintenance_gate() { return {shared_from_this(), &maintenance_gate_}; }

  std::shared_ptr<CoreServices> services_;
  CoreRunState run_state_;
  std::atomic<std::shared_ptr<SidecarChild>> child_;
  UpdateDebounce last_update_;
  std::atomic<std::shared_ptr<SidecarJob>> job_;
  logging::CoreLogBuffer core_log_;
  std::atomic<std::uint64_t> readiness_{0};
  mutable std::mutex startup_mu_;
  std::optional<CoreStartupError> startup_error_;
  draft::EditGate execution_gate_;
  std::optional<runtime::JoinHandle<void>> execution_lock_task_;
  draft::EditGate lifecycle_gate_;
  draft::EditGate maintenance_gate_;
  std::shared_ptr<PendingFailures> pending_failures_;
  SidecarFailure sidecar_failure_;
  ServiceSessionState service_session_;
};

}  // namespace tolvane::core::manager
