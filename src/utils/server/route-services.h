// What the embedded server's routes call in the rest of the program, as one narrow interface handed
// to the server when it is spawned.
//
// The hand-over routes show the main window and open deep links; the PAC route needs the PAC text
// of the committed settings and the mixed proxy port. Those belong to other subsystems: the program
// object implements the methods their subsystems provide (src/main/program.h), and each method's
// default body is the minimal real behaviour below. The server calls the methods afresh for every
// request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::utils::server {

class RouteServices {
 public:
  virtual ~RouteServices() = default;

  // The visible route's hand-over; runs on the blocking pool and may block until it is done.
  // Default: `restore_window_for_secondary_instance`.
  virtual void restore_window();
  // The scheme route's hand-over: one deep link, in a task of its own; its outcome is not looked at.
  // Default: logs "[Config] received deep link: " and the link masked by `help::mask_url`.
  [[nodiscard]] virtual runtime::Task<void> resolve_deep_link(std::string link);
  // `pac_file_content` of the committed settings, nullopt when the field is absent.
  // Default: nullopt (the built-in script).
  [[nodiscard]] virtual runtime::Task<std::optional<std::string>> pac_file_content();
  // The mixed proxy port the PAC script names. Default: 7897, the settings' default mixed port.
  [[nodiscard]] virtual runtime::Task<std::uint16_t> effective_mixed_port();
};

// Logs "[Window] Restoring the application window from a secondary instance"; when the application
// handle is stored (`notify::Handle`), shows the window labelled "main" on the main thread
// (unminimised, shown, focused) and waits until that is done. Blocking: call it off the workers.
void restore_window_for_secondary_instance();

}  // namespace tolvane::utils::server
