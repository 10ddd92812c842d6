/*
 * Carries out the steps that the ways out ask for, by handing each one to the configuration, the
 * core manager, the system-proxy code or the embedded server. The core and system-proxy objects
 * may be absent, and then the step reports success, so a program without them can still exit
 * cleanly. The core can be stopped in two ways: through the core manager's ordinary stop, or by
 * hand under its lifecycle lock without a put-back.
 */
#include "src/feat/window/exit-services.h"

#include "core-controller/client/mihomo.h"
#include "libs/logging/log.h"
#include "core-controller/client/stream-registry.h"
#include "src/config/config.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/lifecycle.h"
#include "src/feat/sysopt/proxy-control.h"
#include "src/notify/handle.h"
#include "src/utils/server/embedded-server.h"

namespace tolvane::feat::window {

runtime::Task<void> ExitServices::persist_all() { return config::Config::persist_all(); }

// Does nothing when there is no application handle or no registered client, so it can be called at
// any stage of the program's life.
void ExitServices::clear_ws_connections() {
  auto app = notify::Handle::try_app_handle();
  auto mihomo = app ? app->try_state<core_controller::Mihomo>() : nullptr;
  if (!mihomo) return;
  discard(core_controller::clear_ws_connections(*mihomo->connection_manager()), "closing the streams always succeeds");
}

runtime::Task<Status> ProgramExitServices::stop_core() {
  if (!core_) co_return Status{};  // a program without a core manager has no core to stop
  co_return co_await core::manager::stop_core(core_);
}

runtime::Task<Status> ExitServices::put_back_leftover() { co_return Status{}; }

bool put_back_cannot_succeed(const Error& stop_failure) { return stop_failure.is(ErrorKind::Unavailable); }

void warn_stopping_without_put_back(const Error& stop_failure) {
  LOG_WARN(LogType::Window,
           "The desktop's proxy settings cannot be put back here; the kept values stay for the next run and the core is "
           "stopped without the put-back: {}",
           stop_failure.full());
}

runtime::Task<Status> ProgramExitServices::stop_core_leaving_desktop_proxy() {
  if (!core_) co_return Status{};
  // The lock stays held until the coroutine returns, so the guard's end and the core's stop form
  // one step for others that take this lock.
  auto lifecycle = co_await core_->lock_lifecycle();
  // The guard would write the proxy again once the core is gone.
  (void)co_await core_->services().proxy_stop_guard();
  co_return co_await core::manager::stop_core_by_mode(core_);
}

runtime::Task<Status> ProgramExitServices::put_back_leftover() {
  if (!sysopt_) co_return Status{};
  co_return co_await sysopt::proxy_control::put_back_leftover(*sysopt_);
}

void ProgramExitServices::shutdown_embedded_server() { server_.shutdown(); }

}  // namespace tolvane::feat::window
