/*
 * Looks up the controller client and the store afresh on each call, so one registered later is
 * found without rebuilding the services. A missing store counts as success.
 */
#include "src/feat/modes/mode-services.h"

#include "core-controller/client/mihomo.h"
#include "src/config/config.h"
#include "src/notify/handle.h"

namespace tolvane::feat::modes {

std::shared_ptr<core_controller::Mihomo> ModeServices::mihomo() {
  auto app = notify::Handle::try_app_handle();
  return app ? app->try_state<core_controller::Mihomo>() : nullptr;
}

runtime::Task<Status> ModeServices::update_tray_menu() {
  if (auto store = config::Config::try_global()) co_return co_await store->services().update_tray_menu();
  co_return Status{};
}

runtime::Task<Status> ModeServices::update_tray_icon(const config::IZelto&) { co_return Status{}; }

// Goes through the virtual `mihomo()`, so an override applies here too.
Result<std::shared_ptr<core_controller::Mihomo>> controller_client(ModeServices& services) {
  auto client = services.mihomo();
  if (!client) return fail("the core controller client is not registered");
  return client;
}

}  // namespace tolvane::feat::modes
