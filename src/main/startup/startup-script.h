// The user's start-up script: run once at every start, hidden, in its own folder, before the core
// comes up. The shell is chosen by the path's exact ending (".sh" bash, ".ps1" and ".bat"
// powershell, each found on the search path), the path is its one argument, and the start-up waits
// for it to end. What the script does and how it ends is its own affair: only a failure to run it
// is reported.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::main::startup {

// The program for a script path, or none for an ending that has no shell.
[[nodiscard]] std::optional<std::string_view> script_shell(std::string_view path);

// Runs the committed `startup_script`; nothing when it is absent or empty. Fails with
// "unsupported script extension: PATH", "script not found: PATH", or the error of starting the
// shell.
[[nodiscard]] runtime::Task<Status> run_startup_script();

}  // namespace tolvane::main::startup
