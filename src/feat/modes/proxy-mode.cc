/*
 * Switches the proxy mode in the running core, then records it. The core is asked first, and its
 * refusal ends the change before the stored configuration is touched. After that the mode is
 * committed in memory and saved, and a successful save triggers the refresh and the tray updates.
 */
#include "src/feat/modes/proxy-mode.h"

#include <nlohmann/json.hpp>

#include "core-controller/client/mihomo.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "libs/yaml/value.h"
#include "src/config/config.h"

namespace tolvane::feat::modes {

namespace {

runtime::Task<void> close_connections_after_mode_change(std::shared_ptr<core_controller::Mihomo> client) {
  if (Status closed = co_await client->close_all_connections(); !closed)
    LOG_ERROR(LogType::Core, "Failed to close all connections after changing clash mode: {}", closed.error().message());
}

}  // namespace

// The task holds its own share of the client and is not waited for; a failure to close is only
// logged.
void spawn_mode_change_task(std::shared_ptr<core_controller::Mihomo> client) {
  runtime::spawn(close_connections_after_mode_change(std::move(client)));
}

runtime::Task<Result<ModeChanged>> change_clash_mode(std::string mode, ModeServices& services) {
  yaml::Mapping patch;
  patch.insert(yaml::Value(std::string("mode")), yaml::Value(mode));
  const std::string body = nlohmann::json{{"mode", mode}}.dump();

  auto client = controller_client(services);
  // Starts as the lookup's error when there is no client, so a missing client and a refused patch
  // share the log and return below.
  Status taken = std::unexpected(client ? Error() : client.error());
  if (client) taken = co_await (*client)->patch_base_config(body);
  if (!taken) {
    LOG_ERROR(LogType::Core, "change clash mode failed: {}", taken.error().message());
    co_return std::unexpected(std::move(taken.error()));
  }

  auto store = co_await config::Config::global();
  store->base()->edit_draft([&](config::IClashTemp& base) { base.apply_patch_entries(patch); });
  store->base()->apply();

  ModeChanged changed;
  // The mode is already live in the core and in memory, so a failed save is reported inside the
  // result and does not undo the change.
  if (Status saved = co_await store->base()->committed()->save_config(); !saved) {
    changed.save_failure = std::move(saved.error());
  } else {
    store->services().request_refresh(notify::RefreshKind::ClashConfig);
    if (Status menu = co_await services.update_tray_menu(); !menu) LOG_FAILURE(LogType::Tray, menu.error());
    auto settings = store->settings()->committed();
    if (Status icon = co_await services.update_tray_icon(*settings); !icon) LOG_FAILURE(LogType::Tray, icon.error());
  }

  // `client` holds a value here, since its absence returned earlier. This step runs even when the
  // save failed.
  if (store->settings()->committed()->auto_close_connection.value_or(false)) spawn_mode_change_task(*client);
  co_return changed;
}

}  // namespace tolvane::feat::modes
