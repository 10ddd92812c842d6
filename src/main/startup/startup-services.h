// What the start-up sequence calls in the program's other parts: the privileged service's client,
// the main window, the core manager, the profile timer, hotkeys, lightweight mode, the automatic
// backups, the tray, the pending update, the restart and the silent updater.
//
// The sequence runs as a detached task that may outlive whoever started it, so it holds these
// services by a shared pointer and they hold what they reach. The defaults stand for a part that is
// not there: over a core manager the core's steps are its own, without one they do nothing; the
// window, hotkeys, lightweight mode, restart and silent updater do nothing until their subsystems
// fill them in (`ProgramStartupServices`, src/main, is the program's).
#pragma once

#include <any>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/core/manager/outcome.h"
#include "src/core/manager/run-state.h"
#include "src/notify/contract.h"
#include "src/core/tray/tray.h"

namespace tolvane::core::manager {
class CoreManager;
}  // namespace tolvane::core::manager

namespace tolvane::main::startup {

// The record of "update_cache/pending_update.json".
struct UpdateCacheMeta {
  std::string version;
  std::string downloaded_at;  // as the cache records it: UTC, RFC 3339
};

// A release the update endpoint offers: its version and what the updater keeps of the offer.
struct OfferedUpdate {
  std::string version;
  std::any details;
};

// The update cache and the updater, as the start-up's pending-update check uses them. The defaults
// stand until the updater exists: no cache is read and nothing is installed; deleting the cache is
// the updater's `clean_update_cache`.
class PendingUpdateServices {
 public:
  virtual ~PendingUpdateServices() = default;
  // The pending record; an error when it is absent, unreadable or malformed. Logs nothing.
  [[nodiscard]] virtual Result<UpdateCacheMeta> read_update_cache_meta();
  // Deletes "update_cache" in the home; logs what it did and never fails.
  virtual void clean_update_cache();
  // What the update endpoint offers now: none when it offers nothing.
  [[nodiscard]] virtual runtime::Task<Result<std::optional<OfferedUpdate>>> check_for_update();
  // The cached package when it is of the offered version and its signature holds; else none (it logs
  // why and deletes the cache itself).
  [[nodiscard]] virtual runtime::Task<std::optional<std::string>> load_cached_update(OfferedUpdate update);
  virtual void show_update_splash(std::string /*version*/) {}
  virtual void close_update_splash() {}
  // Starts the package's installer; success means it was started.
  [[nodiscard]] virtual runtime::Task<Status> install_update_blocking(OfferedUpdate update, std::string package);
};

class StartupServices {
 public:
  explicit StartupServices(std::shared_ptr<core::manager::CoreManager> core = nullptr);
  virtual ~StartupServices() = default;

  // ---- the resolve sequence ----
  // The privileged service's client settings stored, then the service's state read once.
  [[nodiscard]] virtual runtime::Task<void> configure_service_client();
  // The main window when `should_create`; no window otherwise.
  [[nodiscard]] virtual runtime::Task<void> create_window(bool should_create);
  // The core manager's view of the service, administrator flag, operation and pending action.
  [[nodiscard]] virtual core::manager::RuntimeState capture_runtime_state();
  // The start-up is done (the profile timer's updates wait for it).
  virtual void mark_resolve_done() {}

  // ---- the runtime configuration ----
  // Whether the mixed port moved to a fallback (the committed runtime configuration serves it).
  [[nodiscard]] virtual runtime::Task<Result<bool>> ensure_mixed_port();
  // The core's verdict on a runtime text; an error when the check could not run.
  [[nodiscard]] virtual runtime::Task<Result<core::manager::ConfigUpdateOutcome>> validate_runtime_text(std::string text);
  // The base configuration as the runtime draft and file, then the notice with `status` and `message`.
  [[nodiscard]] virtual runtime::Task<Status> write_runtime_config(notify::NoticeStatus status, std::string message);

  // ---- the core start ----
  [[nodiscard]] virtual runtime::Task<Status> init_core();
  virtual void record_core_startup_error(std::string detail);

  // ---- the services stage ----
  [[nodiscard]] virtual runtime::Task<void> init_timer();
  // With `skip` nothing is registered.
  [[nodiscard]] virtual runtime::Task<void> init_hotkeys(bool skip);
  [[nodiscard]] virtual runtime::Task<void> enable_auto_lightweight_mode();
  [[nodiscard]] virtual runtime::Task<void> enter_lightweight_mode();
  // The automatic backups' settings read and stored; the schedule starts when it is on.
  [[nodiscard]] virtual runtime::Task<void> refresh_auto_backup();
  // The restart after an installation; it returns only when the restart did not happen.
  [[nodiscard]] virtual runtime::Task<void> restart_app();
  virtual void spawn_silent_updater() {}
  [[nodiscard]] virtual std::shared_ptr<core::tray::Tray> tray() { return tray_; }
  [[nodiscard]] virtual std::shared_ptr<PendingUpdateServices> pending_update() { return updates_; }

  // The installed resources the core's data files are copied from: the program's own
  // "resources" folder by default.
  [[nodiscard]] virtual Result<std::filesystem::path> resources_dir();

  // ---- beside the sequence, on the blocking pool ----
  [[nodiscard]] virtual Status register_url_scheme();
  virtual void check_server_reserved() {}

 protected:
  std::shared_ptr<core::manager::CoreManager> core_;

 private:
  std::shared_ptr<core::tray::Tray> tray_ = std::make_shared<core::tray::Tray>();
  std::shared_ptr<PendingUpdateServices> updates_ = std::make_shared<PendingUpdateServices>();
};

}  // namespace tolvane::main::startup
