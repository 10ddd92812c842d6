// What the program's ways out call in the rest of the program, and what a clean-up reports.
//
// The interactive quit saves the configuration, stops the core and shuts the embedded server
// down; the session-end clean-up closes the core controller's streams and stops the core. Both
// reach those parts through `ExitServices`, which the program implements over its core manager and
// embedded server and tests replace.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core::manager {
class CoreManager;
}  // namespace tolvane::core::manager

namespace tolvane::utils::server {
class EmbeddedServer;
}  // namespace tolvane::utils::server

namespace tolvane::feat::sysopt {
class Sysopt;
}  // namespace tolvane::feat::sysopt

namespace tolvane::feat::window {

// How a clean-up ended: `core_stopped` without `all_cleanup_successful` is a core stopped without
// the desktop proxy's put-back.
struct CleanupOutcome {
  // The failed stop's error with its causes, joined by ": "; never set at session end.
  std::optional<std::string> first_error;
  bool all_cleanup_successful = false;
  bool core_stopped = false;
  friend bool operator==(const CleanupOutcome&, const CleanupOutcome&) = default;
};

class ExitServices {
 public:
  virtual ~ExitServices() = default;
  // Saves the base configuration, the settings and the profile list; logs each failure itself.
  // Default: `Config::persist_all`.
  [[nodiscard]] virtual runtime::Task<void> persist_all();
  // Stops the core in its running mode, with no time limit of its own.
  [[nodiscard]] virtual runtime::Task<Status> stop_core() = 0;
  // Stops the core and leaves the desktop's proxy as it is (its kept values stay for the next run),
  // for a quit whose put-back cannot succeed. Default: `stop_core`.
  [[nodiscard]] virtual runtime::Task<Status> stop_core_leaving_desktop_proxy() { return stop_core(); }
  // Puts right what an earlier run left of its proxy on the desktop; logs its own failure. Default:
  // nothing to put right.
  [[nodiscard]] virtual runtime::Task<Status> put_back_leftover();
  // Closes every stream of the core controller's client. Default: the client the application
  // registered, when there is one.
  virtual void clear_ws_connections();
  virtual void shutdown_embedded_server() = 0;
};

// Whether a failed stop failed on a put-back of the desktop's proxy that cannot succeed here at all
// (no session bus, a key the administrator locked), which is no reason to leave the core running.
[[nodiscard]] bool put_back_cannot_succeed(const Error& stop_failure);
// Logs that the kept values stay for the next run and the core is stopped without the put-back.
void warn_stopping_without_put_back(const Error& stop_failure);

// The program's: its core manager and its embedded server, which outlives every quit.
class ProgramExitServices final : public ExitServices {
 public:
  ProgramExitServices(std::shared_ptr<core::manager::CoreManager> core, utils::server::EmbeddedServer& server,
                      std::shared_ptr<sysopt::Sysopt> sysopt = nullptr)
      : core_(std::move(core)), server_(server), sysopt_(std::move(sysopt)) {}
  runtime::Task<Status> stop_core() override;
  runtime::Task<Status> stop_core_leaving_desktop_proxy() override;
  runtime::Task<Status> put_back_leftover() override;
  void shutdown_embedded_server() override;

 private:
  std::shared_ptr<core::manager::CoreManager> core_;
  utils::server::EmbeddedServer& server_;
  std::shared_ptr<sysopt::Sysopt> sysopt_;
};

}  // namespace tolvane::feat::window
