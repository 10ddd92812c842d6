// The bounded clean-up when the shell's event loop ends without a quit, which is what the end of
// the user's session looks like: the core controller's streams are closed and the core is given 2
// seconds to stop (without the desktop proxy's put-back when that cannot succeed here, as after the
// session bus went away), on a thread "clash-zelto-session-ending" with a runtime of its own, so a busy
// shared runtime cannot hold the session up. The main thread waits for its outcome at most 3000 ms
// and then lets the exit go ahead whatever happened; a thread still running is left to end with the
// process. Both limits run on the process clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/feat/window/exit-services.h"

namespace tolvane::runtime {
class Runtime;
}  // namespace tolvane::runtime

namespace tolvane::feat::window {

inline constexpr std::chrono::seconds kSessionStopLimit{2};
inline constexpr std::chrono::milliseconds kSessionWaitLimit{3000};
inline constexpr const char* kSessionThreadName = "clash-zelto-session-ending";

// The race of the stop (first looked at, so a stop that ends as the limit passes wins) against the
// 2 s limit; saves nothing and leaves the embedded server alone. Never fails.
[[nodiscard]] runtime::Task<CleanupOutcome> session_end_cleanup(std::shared_ptr<ExitServices> services);

struct SessionEndOptions {
  // The session-ending thread's runtime; default one worker of its own.
  std::function<Result<std::shared_ptr<runtime::Runtime>>()> make_runtime;
};

// Starts the thread and waits for its outcome at most 3000 ms on the calling (main) thread; every
// failure is logged as "Session-ending cleanup abandoned; exiting without it: " and its chain.
void run_bounded_session_end_cleanup(std::shared_ptr<ExitServices> services, SessionEndOptions options = {});

}  // namespace tolvane::feat::window
