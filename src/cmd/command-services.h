// What the page commands call in the rest of the program, as one interface the dispatcher is built
// with. The program object implements it over its members; a test overrides what it watches.
//
// The groups whose subsystem does not exist yet have a default body that says so: the system proxy's
// reads fail, no pending service notice is kept, no provider sync starts, lightweight mode is never
// entered and no core upgrade runs. Their commands stay on the dispatcher's not-available list until
// the subsystem is wired here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/media-unlock/check-client.h"
#include "libs/media-unlock/runner.h"
#include "libs/runtime/task-type.h"
#include "src/core/manager/core-config-test.h"
#include "src/cmd/profile-state.h"
#include "src/core/manager/run-state.h"
#include "src/feat/profile-update.h"
#include "src/utils/network/download.h"

namespace tolvane::core::manager {
class CoreManager;
}
namespace tolvane::feat::backup {
enum class AutoBackupTrigger : std::uint8_t;
}
namespace tolvane::core::backup {
class WebDavClient;
}
namespace tolvane::feat::listener {
class PortChangeServices;
}
namespace tolvane::feat::selection {
class SelectedNodes;
}
namespace tolvane::feat::modes {
class ProxyModes;
class RestartServices;
}  // namespace tolvane::feat::modes
namespace tolvane::feat::backup {
class RestoreServices;
}
namespace tolvane::feat::executor {
class EffectServices;
}
namespace tolvane::feat::modes {
class RestartServices;
}
namespace tolvane::feat::window {
class ExitServices;
}
namespace tolvane::platform::shell {
class ProgressChannel;
}
namespace tolvane::feat::core_upgrade {
struct CoreUpgradeOutcome;
}

namespace tolvane::cmd {

// The operating system's fixed proxy: host, port, bypass list, on or off.
struct SystemProxyReading {
  bool enable = false;
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;
};

// The operating system's automatic-configuration setting.
struct AutoProxyReading {
  bool enable = false;
  std::string url;
};

class CommandServices {
 public:
  virtual ~CommandServices() = default;

  // --- The embedded server's port, set once at start-up.
  [[nodiscard]] virtual Result<std::uint16_t> embedded_server_port();

  // --- The core manager: the run state, the failures kept for the page, the start-up error.
  [[nodiscard]] virtual core::manager::CoreManager& core_manager() = 0;
  // The core test the DNS file's check runs with.
  [[nodiscard]] virtual core::manager::CoreTestSetup core_test_setup();
  // The forced configuration update: the runtime configuration built again from the latest
  // layers, drafts included, and handed to the core.
  [[nodiscard]] virtual runtime::Task<Status> update_config();
  // The run state once no service operation is in flight.
  [[nodiscard]] virtual runtime::Task<core::manager::RuntimeState> wait_for_idle_runtime_state();

  // --- Service management's one-shot notices, kept in the core manager's service session: the
  // owner notice, the pending service notice of a Sidecar fallback and the repair flag.
  [[nodiscard]] virtual std::optional<std::string> take_service_owner_notice();
  [[nodiscard]] virtual std::optional<std::string> take_pending_service_notice();
  [[nodiscard]] virtual bool take_service_repair_flag();
  // The pending notice of the managed keys the enhancement pipeline discarded, taken out of its
  // slot; none kept by default.
  [[nodiscard]] virtual std::optional<std::string> take_discarded_keys_notice() { return std::nullopt; }
  // Starts the provider-cache sync with its first delay, unless one is already waiting.
  virtual void request_provider_sync(std::chrono::seconds first_delay);

  // --- The tray: one rebuild of its menu, coalesced with the rebuilds in flight.
  virtual void sync_tray_proxy_selection() {}

  // --- The one WebDAV client of the backups, with its cached connections.
  [[nodiscard]] virtual core::backup::WebDavClient& webdav_client() = 0;

  // --- The system proxy's reads, each after the writes in progress have ended.
  [[nodiscard]] virtual runtime::Task<Result<SystemProxyReading>> read_system_proxy();
  [[nodiscard]] virtual runtime::Task<Result<AutoProxyReading>> read_auto_proxy();

  // --- The proxy-mode features: the mode switch, the proxy view and the delay test over their
  // client and tray. None until the program hands them over: their commands then say so.
  [[nodiscard]] virtual std::shared_ptr<feat::modes::ProxyModes> proxy_modes() { return nullptr; }

  // --- The streaming checks: the client of one command call (on the effective mixed port) and the
  // services' checks by index.
  [[nodiscard]] virtual runtime::Task<Result<std::shared_ptr<media_unlock::CheckClient>>> build_unlock_client();

