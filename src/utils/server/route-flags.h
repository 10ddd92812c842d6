// The two process-wide flags the embedded server's routes read and other subsystems write.
//
// `app_ready` opens the hand-over routes once the shell reported that it is ready (the run-event
// handler sets it, nothing clears it); `pac_endpoint_active` opens the PAC route while the core
// runs (the core manager and the proxy-port change write it). Plain atomics: each read stands alone.
#pragma once

namespace tolvane::utils::server {

[[nodiscard]] bool app_ready();
void set_app_ready(bool ready);

[[nodiscard]] bool pac_endpoint_active();
void set_pac_endpoint_active(bool active);

}  // namespace tolvane::utils::server
