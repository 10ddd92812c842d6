/*
 * Carries out the stop and clean-up steps as coroutines that share one manager and return the
 * first failing Status unchanged. The running mode is read from the manager's run state at each
 * step, not handed from one to the next, so it must not change in between. A full stop goes from
 * the proxy to the core, while a roll-back ends by resetting the mode.
 */
#include "src/core/manager/lifecycle.h"

#include "src/core/manager/sidecar.h"

namespace tolvane::core::manager {

runtime::Task<Status> stop_core_inner(std::shared_ptr<CoreManager> manager) {
  RunningMode mode = manager->run_state().running_mode();
  if (mode != RunningMode::NotRunning) {
    Status cleared = co_await manager->services().proxy_clear();
    if (!cleared) co_return cleared;
  }
  co_return co_await stop_core_by_mode(std::move(manager));
}

runtime::Task<Status> stop_core_by_mode(std::shared_ptr<CoreManager> manager) {
  // The log is emptied before the mode is read, so it is lost even when nothing runs or the stop
  // then fails.
  manager->core_log().clear();
  switch (manager->run_state().running_mode()) {
    case RunningMode::NotRunning: co_return Status{};
    case RunningMode::Sidecar: co_return co_await stop_sidecar(std::move(manager));
    case RunningMode::Service: {
      Status stopped = co_await manager->services().stop_core_by_service(manager);
      if (!stopped) co_return stopped;
      manager->mark_not_running();
      co_return Status{};
    }
  }
  co_return Status{};
}

runtime::Task<void> reset_to_not_running(std::shared_ptr<CoreManager> manager) {
  (void)co_await manager->services().proxy_stop_guard();
  manager->mark_not_running();
}

runtime::Task<Status> clear_proxy_and_stop_sidecar(std::shared_ptr<CoreManager> manager) {
  Status cleared = co_await manager->services().proxy_clear();
  if (!cleared) co_return cleared;
  co_return co_await stop_sidecar(std::move(manager));
}

runtime::Task<Status> roll_back_sidecar(std::shared_ptr<CoreManager> manager) {
  if (manager->run_state().running_mode() == RunningMode::Sidecar) {
    // The pointer is copied here, not moved, because the reset below still needs it.
    Status stopped = co_await clear_proxy_and_stop_sidecar(manager);
    if (!stopped) co_return stopped;
  }
  co_await reset_to_not_running(std::move(manager));
  co_return Status{};
}

}  // namespace tolvane::core::manager