  // --- The download client's routes and roots; by default direct routes, the default mixed port
  // and the system's roots.
  [[nodiscard]] virtual utils::network::NetworkEnvironment network_environment();
  // What a subscription update reaches: by default the download's routes above and the forced
  // configuration update of the core manager.
  [[nodiscard]] virtual feat::ProfileUpdateDeps profile_update_deps();
  [[nodiscard]] virtual const media_unlock::UnlockChecks& unlock_checks();

  // --- The profile commands' neighbours.
  // The profile switch's flag and the order of profile-file saves, one of each for the program.
  [[nodiscard]] ProfileCommandState& profile_state() { return profile_state_; }
  // The profile auto-update timer: the schedule rebuilt from the committed list, and the next update
  // of a uid. Defaults: nothing is scheduled.
  [[nodiscard]] virtual runtime::Task<void> refresh_timer();
  [[nodiscard]] virtual runtime::Task<std::optional<std::int64_t>> next_update_time(std::string uid);
  // The remembered proxy selections: a run that puts the current profile's back into the core, not
  // waited for; a new generation, which stops a run still under way. Defaults: nothing.
  virtual void spawn_selection_activation() {}
  virtual void advance_selection_generation() {}
  // The user's choice of `node` in the proxy group `group`, remembered in the current profile, and
  // forgetting it again; either stops a run under way. Defaults: nothing is remembered.
  [[nodiscard]] virtual runtime::Task<Status> record_selected_node(std::string group, std::string node);
  [[nodiscard]] virtual runtime::Task<Status> forget_selected_node(std::string group);
  // One automatic backup after a saved global merge or script item, in the background. Default:
  // none is made.
  virtual void trigger_backup(feat::backup::AutoBackupTrigger /*trigger*/) {}
  // The remembered selections' recording and forgetting. Default: one over the application's own
  // services, made at the first call.
  [[nodiscard]] virtual feat::selection::SelectedNodes& selected_nodes();

  // --- What a settings change, a base-configuration change and the proxy-port change call beside
  // the core manager. Default: the effects' own defaults, made at the first call.
  [[nodiscard]] virtual feat::listener::PortChangeServices& patch_services();

  // --- The application as a whole.
  // What the interactive quit stops and shuts down. Default: the core manager's stop, no server.
  [[nodiscard]] virtual std::shared_ptr<feat::window::ExitServices> exit_services();
  // What the restart saves, stops and restarts. Default: the restart's own defaults (no core).
  [[nodiscard]] virtual feat::modes::RestartServices& restart_services();
  // Lightweight mode: the main window closed, the core and the tray kept; a second call closes
  // nothing. Default: nothing happens (the command stays on the not-available list).
  [[nodiscard]] virtual runtime::Task<void> enter_lightweight_mode();
  // The proxy environment commands of the chosen shell on the clipboard; failures are only logged.
  [[nodiscard]] virtual runtime::Task<void> copy_clash_env();
  // The UWP loopback tool, started and waited for. Default: from the program's resource folder.
  [[nodiscard]] virtual runtime::Task<Status> invoke_uwp_loopback_tool();
  // The application update of exactly `version`, its progress on `on_event`: true once installed,
  // false when cancelled first. Default: fails, as a program without an updater has none.
  [[nodiscard]] virtual runtime::Task<Result<bool>> install_update(
      std::string version, std::shared_ptr<platform::shell::ProgressChannel> on_event);
  // Cancels the running install's download; nothing when none runs.
  virtual void cancel_update_download() {}

  // --- The backups' restores: what they call in the running program once the files are in place.
  // Default: the core manager's service-operation slot and the settings effects' defaults.
  [[nodiscard]] virtual feat::backup::RestoreServices& restore_services();

  // --- The core upgrade: one run of the program's `CoreUpgrade`. Default: a failure.
  [[nodiscard]] virtual runtime::Task<Result<feat::core_upgrade::CoreUpgradeOutcome>> upgrade_clash_core(bool force);

 private:
  void make_defaults();

  ProfileCommandState profile_state_;
  std::once_flag defaults_once_;
  std::shared_ptr<feat::listener::PortChangeServices> default_patch_services_;
  std::shared_ptr<feat::selection::SelectedNodes> default_selected_nodes_;
  std::shared_ptr<feat::modes::RestartServices> default_restart_;
  std::shared_ptr<feat::executor::EffectServices> default_effects_;
  std::shared_ptr<feat::backup::RestoreServices> default_restore_;
};

}  // namespace tolvane::cmd
