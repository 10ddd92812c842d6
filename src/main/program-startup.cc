/*
 * Carries out the start-up's steps by passing them to the program's own subsystems, and gives the
 * start-up its view of a pending update. A step whose optional subsystem is absent falls back to
 * the base class or ends without doing anything. Checking for an update wraps the release it finds
 * in an `OfferedUpdate`; loading the cached package and installing it later take that release back
 * out, so they depend on the exact type stored by the check.
 */
#include "src/main/program-startup.h"

#include <any>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/shell/main-thread.h"
#include "src/notify/handle.h"
#include "src/core/window/window-manager.h"
#include "src/core/updater/check.h"
#include "src/core/updater/install-command.h"
#include "src/core/updater/update-cache.h"
#include "src/core/updater/update-splash.h"
#include "src/core/window/main-window.h"
#include "src/utils/server/embedded-server.h"
#include "service-client/service-ipc.h"

namespace tolvane::main {

using notify::Handle;
using namespace platform::shell;

// `pending_update_` tests the member `updater_`, not the parameter, which has been moved from by
// then; this works because `updater_` is declared before it. With no updater, the base class's
// pending update is kept. `server_` is a plain reference, so the server must outlive this object.
ProgramStartupServices::ProgramStartupServices(utils::server::EmbeddedServer& server,
                                               std::shared_ptr<service_client::ServiceIpc> ipc,
                                               std::shared_ptr<core::manager::CoreManager> core,
                                               std::shared_ptr<feat::timer::Timer> timer,
                                               std::shared_ptr<feat::timer::TimerServices> timer_services,
                                               std::shared_ptr<feat::backup::AutoBackupManager> auto_backup,
                                               std::shared_ptr<core::tray::Tray> tray,
                                               std::shared_ptr<ProgramUpdater> updater,
                                               std::shared_ptr<feat::modes::RestartServices> restart)
    : StartupServices(std::move(core)),
      server_(server),
      ipc_(std::move(ipc)),
      timer_(std::move(timer)),
      timer_services_(std::move(timer_services)),
      auto_backup_(std::move(auto_backup)),
      tray_(std::move(tray)),
      updater_(std::move(updater)),
      restart_(std::move(restart)),
      pending_update_(updater_ ? std::shared_ptr<startup::PendingUpdateServices>(
                                     std::make_shared<ProgramPendingUpdates>(updater_))
                               : StartupServices::pending_update()) {}

void ProgramStartupServices::spawn_silent_updater() {
  if (updater_) updater_->start_silent_updater();
}

runtime::Task<void> ProgramStartupServices::restart_app() {
  if (!restart_) co_return;
  auto restart = feat::modes::restart_app(*restart_);
  co_await std::move(restart);
}

runtime::Task<void> ProgramStartupServices::configure_service_client() {
  // Every connection to the service made from here on uses the start-up's settings.
  ipc_->set_ipc_config(service_client::kStartupIpcConfig);
  co_await StartupServices::configure_service_client();
}

runtime::Task<void> ProgramStartupServices::create_window(bool should_create) {
  // With no app handle the step ends quietly, and the caller gets no sign that no window was made.
  if (!Handle::try_app_handle()) co_return;
  co_await core::window::WindowManager::create_window(should_create);  // the window manager logs the outcome
}

runtime::Task<void> ProgramStartupServices::init_hotkeys(bool skip) {
  // `hotkey_` is null until `bind_controls` has set it. Until then the base class does this step,
  // and the `co_return` keeps the null pointer from being used below.
  if (!hotkey_) co_return co_await StartupServices::init_hotkeys(skip);
  co_await hotkey_->init(skip);
}

runtime::Task<void> ProgramStartupServices::enable_auto_lightweight_mode() {
  // Unlike the hotkeys, lightweight mode has no base-class fallback here: unbound, the step does
  // nothing.
  if (lightweight_) co_await lightweight_->enable_auto_lightweight_mode();
}

runtime::Task<void> ProgramStartupServices::enter_lightweight_mode() {
  if (lightweight_) co_await lightweight_->enter_lightweight_mode();  // the start-up goes on either way
}

void ProgramStartupServices::check_server_reserved() { server_.check_reserved(); }

Result<startup::UpdateCacheMeta> ProgramPendingUpdates::read_update_cache_meta() {
  auto meta = core::updater::read_update_cache_meta();
  if (!meta) return std::unexpected(std::move(meta).error());
  return startup::UpdateCacheMeta{meta->version, meta->downloaded_at};
}

void ProgramPendingUpdates::clean_update_cache() { core::updater::clean_update_cache(); }

// The offer keeps the endpoint's release, which the cached package is checked against and installed as.
runtime::Task<Result<std::optional<startup::OfferedUpdate>>> ProgramPendingUpdates::check_for_update() {
  auto check = core::updater::check_for_update(updater_->parts());
  auto offered = co_await std::move(check);
  if (!offered) co_return std::unexpected(std::move(offered).error());
  // The error case is gone by now; an empty optional inside is a successful answer that nothing is
  // offered.
  if (!*offered) co_return std::optional<startup::OfferedUpdate>();
  // Copied out first, because the next line moves the whole release into `details`.
  const std::string version = (*offered)->version;
  co_return std::optional<startup::OfferedUpdate>(startup::OfferedUpdate{version, std::any(std::move(**offered))});
}

runtime::Task<std::optional<std::string>> ProgramPendingUpdates::load_cached_update(startup::OfferedUpdate update) {
  // The pointer form of `any_cast` gives null instead of throwing when `details` is empty or holds
  // another type, and that is answered as no cached package.
  const auto* release = std::any_cast<core::updater::AvailableUpdate>(&update.details);
  if (!release) co_return std::nullopt;
  co_return core::updater::load_cached_update(updater_->parts(), *release);
}

void ProgramPendingUpdates::show_update_splash(std::string version) {
  if (auto app = Handle::try_app_handle()) core::updater::show_update_splash(*app, version);
}

void ProgramPendingUpdates::close_update_splash() {
  if (auto app = Handle::try_app_handle()) core::updater::close_update_splash(*app);
}

runtime::Task<Status> ProgramPendingUpdates::install_update_blocking(startup::OfferedUpdate update,
                                                                      std::string package) {
  // `release` points into `update`, which is taken by value and so lives in the coroutine's frame
  // until the awaited install has ended. A missing release is a failure here, not an empty answer.
  const auto* release = std::any_cast<core::updater::AvailableUpdate>(&update.details);
  if (!release) co_return fail("the offered update carries no release");
  auto install = core::updater::install_update_blocking(*release, std::move(package));
  co_return co_await std::move(install);
}

}  // namespace tolvane::main
