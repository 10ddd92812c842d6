// The application restart: the configuration saved, the core stopped the way an interactive quit
// stops it, the embedded server shut down, then the shell starts the program again in place.
//
// While it runs the exiting flag is set, so front-end events are dropped and the tray leaves its
// updates. A core that does not stop calls the restart off: the flag is cleared again and the page is
// told through "app_restart::core_stop_failed", sent once events flow again.
#pragma once

#include <string>

#include "libs/runtime/task-type.h"

namespace tolvane::feat::modes {

// What the controlled core stop before a quit or restart reports.
struct CoreExitStop {
  bool stopped = false;     // the core is down
  bool cleanup_ok = false;  // and every step of its clean-up succeeded
  std::string failure;      // when it did not stop: the error and its causes, ": "-joined
};

class RestartServices {
 public:
  virtual ~RestartServices() = default;
  // Saves the base configuration, the settings and the profile list (`Config::persist_all`).
  [[nodiscard]] virtual runtime::Task<void> persist_all();
  // The controlled stop; the default has no core to stop.
  [[nodiscard]] virtual runtime::Task<CoreExitStop> stop_core_for_exit();
  // Fires the embedded server's shutdown; the default has no server.
  virtual void shutdown_embedded_server() {}
  // Asks the shell to start the program again (`App::restart` of the application handle).
  virtual void restart_shell();
};

// Returns only when the restart was called off; a shell that restarts in place never returns here.
[[nodiscard]] runtime::Task<void> restart_app(RestartServices& services);

}  // namespace tolvane::feat::modes
