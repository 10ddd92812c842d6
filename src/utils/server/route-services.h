// What the embedded server's routes call in the rest of the program, behind one small table.
//
// The hand-over routes show the main window and open deep links; the PAC route needs the PAC text
// of the committed settings and the mixed proxy port. Those belong to later subsystems, which
// install their own entries; until they do, each entry has a minimal real behaviour (below). The
// table may be installed at any time, also while the server runs: every request reads it afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task.h"

namespace tolvane::utils::server {

struct RouteServices {
  // The visible route's hand-over; runs on the blocking pool and may block until it is done.
  // Default: `restore_window_for_secondary_instance`.
  std::function<void()> restore_window;
  // The scheme route's hand-over: one deep link, in a task of its own; its outcome is not looked at.
  // Default: logs "[Config] received deep link: " and the link masked by `help::mask_url`.
  std::function<runtime::Task<void>(std::string link)> resolve_deep_link;
  // `pac_file_content` of the committed settings, nullopt when the field is absent.
  // Default: nullopt (the built-in script).
  std::function<runtime::Task<std::optional<std::string>>()> pac_file_content;
  // The mixed proxy port the PAC script names. Default: 7897, the settings' default mixed port.
  std::function<runtime::Task<std::uint16_t>()> effective_mixed_port;
};

// Replaces the table; empty members take the defaults.
void install_route_services(RouteServices services);
// The table in force, every member filled.
[[nodiscard]] RouteServices route_services();

// Logs "[Window] Restoring the application window from a secondary instance"; when the application
// handle is stored (`core::notify::Handle`), shows the window labelled "main" on the main thread
// (unminimised, shown, focused) and waits until that is done. Blocking: call it off the workers.
void restore_window_for_secondary_instance();

// Runs the installed deep-link handler on `link` and drops its outcome.
runtime::Task<void> handle_instance_deep_link(std::string link);

}  // namespace tolvane::utils::server
