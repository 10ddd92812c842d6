// The mixed port the running core serves, for what hands the port to programs outside the core's own
// configuration (the copied shell commands, the streaming checks): the core's own answer when it
// gives one, else the port in effect (`effective_mixed_port`). Never fails.
#pragma once

#include <cstdint>
#include <memory>

#include "libs/runtime/task-type.h"

namespace tolvane::core_controller {
class Mihomo;
}  // namespace tolvane::core_controller

namespace tolvane::feat::modes {

// Asks `client` (none: the port in effect) for the core's running configuration; a failed request or
// a port of 0 gives the port in effect, without a log line.
[[nodiscard]] runtime::Task<std::uint16_t> active_mixed_port(std::shared_ptr<core_controller::Mihomo> client);

}  // namespace tolvane::feat::modes
