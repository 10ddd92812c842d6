// What the start-up sequence reaches in the program object: the service client's settings, the main
// window (the interim window of the shell until the window manager takes over), the core manager,
// the profile timer and the automatic backups with the `resolve_done` that tells both the start-up
// has settled, the tray and the embedded server's reservation check, the restart, the pending
// update of the update cache and the silent updater. Hotkeys and lightweight mode keep the
// start-up's defaults until their subsystems are wired here.
#pragma once

#include <memory>

#include "src/core/hotkey/hotkey.h"
#include "src/core/lightweight/lightweight.h"
#include "src/core/tray/tray.h"
#include "src/feat/backup/auto-backup.h"
#include "src/feat/modes/restart.h"
#include "src/feat/timer/timer.h"
#include "src/main/program-updater.h"
#include "src/main/startup/startup-services.h"

namespace tolvane::utils::server {
class EmbeddedServer;
}  // namespace tolvane::utils::server

namespace tolvane::service_client {
class ServiceIpc;
}  // namespace tolvane::service_client

namespace tolvane::main {

class ProgramStartupServices : public startup::StartupServices {
 public:
  ProgramStartupServices(utils::server::EmbeddedServer& server, std::shared_ptr<service_client::ServiceIpc> ipc,
                         std::shared_ptr<core::manager::CoreManager> core, std::shared_ptr<feat::timer::Timer> timer,
                         std::shared_ptr<feat::timer::TimerServices> timer_services,
                         std::shared_ptr<feat::backup::AutoBackupManager> auto_backup,
                         std::shared_ptr<core::tray::Tray> tray, std::shared_ptr<ProgramUpdater> updater = nullptr,
                         std::shared_ptr<feat::modes::RestartServices> restart = nullptr);

  runtime::Task<void> configure_service_client() override;
  runtime::Task<void> create_window(bool should_create) override;
  void mark_resolve_done() override {
    timer_services_->mark_resolve_done();
    auto_backup_->mark_settled();
  }
  runtime::Task<void> init_timer() override { return timer_->init(); }
  runtime::Task<void> refresh_auto_backup() override { return auto_backup_->refresh_settings(); }
  std::shared_ptr<core::tray::Tray> tray() override { return tray_; }
  void check_server_reserved() override;
  void spawn_silent_updater() override;
  std::shared_ptr<startup::PendingUpdateServices> pending_update() override { return pending_update_; }
  runtime::Task<void> restart_app() override;
  // The hotkeys and lightweight mode the start-up starts, once the program has linked them.
  void bind_controls(std::shared_ptr<core::hotkey::Hotkey> hotkey, std::shared_ptr<core::lightweight::Lightweight> lightweight) {
    hotkey_ = std::move(hotkey);
    lightweight_ = std::move(lightweight);
  }
  runtime::Task<void> init_hotkeys(bool skip) override;
  runtime::Task<void> enable_auto_lightweight_mode() override;
  runtime::Task<void> enter_lightweight_mode() override;

 private:
  utils::server::EmbeddedServer& server_;
  std::shared_ptr<service_client::ServiceIpc> ipc_;
  std::shared_ptr<feat::timer::Timer> timer_;
  std::shared_ptr<feat::timer::TimerServices> timer_services_;
  std::shared_ptr<feat::backup::AutoBackupManager> auto_backup_;
  std::shared_ptr<core::tray::Tray> tray_;
  std::shared_ptr<ProgramUpdater> updater_;
  std::shared_ptr<feat::modes::RestartServices> restart_;
  std::shared_ptr<startup::PendingUpdateServices> pending_update_;
  std::shared_ptr<core::hotkey::Hotkey> hotkey_;
  std::shared_ptr<core::lightweight::Lightweight> lightweight_;
};

// The start-up's pending update over the updater: the update cache, the endpoint's offer, the
// verified package and its installer, and the splash window on the shell.
class ProgramPendingUpdates : public startup::PendingUpdateServices {
 public:
  explicit ProgramPendingUpdates(std::shared_ptr<ProgramUpdater> updater) : updater_(std::move(updater)) {}
  Result<startup::UpdateCacheMeta> read_update_cache_meta() override;
  void clean_update_cache() override;
  runtime::Task<Result<std::optional<startup::OfferedUpdate>>> check_for_update() override;
  runtime::Task<std::optional<std::string>> load_cached_update(startup::OfferedUpdate update) override;
  void show_update_splash(std::string version) override;
  void close_update_splash() override;
  runtime::Task<Status> install_update_blocking(startup::OfferedUpdate update, std::string package) override;

 private:
  std::shared_ptr<ProgramUpdater> updater_;
};

}  // namespace tolvane::main
