#include "src/main/program-startup.h"

#include "libs/logging/log.h"
#include "platform/shell/main-thread.h"
#include "src/core/notify/handle.h"
#include "src/utils/server/embedded-server.h"
#include "service-client/service-ipc.h"

namespace tolvane::main {

using core::notify::Handle;
using namespace platform::shell;

runtime::Task<void> ProgramStartupServices::configure_service_client() {
  // Every connection to the service made from here on uses the start-up's settings.
  ipc_->set_ipc_config(service_client::kStartupIpcConfig);
  co_await StartupServices::configure_service_client();
}

runtime::Task<void> ProgramStartupServices::create_window(bool should_create) {
  auto app = Handle::try_app_handle();
  if (!should_create || !app) co_return;
  // The shell's window "main", made on the main thread when there is none yet.
  AppHandle shell = *app;
  auto make = run_on_main<void>(*shell, [shell]() -> Status {
    if (shell->get_window("main")) return Status{};
    WindowOptions main_window;
    main_window.label = "main";
    main_window.title = "TolvaneVPN";
    auto made = shell->create_window(main_window);
    if (!made) return std::unexpected(std::move(made).error());
    return Status{};
  });
  if (Status made = co_await std::move(make); !made) LOG_FAILURE(LogType::Window, made.error());
}

void ProgramStartupServices::check_server_reserved() { server_.check_reserved(); }

}  // namespace tolvane::main
