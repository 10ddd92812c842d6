// The core change as the commands use it: the change followed by the restart that brings the new
// executable up.
#pragma once

#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core::manager {
class CoreManager;
}  // namespace tolvane::core::manager

namespace tolvane::feat {

// `change_core`, then the restart (the update flag checked).
runtime::Task<Status> change_clash_core(std::shared_ptr<core::manager::CoreManager> manager, std::string name);

}  // namespace tolvane::feat
