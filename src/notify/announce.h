// Coalesced refresh requests: many operations end by asking the front end to reload a view, often
// several times in one burst. Requests within 20 ms of the first one of a burst are answered by
// one event per kind, in the order the kinds were first requested, from a task that sleeps 20 ms
// on the process clock and then sends what was collected.
#pragma once

#include <cstdint>

#include "libs/runtime/task-type.h"

namespace tolvane::notify {

// The view to reload; the number is also the front-end event that reloads it.
enum class RefreshKind : std::uint8_t {
  ClashConfig = 0,  // "zelto://refresh-clash-config"
  ZeltoConfig = 1,  // "zelto://refresh-zelto-config"
  Profiles = 2,     // "zelto://refresh-profiles"
  ProxyConfig = 3,  // "zelto://refresh-proxy-config"
};

}  // namespace tolvane::notify
