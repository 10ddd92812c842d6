// The shell's slot for the async runtime: filled once by `main`, before anything is built, so that
// every task the shell spawns or blocks on runs on the program's one runtime.
#pragma once

#include <memory>

#include "libs/runtime/runtime.h"

namespace tolvane::platform::shell {

// Fills the slot (and makes the runtime the process's shared one). A second call is a panic.
void set_async_runtime(std::shared_ptr<runtime::Runtime> runtime);
[[nodiscard]] std::shared_ptr<runtime::Runtime> async_runtime();

}  // namespace tolvane::platform::shell
