// The commands that act on the application as a whole: quit, restart, lightweight mode, the proxy
// environment copy and the loopback tool, and the handler of the application update, whose body
// lives with its feature. The first four never fail: what goes wrong inside
// them is logged or sent as a notice by the operation itself, so the page always hears null.
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/feat/window/quit.h"
#include "src/feat/modes/restart.h"

namespace tolvane::cmd::body {

// A quit that went ahead has asked the shell to exit, so the answer may never arrive; one whose
// core did not stop leaves the program up and the page learns why from the quit's notice.
runtime::Task<CommandResult> exit_app(CommandServices& services, Args) {
  auto op = feat::window::quit(services.exit_services());
  // A cancelled quit has sent its notice already; the answer is the same either way.
  [[maybe_unused]] const bool cancelled = co_await std::move(op);
  co_return Json();
}

// A restart that went ahead replaces the process, so only a called-off one is answered.
runtime::Task<CommandResult> restart_app(CommandServices& services, Args) {
  auto op = feat::modes::restart_app(services.restart_services());
  co_await std::move(op);
  co_return Json();
}

runtime::Task<CommandResult> entry_lightweight_mode(CommandServices& services, Args) {
  auto op = services.enter_lightweight_mode();
  co_await std::move(op);
  co_return Json();
}

runtime::Task<CommandResult> copy_clash_env(CommandServices& services, Args) {
  auto op = services.copy_clash_env();
  co_await std::move(op);
  co_return Json();
}

runtime::Task<CommandResult> invoke_uwp_tool(CommandServices& services, Args) {
  auto op = services.invoke_uwp_loopback_tool();
  Status launched = co_await std::move(op);
  if (!launched) co_return reject(CommandError::from_error(launched.error()));
  co_return Json();
}

runtime::Task<CommandResult> install_update(CommandServices& services, Args args) {
  auto op = services.install_update(args.text("version"), args.channel("onEvent"));
  auto installed = co_await std::move(op);
  if (!installed) co_return reject(CommandError::from_error(installed.error()));
  co_return Json(*installed);
}

CommandResult cancel_update_download(CommandServices& services, const Args&) {
  services.cancel_update_download();
  return Json();
}

}  // namespace tolvane::cmd::body
