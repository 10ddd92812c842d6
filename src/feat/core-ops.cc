#include "src/feat/core-ops.h"

#include "libs/logging/log.h"
#include "src/config/config.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/service-probe.h"

namespace tolvane::feat {

using config::Config;
using core::manager::CoreManager;

namespace {

// The runtime configuration of the profiles, committed and written; when it cannot be made, the
// base configuration is written in its place and the user told why.
runtime::Task<void> write_launch_runtime(std::shared_ptr<CoreManager> manager) {
  auto update_lock = co_await Config::acquire_update_lock();
  Status generated = co_await Config::generate();
  if (generated) {
    (co_await Config::global())->runtime()->apply();
    auto file = co_await Config::generate_file();
    if (file) co_return;
    generated = std::unexpected(std::move(file).error());
  }
  LOG_ERROR(LogType::Core, "failed to write the runtime configuration at start-up: {}", generated.error().full());
  if (Status fallback = co_await core::manager::write_runtime_config(
          manager, generated.error().full(), core::notify::NoticeStatus::ConfigValidateBootError);
      !fallback)
    LOG_ERROR(LogType::Core, "failed to write the base configuration as the runtime: {}", fallback.error().full());
}

}  // namespace

runtime::Task<void> start_core_at_launch(std::shared_ptr<CoreManager> manager) {
  (void)co_await core::manager::refresh_service_state(manager);
  co_await write_launch_runtime(manager);
  auto started = co_await core::manager::init(manager);
  if (started) co_return;
  LOG_ERROR(LogType::Core, "failed to start the core: {}", started.error().full());
  manager->record_core_startup_error({"startFailed", started.error().full()});
}

runtime::Task<void> stop_core_at_quit(std::shared_ptr<CoreManager> manager) {
  if (Status stopped = co_await core::manager::stop_core(manager); !stopped)
    LOG_ERROR(LogType::Core, "failed to stop the core: {}", stopped.error().full());
}

runtime::Task<Status> change_clash_core(std::shared_ptr<CoreManager> manager, std::string name) {
  if (Status changed = co_await core::manager::change_core(manager, std::move(name)); !changed) co_return changed;
  co_return co_await core::manager::restart_core(manager);
}

}  // namespace tolvane::feat
