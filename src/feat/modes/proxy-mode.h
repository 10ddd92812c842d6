// The proxy-mode switch (rule, global, direct): the running core takes the mode first, and only
// then does the base core configuration record it, the page re-read the core's settings and the
// tray show it. With `auto_close_connection` set, every open connection of the core is then closed
// in the background, so no connection keeps the old mode's route.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/feat/modes/mode-services.h"

namespace tolvane::core_controller {
class Mihomo;
}  // namespace tolvane::core_controller

namespace tolvane::feat::modes {

// A mode the core took.
struct ModeChanged {
  // Set when "config.yaml" could not be written: the store holds the new mode, the file the old one
  // until the next save, and neither the page nor the tray was told. The tray and hotkeys count the
  // switch as done; the page's command reports this as its failure.
  std::optional<Error> save_failure;
};

// Sends the mode to the core unchecked (the core refuses what it does not know); the core's refusal
// or an unreachable core is the client's error, and then nothing local changes. Returns once the
// tray is refreshed, without waiting for the connections to close.
[[nodiscard]] runtime::Task<Result<ModeChanged>> change_clash_mode(std::string mode, ModeServices& services);

// The detached task that closes every connection of the core after a switch; a failure is logged.
void spawn_mode_change_task(std::shared_ptr<core_controller::Mihomo> client);

}  // namespace tolvane::feat::modes
