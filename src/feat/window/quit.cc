#include "src/feat/window/quit.h"

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"

namespace tolvane::feat::window {

using notify::Handle;

runtime::Task<CleanupOutcome> stop_core_for_exit(ExitServices& services) {
  LOG_DEBUG(LogType::System, "Stopping core for interactive quit or restart");
  CleanupOutcome outcome;
  if (Status stopped = co_await services.stop_core(); !stopped) {
    const std::string chain = stopped.error().full();
    LOG_WARN(LogType::Window, "Controlled core stop failed; interactive quit or restart must remain cancelled: {}", chain);
    outcome.first_error = chain;
  } else {
    outcome.all_cleanup_successful = outcome.core_stopped = true;
  }
  LOG_INFO(LogType::System, "Interactive cleanup complete - core stopped: {}, all cleanup successful: {}",
           outcome.core_stopped, outcome.all_cleanup_successful);
  co_return outcome;
}

runtime::Task<bool> quit(std::shared_ptr<ExitServices> services) {
  LOG_DEBUG(LogType::System, "启动退出流程");
  Handle::set_exiting(true);
  co_await services->persist_all();
  const CleanupOutcome outcome = co_await stop_core_for_exit(*services);
  const int code = outcome.all_cleanup_successful ? 0 : 1;
  LOG_INFO(LogType::System, "资源清理完成，退出代码: {}", code);
  if (outcome.core_stopped) {
    services->shutdown_embedded_server();
    if (auto app = Handle::try_app_handle()) (*app)->exit(code);
    co_return false;
  }
  // The program stays up: the front end must hear events again, the first of them this notice.
  Handle::set_exiting(false);
  notify::notice_message(notify::NoticeStatus::AppQuitCoreStopFailed, outcome.first_error.value_or(""));
  co_return true;
}

}  // namespace tolvane::feat::window
