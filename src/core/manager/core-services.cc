/*
 * Supplies the default bodies behind the core manager's calls into the rest of the program. The
 * proxy, tray, selection and validation steps succeed without doing anything, while the service,
 * lock and configuration steps forward to the code that does the work. Calls that may block run on
 * the blocking pool, with shared pointers copied into the job. Steps that read the global
 * configuration store ask for it with try_global and have an answer ready for when there is none
 * yet.
 */
#include "src/core/manager/core-services.h"

#include <unistd.h>


#include "core-controller/client/mihomo.h"
#include "src/config/config.h"
#include "src/config/port-check.h"
#include "src/core/manager/service-actions.h"
#include "src/core/manager/core-config-test.h"
#include "src/core/manager/service-mode.h"
#include "src/notify/handle.h"
#include "service-client/core-takeover.h"
#include "src/utils/dirs.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;

bool CoreServices::app_is_admin() { return ::geteuid() == 0; }

void CoreServices::set_app_core_mode(std::string mode) {
  std::lock_guard lock(mode_mu_);
  core_mode_ = std::move(mode);
}

// Answers a copy made under the mutex, so a reader on another thread keeps its text when
// set_app_core_mode replaces the stored one.
std::string CoreServices::app_core_mode() const {
  std::lock_guard lock(mode_mu_);
  return core_mode_;
}

runtime::Task<Status> CoreServices::proxy_apply() { co_return Status{}; }
runtime::Task<Status> CoreServices::update_tray_menu() { co_return Status{}; }
runtime::Task<Status> CoreServices::proxy_clear() { co_return Status{}; }
runtime::Task<bool> CoreServices::proxy_stop_guard() { co_return true; }
runtime::Task<Status> CoreServices::proxy_refresh_guard() { co_return Status{}; }

runtime::Task<void> CoreServices::activate_selected_nodes_and_wait() { co_return; }
runtime::Task<Result<ConfigUpdateOutcome>> CoreServices::validate_runtime_config(std::string) {
  co_return ConfigUpdateOutcome::valid();
}

runtime::Task<Result<bool>> CoreServices::is_service_registered() {
  // The job gets its own shared pointer, which keeps the queries alive on the pool thread whatever
  // happens to this object's member meanwhile.
  auto queries = service_queries;
  auto job = [queries] { return queries->service_registered(service_client::kServiceName); };
  auto op = runtime::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}
runtime::Task<Result<ServiceInstallation>> CoreServices::inspect_installation() {
  auto queries = service_queries;
  auto op = queries->inspect_installation({});
  auto status = co_await std::move(op);
  if (!status) co_return fail(std::move(status).error());
  // The inspection's success is the whole evidence: it becomes installed = true, and a failure is
  // passed on as an error, so installed = false is not answered here.
  co_return ServiceInstallation{true};
}
runtime::Task<Status> CoreServices::ensure_service_stopped() {
  auto queries = service_queries;
  auto job = [queries] { return queries->ensure_service_stopped(); };
  auto op = runtime::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}
runtime::Task<Status> CoreServices::stop_core_by_service(std::shared_ptr<CoreManager> manager) {
  // The namespace must be spelled out: the bare name would find this member function first and the
  // call would go round endlessly. The parameter of the same name does not get in the way, because
  // only namespaces and types are looked up before "::".
  return manager::stop_core_by_service(std::move(manager));
}

runtime::Task<Status> CoreServices::verify_sidecar_takeover() {
  return service_client::verify_sidecar_takeover(service_queries, execution_settings);
}

namespace {

// Wraps the real lock in the opaque holder type; hold_execution_lock recognises this type again
// and moves the lock out of it.
struct HeldExecutionLock : ExecutionLockHolder {
  explicit HeldExecutionLock(service_client::CoreExecutionLock l) : lock(std::move(l)) {}
  service_client::CoreExecutionLock lock;
};

// A holder of another kind (a test's) is kept until the signal settles.
runtime::Task<void> keep_until_released(std::unique_ptr<ExecutionLockHolder> holder, ReleaseReceiver release) {
  // The holder is a parameter and so lives in the coroutine's frame: it survives the wait and is
  // let go only once the signal has settled.
  co_await release.settled();
  holder.reset();
}

}  // namespace

