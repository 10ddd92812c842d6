/*
 * Connects the start-up sequence to the core manager and supplies plain answers where there is
 * nothing to connect to. Methods that need the core check `core_` first, as it may be null, and
 * each then gives an answer its caller can go on with. Several window, timer and mode steps
 * complete at once without effect, and the update operations other than the cache cleaning report
 * that nothing is available.
 */
#include "src/main/startup/startup-services.h"

#include "libs/logging/log.h"
#include "src/config/desktop-utils.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"
#include "src/core/manager/service-probe.h"
#include "src/core/updater/update-cache.h"
#include "src/utils/dirs.h"

namespace tolvane::main::startup {

using core::manager::ConfigUpdateOutcome;

Result<UpdateCacheMeta> PendingUpdateServices::read_update_cache_meta() { return fail("no update cache reader"); }

void PendingUpdateServices::clean_update_cache() { core::updater::clean_update_cache(); }

// An error and not an empty optional, so being unable to ask stays distinct from having been told
// there is no update.
runtime::Task<Result<std::optional<OfferedUpdate>>> PendingUpdateServices::check_for_update() {
  co_return fail("updater is not configured");
}

// Nothing cached is an ordinary answer here, not a failure.
runtime::Task<std::optional<std::string>> PendingUpdateServices::load_cached_update(OfferedUpdate) {
  co_return std::nullopt;
}

runtime::Task<Status> PendingUpdateServices::install_update_blocking(OfferedUpdate, std::string) {
  co_return fail("updater is not configured");
}

// A null core is accepted; the methods below test for it.
StartupServices::StartupServices(std::shared_ptr<core::manager::CoreManager> core) : core_(std::move(core)) {}

runtime::Task<void> StartupServices::configure_service_client() {
  // What the probe found is stored in the manager; nothing here looks at it.
  if (core_) co_await core::manager::refresh_service_state(core_);
}

runtime::Task<void> StartupServices::create_window(bool) { co_return; }

// Without a core the answer is a default-built state, and `turn_off_tun_without_service` then
// decides on its default fields.
core::manager::RuntimeState StartupServices::capture_runtime_state() {
  return core_ ? core_->run_state().capture() : core::manager::RuntimeState{};
}

runtime::Task<Result<bool>> StartupServices::ensure_mixed_port() {
  // False tells `prepare_runtime_config` that no configuration was generated yet, so it goes on to
  // generate one.
  if (!core_) co_return false;
  co_return co_await core_->services().ensure_mixed_port();
}

runtime::Task<Result<ConfigUpdateOutcome>> StartupServices::validate_runtime_text(std::string text) {
  // For `generate_startup_runtime` this is a check that could not run, so it tries the fallback.
  // That fails as well without a core, and the preparation ends with the error from
  // `write_runtime_config`.
  if (!core_) co_return fail("no core to check the configuration with");
  co_return co_await core_->services().validate_runtime_config(std::move(text));
}

runtime::Task<Status> StartupServices::write_runtime_config(notify::NoticeStatus status, std::string message) {
  if (!core_) co_return fail("no core manager to write the runtime configuration");
  // The core manager's function takes the message before the status, the reverse of this method.
  co_return co_await core::manager::write_runtime_config(core_, std::move(message), status);
}

runtime::Task<Status> StartupServices::init_core() {
  // Having no core counts as success, so `init_core_task` records no start error and sends no
  // notice.
  if (!core_) co_return Status{};
  auto started = co_await core::manager::init(core_);
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return Status{};
}

void StartupServices::record_core_startup_error(std::string detail) {
  // The detail is stored under the code "startFailed"; without a core it is dropped.
  if (core_) core_->record_core_startup_error({"startFailed", std::move(detail)});
}

runtime::Task<void> StartupServices::init_timer() { co_return; }

runtime::Task<void> StartupServices::init_hotkeys(bool skip) {
  if (skip) LOG_DEBUG(LogType::Hotkey, "skip register all hotkeys");
  co_return;
}

runtime::Task<void> StartupServices::enable_auto_lightweight_mode() { co_return; }

runtime::Task<void> StartupServices::enter_lightweight_mode() { co_return; }

runtime::Task<void> StartupServices::refresh_auto_backup() { co_return; }

runtime::Task<void> StartupServices::restart_app() { co_return; }

Result<std::filesystem::path> StartupServices::resources_dir() { return utils::dirs::app_resources_dir(); }

Status StartupServices::register_url_scheme() { return config::help::register_url_scheme(); }

}  // namespace tolvane::main::startup
