// The core's operations as the program's quit and its commands use them: the stop at quit, and the
// core change followed by the restart that brings the new executable up.
#pragma once

#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core::manager {
class CoreManager;
}  // namespace tolvane::core::manager

namespace tolvane::feat {

// The stop on the way out; a failure is logged and the quit goes on.
runtime::Task<void> stop_core_at_quit(std::shared_ptr<core::manager::CoreManager> manager);
// `change_core`, then the restart (the update flag checked).
runtime::Task<Status> change_clash_core(std::shared_ptr<core::manager::CoreManager> manager, std::string name);

}  // namespace tolvane::feat
