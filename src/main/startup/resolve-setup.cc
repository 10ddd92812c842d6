/*
 * Runs the start-up steps in the order their results are needed: the profile list is repaired
 * before the language and the runtime configuration depend on it, and TUN is settled before that
 * configuration is generated. Errors are logged at the step that met them; only the outcome of the
 * chain items is carried on, as a flag that gates two later steps. The guard of the configuration
 * update is taken first and later handed to the core's task, which lets it go. Two further jobs
 * run detached on the blocking pool.
 */
#include "src/main/startup/resolve-setup.h"

#include "libs/base/package-version.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/home-init.h"
#include "src/config/startup-update.h"
#include "src/notify/handle.h"
#include "src/main/startup/core-data-files.h"
#include "src/main/startup/profile-migration.h"
#include "src/main/startup/runtime-config.h"
#include "src/main/startup/services-stage.h"
#include "src/main/startup/startup-script.h"
#include "trace-sink/span-scope.h"

namespace tolvane::main::startup {

using config::Config;
using core::manager::ServiceHealth;
using notify::Handle;

// The lock is taken before the settings are read, so the check and the change form one step
// against other holders of it.
runtime::Task<void> turn_off_tun_without_service(std::shared_ptr<StartupServices> services) {
  auto lock = co_await Config::acquire_update_lock();
  auto settings = (co_await Config::global())->settings()->committed();
  // An unset value compares unequal to true and counts as off.
  if (settings->enable_tun_mode != std::optional<bool>(true)) co_return;
  // One captured state answers all four questions, so they are judged on the same reading.
  const auto state = services->capture_runtime_state();
  if (state.service.kind != ServiceHealth::Kind::NotInstalled || state.is_admin || state.op_in_flight || state.pending)
    co_return;
  LOG_INFO(LogType::Setup, "Service is not installed; turning TUN mode off so the Core can start on Sidecar");
  if (Status off = co_await Config::turn_off_tun_mode(); !off)
    LOG_ERROR(LogType::Setup, "failed to turn TUN mode off at startup: {}", off.error().full());
}

namespace {

// The first core start, with the start-up's configuration update held until it has ended.
runtime::Task<void> init_core_holding(std::shared_ptr<StartupServices> services, config::ConfigLockGuard update) {
  co_await init_core_task(std::move(services));
  // Released explicitly as soon as the core start has ended, whether it succeeded or was reported
  // as failed, instead of when the coroutine's frame goes.
  update.reset();
}

}  // namespace

runtime::Task<void> resolve_setup(std::shared_ptr<StartupServices> services) {
  // Before the first wait: no page command may find the start-up's changes unmarked.
  config::ConfigLockGuard startup_update = config::begin_startup_update();
  LOG_INFO(LogType::ClashZeltoTam, "Version: {}", kPackageVersion);
  if (Status migrated = co_await migrate_update_intervals(); !migrated) LOG_FAILURE(LogType::Setup, migrated.error());
  if (Status script = co_await run_startup_script(); !script) LOG_FAILURE(LogType::Setup, script.error());
  co_await services->configure_service_client();

  // Stays false only when adding an item failed. A list that was not loaded counts as ready,
  // because `ensure_global_chain_items` answers it with success.
  bool items_ready = false;
  if (Status items = co_await ensure_global_chain_items(); !items) {
    LOG_FAILURE(LogType::Setup, items.error());
  } else {
    items_ready = true;
    co_await apply_startup_language();
  }

  // Only an explicit true hides the window; an unset value shows it.
  const bool silent = (co_await Config::global())->settings()->committed()->enable_silent_start == std::optional<bool>(true);
  co_await services->create_window(!silent);
  // Has to come before the runtime configuration is generated, which would otherwise still be
  // built with TUN on.
  co_await turn_off_tun_without_service(services);
  auto copy = copy_core_data_files([services] { return services->resources_dir(); });
  if (Status copied = co_await std::move(copy); !copied) LOG_FAILURE(LogType::Setup, copied.error());
  if (Status dns = co_await config::init_dns_config(); !dns)
    LOG_WARN(LogType::Setup, "DNS config initialization failed: {}", dns.error().full());
  if (items_ready)
    if (Status prepared = co_await prepare_runtime_config(services); !prepared) LOG_FAILURE(LogType::Setup, prepared.error());
  // Runs even when the preparation was skipped or failed, and then generates a configuration if
  // the runtime layer holds none.
  co_await verify_runtime_config();

  // From here the core's task owns the guard, so the update ends with the core start and not with
  // the slower branches of the services stage.
  auto core_task = runtime::spawn(init_core_holding(services, std::move(startup_update)));
  // Waits for every branch, the pending-update dialog included, so the refreshes and the done mark
  // below come only after the user has answered it.
  discard(co_await resolve_setup_services(services, std::move(core_task)),
          "the core start-up task reported its own failure");
  Handle::request_refresh(notify::RefreshKind::ClashConfig);
  if (Status refreshed = co_await services->tray()->refresh_after_startup(); !refreshed)
    LOG_FAILURE(LogType::Setup, refreshed.error());
  services->mark_resolve_done();
  LOG_DEBUG(LogType::Setup, "start-up sequence done");
}

runtime::Task<void> resolve_setup_task(std::shared_ptr<StartupServices> services) {
  // A local of this coroutine, so the span lives until the awaited sequence has ended.
  trace_sink::Span span("resolve_setup");
  co_await trace_sink::in_span(span, resolve_setup(std::move(services)));
}

void spawn_scheme_and_server_jobs(std::shared_ptr<StartupServices> services) {
  // Each job captures its own reference to the services, since nothing waits for it and the caller
  // may be gone first.
  runtime::spawn(runtime::spawn_blocking([services] {
    if (Status registered = services->register_url_scheme(); !registered) LOG_FAILURE(LogType::Setup, registered.error());
    else LOG_DEBUG(LogType::Setup, "the desktop knows the program as the handler of its links");
  }));
  runtime::spawn(runtime::spawn_blocking([services] { services->check_server_reserved(); }));
}

}  // namespace tolvane::main::startup
