// `resolve_setup`: the start-up sequence once the window system runs. It takes the program from its
// files to a running core and its companions: the version line, the one-time interval raise, the
// user's start-up script, the service client and a first reading of the service, the global chain
// items and the language, the main window (unless the start is silent), TUN off when nothing could
// serve it, the core's data files, the DNS override file, the runtime configuration and its re-check,
// then the core's start beside the services stage, a refresh of the front end's core view, the
// tray's first refresh, and last `resolve_done`.
//
// The steps run one after another in one task, each awaited before the next; a failing step is
// logged and the next one runs, so nothing keeps the core from being started. From its first step
// until the core's start has ended the sequence holds the start-up's configuration update
// (src/config/startup-update.h), which the page's settings commands wait for.
#pragma once

#include <memory>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/main/startup/startup-services.h"

namespace tolvane::main::startup {

// The detached task the setup hook starts: the sequence inside the trace span "resolve_setup".
[[nodiscard]] runtime::Task<void> resolve_setup_task(std::shared_ptr<StartupServices> services);
[[nodiscard]] runtime::Task<void> resolve_setup(std::shared_ptr<StartupServices> services);

// Step 7, under the configuration-update lock: TUN off in "zelto.yaml" only when it is on, the
// service is not installed, the process has no administrator rights, no service operation runs and
// no service action is pending. Logs its own failure.
[[nodiscard]] runtime::Task<void> turn_off_tun_without_service(std::shared_ptr<StartupServices> services);

// The URL scheme's registration and the embedded server's reservation check, started on the
// blocking pool beside the sequence; nothing waits for them and each logs its own failure.
void spawn_scheme_and_server_jobs(std::shared_ptr<StartupServices> services);

}  // namespace tolvane::main::startup