runtime::Task<Result<std::unique_ptr<ExecutionLockHolder>>> CoreServices::acquire_execution_lock() {
  // The owner thread reports once it holds the files (or failed); that wait blocks.
  // Built as named locals first: a capturing lambda inside co_await is freed twice by g++ 12.
  auto job = [settings = execution_settings, queries = service_queries]() -> Result<std::unique_ptr<ExecutionLockHolder>> {
    auto lock = service_client::acquire_core_execution_lock(settings, *queries);
    if (!lock) return std::unexpected(std::move(lock).error());
    return std::make_unique<HeldExecutionLock>(std::move(*lock));
  };
  auto op = runtime::spawn_blocking(std::move(job));
  co_return co_await std::move(op);
}

runtime::JoinHandle<void> CoreServices::hold_execution_lock(std::unique_ptr<ExecutionLockHolder> holder, pid_t pid,
                                                            ReleaseReceiver release) {
  // A real lock moves into a task that knows both the child's pid and the release signal. A holder
  // of another type follows the signal alone, as the pid is not handed on. In both cases the task
  // owns what keeps the lock, and the emptied wrapper ends with this call.
  if (auto* held = dynamic_cast<HeldExecutionLock*>(holder.get()))
    return runtime::spawn(service_client::hold_core_execution_lock(std::move(held->lock),
                                                                   static_cast<std::uint32_t>(pid), std::move(release)));
  return runtime::spawn(keep_until_released(std::move(holder), std::move(release)));
}

std::shared_ptr<core_controller::Mihomo> CoreServices::mihomo() {
  // Before the application handle exists the answer is null, so callers have to test it.
  auto app = notify::Handle::try_app_handle();
  return app ? app->try_state<core_controller::Mihomo>() : nullptr;
}

runtime::Task<Result<fs::path>> CoreServices::generate_runtime_file() { return config::Config::generate_file(); }
runtime::Task<Result<std::string>> CoreServices::runtime_yaml_text() { return config::Config::runtime_yaml_text(); }
runtime::Task<Result<fs::path>> CoreServices::write_runtime_file(std::string text) {
  return config::Config::write_runtime_file(std::move(text));
}

std::optional<std::string> CoreServices::clash_core() {
  if (auto store = config::Config::try_global()) return store->settings()->latest()->clash_core;
  return std::nullopt;
}

bool CoreServices::tun_mode_on() {
  // A setting that was never made counts as off, the same as having no store.
  if (auto store = config::Config::try_global()) return store->settings()->latest()->enable_tun_mode.value_or(false);
  return false;
}
runtime::Task<draft::DraftEditGuard> CoreServices::acquire_config_update_lock() {
  return config::Config::acquire_update_lock();
}
runtime::Task<Status> CoreServices::turn_off_tun_mode() { return config::Config::turn_off_tun_mode(); }
runtime::Task<Status> CoreServices::generate_runtime_config() { return config::Config::generate(); }

std::optional<std::string> CoreServices::recorded_port_move_failure() {
  auto store = config::Config::try_global();
  return store ? store->mixed_port().failure() : std::nullopt;
}
runtime::Task<Result<bool>> CoreServices::ensure_mixed_port() {
  // Static because the task is returned without being awaited: a local object would end with this
  // call, while the task may still refer to it.
  static config::port::MixedPortServices no_service;
  return config::port::ensure_mixed_port(no_service);
}
// The check that failed or moved the port built the store: it is there to hold the record.
void CoreServices::report_port_move_failure(const Error& error) {
  if (auto store = config::Config::try_global()) config::port::report_move_failure(store->mixed_port(), error);
}
void CoreServices::take_mixed_fallback_notice() {
  if (auto store = config::Config::try_global()) config::port::take_fallback_notice(store->mixed_port());
}

runtime::Task<Status> CoreServices::uninstall_service(std::shared_ptr<CoreManager> manager) {
  // The removal is asked for as a readiness reading: UninstallRequired selects the action, and no
  // reason text goes with it.
  return run_privileged_service_action(std::move(manager), ServiceReadiness{ServiceReading::Kind::UninstallRequired, {}});
}

Result<fs::path> CoreServices::home_dir() { return utils::dirs::app_home_dir(); }

Result<fs::path> CoreServices::resources_dir() { return utils::dirs::app_resources_dir(); }

Result<fs::path> CoreServices::executable_dir() { return default_core_test_setup().executable_dir(); }

}  // namespace tolvane::core::manager
