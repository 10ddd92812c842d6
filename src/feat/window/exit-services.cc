#include "src/feat/window/exit-services.h"

#include "core-controller/client/mihomo.h"
#include "core-controller/client/stream-registry.h"
#include "src/config/config.h"
#include "src/core/manager/core-start.h"
#include "src/notify/handle.h"
#include "src/utils/server/embedded-server.h"

namespace tolvane::feat::window {

runtime::Task<void> ExitServices::persist_all() { return config::Config::persist_all(); }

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

void ProgramExitServices::shutdown_embedded_server() { server_.shutdown(); }

}  // namespace tolvane::feat::window
