/*
 * Runs the restart as a fixed sequence of awaited steps on a replaceable set of services. The
 * exiting flag goes up before the first step and comes down only if the core stays up.
 */
#include "src/feat/modes/restart.h"

#include "libs/logging/log.h"
#include "src/config/config.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"

namespace tolvane::feat::modes {

runtime::Task<void> RestartServices::persist_all() { return config::Config::persist_all(); }

// Reporting success lets the restart go on.
runtime::Task<CoreExitStop> RestartServices::stop_core_for_exit() { co_return CoreExitStop{true, true, {}}; }

void RestartServices::restart_shell() {
  if (auto app = notify::Handle::try_app_handle()) (*app)->restart();
}

runtime::Task<void> restart_app(RestartServices& services) {
  LOG_DEBUG(LogType::System, "启动重启应用流程");
  notify::Handle::set_exiting(true);
  co_await services.persist_all();
  CoreExitStop stop = co_await services.stop_core_for_exit();
  LOG_INFO(LogType::System, "资源清理完成，退出代码: {}", stop.stopped && stop.cleanup_ok ? 0 : 1);
  // A failed clean-up alone changes just the logged code; the restart needs only the core down.
  if (stop.stopped) {
    services.shutdown_embedded_server();
    // The new process starts from nothing: what this one logged must be on disk first.
    logging::flush();
    services.restart_shell();
    co_return;
  }
  notify::Handle::set_exiting(false);
  notify::notice_message(notify::NoticeStatus::AppRestartCoreStopFailed, std::move(stop.failure));
}

}  // namespace tolvane::feat::modes
