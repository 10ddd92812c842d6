// What the core manager calls in the rest of the program, as one interface handed to it when it is
// built. Each group's default body is the interim behaviour until its own subsystem exists: the
// system proxy touches nothing, no selection is restored and the TUN check does nothing. The
// privileged service is asked through `service_queries`, which answers "no service" until the
// program hands in its pipe client. The takeover check and the machine-wide core-execution lock
// are the service client's, over the places `execution_settings` names. The program object overrides what
// exists; tests override what they watch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/task.h"
#include "service-client/core-execution-lock.h"
#include "service-client/service-ipc.h"
#include "service-client/service-queries.h"
#include "service-client/stop-signal.h"
#include "src/core/manager/outcome.h"

namespace tolvane::core_controller {
class Mihomo;
}  // namespace tolvane::core_controller

namespace tolvane::core::manager {

class CoreManager;

// Whatever keeps the machine-wide core-execution lock while it lives; opaque to the core manager.
class ExecutionLockHolder {
 public:
  virtual ~ExecutionLockHolder() = default;
};

// The release signal of a Sidecar: its watcher holds the sender and sends when the child has ended;
// the task that holds the core-execution lock for that child listens on the receiver. A sender
// dropped unsent leaves that task to watch the child's own end.
using ReleaseSender = service_client::StopSender;
using ReleaseReceiver = service_client::StopReceiver;

// What the installation inspection of the privileged service learned; with no service, nothing.
struct ServiceInstallation {
  bool installed = false;
};

class CoreServices {
 public:
  virtual ~CoreServices() = default;

  // --- The embedded server: its PAC route is open while a core runs.
  virtual void set_core_available(bool /*available*/) {}

  // --- The platform record (interim): administrator means effective uid 0; the running mode's
  // text as the system information shows it.
  [[nodiscard]] virtual bool app_is_admin();
  virtual void set_app_core_mode(std::string mode);
  [[nodiscard]] std::string app_core_mode() const;

  // --- The TUN check that every run-state publication starts as a detached task (it turns TUN
  // mode off when the run state cannot carry it); interim: nothing to check.
  virtual void start_tun_check() {}

  // --- System-proxy control; interim: every step succeeds and touches nothing.
  virtual runtime::Task<Status> proxy_apply();
  virtual runtime::Task<Status> proxy_clear();
  // Stops the guard and waits for it (at most 10 s); answers whether it finished in time.
  virtual runtime::Task<bool> proxy_stop_guard();
  virtual runtime::Task<Status> proxy_refresh_guard();

  // --- Puts the remembered proxy selections back into the core (the program's selections,
  // `SelectedNodes::activate_selected_nodes_and_wait`); default: returns.
  virtual runtime::Task<void> activate_selected_nodes_and_wait();
  // Moves the selections' activation generation on, so an activation still running for an earlier
  // configuration stops; interim: there is none.
  virtual void advance_selection_generation() {}

  // --- The core's own check of a runtime configuration text; the default has no core to ask and
  // answers Valid. The program checks with its validator.
  virtual runtime::Task<Result<ConfigUpdateOutcome>> validate_runtime_config(std::string text);

  // --- The privileged service, through `service_queries` (the registration and stop checks on
  // the blocking pool).
  virtual runtime::Task<Result<bool>> is_service_registered();
  virtual runtime::Task<Result<ServiceInstallation>> inspect_installation();
  virtual runtime::Task<Status> ensure_service_stopped();
  // Asks the service to stop the core it runs for this owner (`stop_core_by_service` of
  // service-mode.h).
  virtual runtime::Task<Status> stop_core_by_service(std::shared_ptr<CoreManager> manager);
  // A refused Sidecar start is handed here first: service management stores a service process
  // that runs without answering as the health `Unavailable`; interim: nothing is stored.
  virtual void note_failed_sidecar_start(const Error& /*refusal*/) {}

  // --- The privileged service's client: its socket and service manager folders and the
  // connection settings. None: this program asks no service (a test of the Sidecar alone).
  std::shared_ptr<const service_client::ServiceIpc> service_ipc;

  // --- The tray menu, rebuilt after a service operation and a Service-mode start's probe; the
  // default has no tray.
  [[nodiscard]] virtual runtime::Task<Status> update_tray_menu();

  // --- The machine-wide core-execution lock and the takeover check before a Sidecar starts.
  // Where the lock's files and the running processes are; the machine's own by default.
  service_client::CoreExecutionSettings execution_settings;
  // What those ask of the privileged service; with no service, that there is none.
  std::shared_ptr<const service_client::ServiceQueries> service_queries =
      std::make_shared<service_client::ServiceQueries>();
  virtual runtime::Task<Status> verify_sidecar_takeover();
  virtual runtime::Task<Result<std::unique_ptr<ExecutionLockHolder>>> acquire_execution_lock();
  // Starts the task that keeps the holder for the child `pid` until the release signal comes or
  // the child is gone.
  virtual runtime::JoinHandle<void> hold_execution_lock(std::unique_ptr<ExecutionLockHolder> holder, pid_t pid,
                                                        ReleaseReceiver release);

  // --- The settings and the configuration store's steps of a core change. TUN mode counts as on
  // only when `enable_tun_mode` is true in the latest settings, read anew at each call.
  [[nodiscard]] virtual bool tun_mode_on();
  virtual runtime::Task<draft::DraftEditGuard> acquire_config_update_lock();
  virtual runtime::Task<Status> turn_off_tun_mode();
  // The runtime configuration generated again from the latest profile list, as the runtime draft.
  virtual runtime::Task<Status> generate_runtime_config();

  // --- The mixed-port check of the start-up start: the failure of an earlier move, the check that
  // moves the port (answers whether it moved), the record of a failed move, and the notice of a
  // pending move. The check asks `mixed_port_services`; the program hands in its own.
  [[nodiscard]] virtual std::optional<std::string> recorded_port_move_failure();
  virtual runtime::Task<Result<bool>> ensure_mixed_port();
  virtual void report_port_move_failure(const Error& error);
  virtual void take_mixed_fallback_notice();

  // --- The service's removal (the privileged Uninstall action, which refreshes the health).
  virtual runtime::Task<Status> uninstall_service(std::shared_ptr<CoreManager> manager);

  // --- The core's controller client; default the one the application registered, none before.
  [[nodiscard]] virtual std::shared_ptr<core_controller::Mihomo> mihomo();

  // --- The configuration store: the runtime file for the core, and the core it names.
  // Generated and written unchanged (the administrator's start).
  virtual runtime::Task<Result<std::filesystem::path>> generate_runtime_file();
  virtual runtime::Task<Result<std::string>> runtime_yaml_text();
  virtual runtime::Task<Result<std::filesystem::path>> write_runtime_file(std::string text);
  // The latest `clash_core`, unset when the settings name none.
  [[nodiscard]] virtual std::optional<std::string> clash_core();
  [[nodiscard]] virtual Result<std::filesystem::path> home_dir();
  // Where the core executables are: the folder of the program's own executable.
  [[nodiscard]] virtual Result<std::filesystem::path> executable_dir();
  // Where the service, its installer and its uninstaller are: the resource folder.
  [[nodiscard]] virtual Result<std::filesystem::path> resources_dir();

 private:
  mutable std::mutex mode_mu_;
  std::string core_mode_ = "NotRunning";
};

}  // namespace tolvane::core::manager
