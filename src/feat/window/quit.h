// The quit, as the tray, a hotkey, the exit command, a console signal and the shell's own exit
// request start it: it saves the configuration, stops the core in a controlled way and only then
// shuts the embedded server down and asks the shell to exit. A core that will not stop cancels an
// interactive quit: the exiting flag is cleared so the front end hears events again, the user is
// told why, and the program stays up. The application restart uses the same controlled stop.
//
// A put-back of the desktop's proxy that cannot succeed here at all (no session bus, a key the
// administrator locked: the error's kind is Unavailable) is no reason to stay: it is logged, the kept
// values stay for the next run, and the core is stopped without it. A quit that is not interactive
// (a console signal, the end of the session) always ends: any failure of the controlled stop, or a
// stop that outlasts `kUnpromptedStopLimit`, stops the core without the put-back, and the shell is
// asked to exit whatever that answers. After a stop, what an earlier run left of its proxy on the
// desktop is put right.
#pragma once

#include <chrono>
#include <memory>

#include "libs/runtime/task-type.h"
#include "src/feat/window/exit-services.h"

namespace tolvane::feat::window {

enum class QuitKind {
  Interactive,  // the window, the tray, a hotkey, the exit command: a failed stop cancels it
  Unprompted,   // a console signal, the end of the session: it always ends
};

inline constexpr std::chrono::seconds kUnpromptedStopLimit{3};
inline constexpr std::chrono::seconds kForcedStopLimit{2};

// "Stopping core for interactive quit or restart": the core manager's stop, however long it takes.
[[nodiscard]] runtime::Task<CleanupOutcome> stop_core_for_exit(ExitServices& services);

// True when the quit was cancelled because the core did not stop; false when the shell was asked to
// exit. It holds no lock: two overlapping quits both save and both stop.
[[nodiscard]] runtime::Task<bool> quit(std::shared_ptr<ExitServices> services, QuitKind kind = QuitKind::Interactive);

}  // namespace tolvane::feat::window
