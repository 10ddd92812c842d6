#include "src/feat/window/quit.h"

#include <optional>

#include "libs/logging/log.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/notify/handle.h"
#include "src/notify/notification.h"

namespace tolvane::feat::window {

using notify::Handle;

namespace {

runtime::Task<std::optional<Status>> stop_joined(runtime::JoinHandle<Status> stop) { co_return co_await stop.join(); }

// The stop on a task of its own, waited for at most `limit`: past it the task is left to end alone.
runtime::Task<Status> within(std::chrono::nanoseconds limit, runtime::Task<Status> op) {
  auto task = runtime::spawn(std::move(op));
  auto waited = co_await runtime::timeout(limit, stop_joined(task));
  if (waited) {
    if (*waited) co_return std::move(**waited);
    co_return fail("the core stop ended without an answer");
  }
  task.abort();
  co_return std::unexpected(std::move(waited).error().context(
      fmt::format("the core stop did not end within {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
}

runtime::Task<Status> controlled_stop(std::shared_ptr<ExitServices> services) { co_return co_await services->stop_core(); }
runtime::Task<Status> forced_stop(std::shared_ptr<ExitServices> services) {
  co_return co_await services->stop_core_leaving_desktop_proxy();
}

// An unprompted stop runs on tasks of their own that may outlive the wait: they hold the services.
runtime::Task<CleanupOutcome> stop_for_exit(std::shared_ptr<ExitServices> held, QuitKind kind) {
  LOG_DEBUG(LogType::System, "Stopping core for interactive quit or restart");
  ExitServices& services = *held;
  const bool unprompted = kind == QuitKind::Unprompted;
  CleanupOutcome outcome;
  // (No co_await inside a condition or a conditional expression: GCC 12 mis-frames them.)
  Status stopped;
  if (unprompted) stopped = co_await within(kUnpromptedStopLimit, controlled_stop(held));
  else stopped = co_await services.stop_core();
  if (stopped) {
    outcome.all_cleanup_successful = outcome.core_stopped = true;
    // A run whose core never got ready has cleared nothing: an earlier run's leftover goes now.
    Status put = co_await services.put_back_leftover();
    discard(put, "the put-back logs its own failure; the kept values stay for the next run");
  } else {
    const std::string chain = stopped.error().full();
    outcome.first_error = chain;
    const bool no_put_back = put_back_cannot_succeed(stopped.error());
    if (no_put_back)
      warn_stopping_without_put_back(stopped.error());
    else if (unprompted)
      LOG_WARN(LogType::Window, "Controlled core stop failed; the quit was not asked for interactively and goes on: {}", chain);
    else
      LOG_WARN(LogType::Window, "Controlled core stop failed; interactive quit or restart must remain cancelled: {}", chain);
    if (no_put_back || unprompted) {
      Status forced;
      if (unprompted) forced = co_await within(kForcedStopLimit, forced_stop(held));
      else forced = co_await services.stop_core_leaving_desktop_proxy();
      if (forced) outcome.core_stopped = true;
      else LOG_WARN(LogType::Window, "The core did not stop without the put-back either: {}", forced.error().full());
    }
  }
  LOG_INFO(LogType::System, "Interactive cleanup complete - core stopped: {}, all cleanup successful: {}",
           outcome.core_stopped, outcome.all_cleanup_successful);
  co_return outcome;
}

}  // namespace

runtime::Task<CleanupOutcome> stop_core_for_exit(ExitServices& services) {
  // Interactive: no task of its own, so the caller's services outlive every use.
  co_return co_await stop_for_exit(std::shared_ptr<ExitServices>(std::shared_ptr<ExitServices>{}, &services), QuitKind::Interactive);
}

runtime::Task<bool> quit(std::shared_ptr<ExitServices> services, QuitKind kind) {
  LOG_DEBUG(LogType::System, "启动退出流程");
  Handle::set_exiting(true);
  co_await services->persist_all();
  const CleanupOutcome outcome = co_await stop_for_exit(services, kind);
  const int code = outcome.all_cleanup_successful ? 0 : 1;
  LOG_INFO(LogType::System, "资源清理完成，退出代码: {}", code);
  if (outcome.core_stopped || kind == QuitKind::Unprompted) {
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
