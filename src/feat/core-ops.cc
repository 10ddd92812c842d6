/*
 * Switches the core in two awaited steps: the restart runs only after the change succeeded, and a
 * failed change returns its own error without a restart.
 */
#include "src/feat/core-ops.h"

#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"

namespace tolvane::feat {

using core::manager::CoreManager;

runtime::Task<Status> change_clash_core(std::shared_ptr<CoreManager> manager, std::string name) {
  if (Status changed = co_await core::manager::change_core(manager, std::move(name)); !changed) co_return changed;
  co_return co_await core::manager::restart_core(manager);
}

}  // namespace tolvane::feat
