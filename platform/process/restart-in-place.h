// Starting the running program again in place: the process image is replaced by a fresh run of the
// same executable (by its own path while that is still the running file, so the process keeps its
// name; else /proc/self/exe) with the same arguments and environment, keeping the process id.
//
// Every descriptor above standard error is marked close-on-exec first, so the new run inherits no
// socket, pipe or lock of the old one: a lock held through a descriptor (the single-instance lock,
// the core-execution lock) is free when the new run looks for it.
#pragma once

#include "libs/base/error.h"

namespace tolvane::platform::process {

// Does not return when it works; answers why the program could not be started again otherwise.
[[nodiscard]] Error restart_in_place();

}  // namespace tolvane::platform::process
