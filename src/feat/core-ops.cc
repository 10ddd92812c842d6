#include "src/feat/core-ops.h"

#include "libs/logging/log.h"
#include "src/core/manager/core-manager.h"
#include "src/core/manager/core-start.h"
#include "src/core/manager/core-update.h"

namespace tolvane::feat {

using core::manager::CoreManager;

runtime::Task<void> stop_core_at_quit(std::shared_ptr<CoreManager> manager) {
  if (Status stopped = co_await core::manager::stop_core(manager); !stopped)
    LOG_ERROR(LogType::Core, "failed to stop the core: {}", stopped.error().full());
}

runtime::Task<Status> change_clash_core(std::shared_ptr<CoreManager> manager, std::string name) {
  if (Status changed = co_await core::manager::change_core(manager, std::move(name)); !changed) co_return changed;
  co_return co_await core::manager::restart_core(manager);
}

}  // namespace tolvane::feat
