// The mixed port every user of the core's proxy takes: the system proxy, the PAC script, the download
// client's route through the core and the delay test.
//
// A port moved for this run (the session override) comes first, then the latest settings' own
// choice, then the base configuration's "mixed-port" as its guard reads it (7897 when unusable).
#pragma once

#include <cstdint>

#include "libs/runtime/task-type.h"

namespace tolvane::config::mixed_port {

[[nodiscard]] runtime::Task<std::uint16_t> effective_mixed_port();

}  // namespace tolvane::config::mixed_port
