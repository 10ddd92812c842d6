// What the page commands call in the rest of the program, as one interface the dispatcher is built
// with. The program object implements it over its members; a test overrides what it watches.
//
// The groups whose subsystem does not exist yet have a default body that says so: the system proxy's
// reads fail, no pending service notice is kept, no provider sync starts. Their
// commands stay on the dispatcher's not-available list until the subsystem is wired here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/media-unlock/check-client.h"
#include "libs/media-unlock/runner.h"
#include "libs/runtime/task-type.h"
#include "src/core/manager/core-config-test.h"
#include "src/cmd/profile-state.h"
#include "src/core/manager/run-state.h"

namespace tolvane::core::manager {
class CoreManager;
}
namespace tolvane::feat::backup {
enum class AutoBackupTrigger : std::uint8_t;
}
namespace tolvane::core::backup {
class WebDavClient;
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

  // --- Service management's one-shot notices: the owner notice and the repair flag live in the
  // core manager's service session; the pending service notice is none until it is kept there.
  [[nodiscard]] virtual std::optional<std::string> take_service_owner_notice();
  [[nodiscard]] virtual std::optional<std::string> take_pending_service_notice() { return std::nullopt; }
  [[nodiscard]] virtual bool take_service_repair_flag();
  // Starts the provider-cache sync with its first delay, unless one is already waiting.
  virtual void request_provider_sync(std::chrono::seconds /*first_delay*/) {}

  // --- The tray: one rebuild of its menu, coalesced with the rebuilds in flight.
  virtual void sync_tray_proxy_selection() {}

  // --- The one WebDAV client of the backups, with its cached connections.
  [[nodiscard]] virtual core::backup::WebDavClient& webdav_client() = 0;

  // --- The system proxy's reads, each after the writes in progress have ended.
  [[nodiscard]] virtual runtime::Task<Result<SystemProxyReading>> read_system_proxy();
  [[nodiscard]] virtual runtime::Task<Result<AutoProxyReading>> read_auto_proxy();

  // --- The streaming checks: the client of one command call (on the effective mixed port) and the
  // services' checks by index.
  [[nodiscard]] virtual runtime::Task<Result<std::shared_ptr<media_unlock::CheckClient>>> build_unlock_client();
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
  // One automatic backup after a saved global merge or script item, in the background. Default:
  // none is made.
  virtual void trigger_backup(feat::backup::AutoBackupTrigger /*trigger*/) {}

 private:
  ProfileCommandState profile_state_;
};

}  // namespace tolvane::cmd
