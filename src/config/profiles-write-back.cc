/*
 * Takes the profile-list lock unless the caller hands it over, then saves the layer's committed
 * list and adds context to a failed save.
 */
#include "src/config/profiles-write-back.h"

#include <utility>

#include "libs/logging/log.h"

namespace tolvane::config {

runtime::Task<Status> restore_committed_profiles_file(std::shared_ptr<draft::Draft<IProfiles>> layer,
                                                      std::optional<ConfigLockGuard> held) {
  // Held in a local, so the lock covers both the read of the committed list and its save.
  std::optional<ConfigLockGuard> guard = std::move(held);
  if (!guard) guard.emplace(co_await Config::acquire_profiles_lock());
  auto committed = layer->committed();
  Status saved = co_await committed->save_file();
  if (!saved) co_return with_context(std::move(saved), "failed to write the committed profile list back");
  LOG_DEBUG(LogType::Config, "wrote the committed profile list back after a refused commit");
  co_return Status{};
}

}  // namespace tolvane::config
