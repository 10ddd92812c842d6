// The two flags the embedded server's routes read and other subsystems write, held by the
// `EmbeddedServer` of the program object.
//
// `app_ready` opens the hand-over routes once the shell reported that it is ready (the run-event
// handler sets it, nothing clears it); `pac_endpoint_active` opens the PAC route while the core
// runs (the core manager and the proxy-port change write it). Plain atomics: each read stands alone.
#pragma once

#include <atomic>

namespace tolvane::utils::server {

struct RouteFlags {
  std::atomic<bool> app_ready{false};
  std::atomic<bool> pac_endpoint_active{false};
};

}  // namespace tolvane::utils::server
