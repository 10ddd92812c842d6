// The interactive quit, as the tray, a hotkey, the exit command, a console signal and the shell's
// own exit request start it: it saves the configuration, stops the core in a controlled way and
// only then shuts the embedded server down and asks the shell to exit with 0. A core that will not
// stop cancels the quit: the exiting flag is cleared so the front end hears events again, the user
// is told why, and the program stays up. The application restart uses the same controlled stop.
#pragma once

#include <memory>

#include "libs/runtime/task-type.h"
#include "src/feat/window/exit-services.h"

namespace tolvane::feat::window {

// "Stopping core for interactive quit or restart": the core manager's stop, however long it takes.
[[nodiscard]] runtime::Task<CleanupOutcome> stop_core_for_exit(ExitServices& services);

// True when the quit was cancelled because the core did not stop; false when the shell was asked to
// exit. It holds no lock: two overlapping quits both save and both stop.
[[nodiscard]] runtime::Task<bool> quit(std::shared_ptr<ExitServices> services);

}  // namespace tolvane::feat::window
