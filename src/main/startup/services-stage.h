// The start-up's second stage and the core's first start.
//
// `init_core_task` runs the core manager's start-up start as a task of its own and turns a failure
// into what the user and the front end see: one error line, the recorded start-up error, the
// pending-failures event and the "core_start::error" notice. `resolve_setup_services` then runs seven
// branches side by side on the start-up's own task (each advanced in turn up to its next wait, none
// waiting for another): the wait for that core task, the tray, the profile timer, the hotkeys,
// lightweight mode, the automatic backups and the pending update with the silent updater. It ends
// when the slowest has, and answers the core task's outcome: a task that ended abnormally gives its
// join error, while the other six still finish.
#pragma once

#include <memory>

#include "libs/base/error.h"
#include "libs/runtime/task.h"
#include "src/main/startup/startup-services.h"

namespace tolvane::main::startup {

// Never fails: a failed start is reported as above and the program runs on without a core.
[[nodiscard]] runtime::Task<void> init_core_task(std::shared_ptr<StartupServices> services);

[[nodiscard]] runtime::Task<Status> resolve_setup_services(std::shared_ptr<StartupServices> services,
                                                           runtime::JoinHandle<void> core_task);

}  // namespace tolvane::main::startup
