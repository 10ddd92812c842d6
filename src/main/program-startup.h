// What the start-up sequence reaches in the program object: the service client's settings, the main
// window (the interim window of the shell until the window manager takes over), the core manager,
// the profile timer and its `resolve_done`, the automatic backups, the tray and the embedded
// server's reservation check. Hotkeys, lightweight mode, the restart, the pending update and the
// silent updater keep the start-up's defaults until their subsystems are wired here.
#pragma once

#include <memory>

#include "src/core/tray/tray.h"
#include "src/feat/backup/auto-backup.h"
#include "src/feat/timer/timer.h"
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
                         std::shared_ptr<core::tray::Tray> tray)
      : StartupServices(std::move(core)),
        server_(server),
        ipc_(std::move(ipc)),
        timer_(std::move(timer)),
        timer_services_(std::move(timer_services)),
        auto_backup_(std::move(auto_backup)),
        tray_(std::move(tray)) {}

  runtime::Task<void> configure_service_client() override;
  runtime::Task<void> create_window(bool should_create) override;
  void mark_resolve_done() override { timer_services_->mark_resolve_done(); }
  runtime::Task<void> init_timer() override { return timer_->init(); }
  runtime::Task<void> refresh_auto_backup() override { return auto_backup_->refresh_settings(); }
  std::shared_ptr<core::tray::Tray> tray() override { return tray_; }
  void check_server_reserved() override;

 private:
  utils::server::EmbeddedServer& server_;
  std::shared_ptr<service_client::ServiceIpc> ipc_;
  std::shared_ptr<feat::timer::Timer> timer_;
  std::shared_ptr<feat::timer::TimerServices> timer_services_;
  std::shared_ptr<feat::backup::AutoBackupManager> auto_backup_;
  std::shared_ptr<core::tray::Tray> tray_;
};

}  // namespace tolvane::main
