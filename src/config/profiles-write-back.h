// Putting "profiles.yaml" back in step with the committed profile list after an optimistic edit
// saved the file and then lost its commit to another writer.
//
// The losing edit's save replaced the file with a list that nobody committed, and the winner may
// have saved before it: left so, the file would drop the winner's change at the next start. The
// committed list is read again under the profile-list lock, so the file ends as the latest committed
// list whichever save of the two came last.
#pragma once

#include <memory>
#include <optional>

#include "libs/base/error.h"
#include "libs/draft/draft.h"
#include "libs/runtime/task-type.h"
#include "src/config/config.h"
#include "src/config/profiles.h"

namespace tolvane::config {

// Writes the layer's committed list to "profiles.yaml" under the profile-list lock. A caller that
// already holds that lock hands its guard over (and gets it released when this returns) instead of
// waiting for the lock a second time.
[[nodiscard]] runtime::Task<Status> restore_committed_profiles_file(std::shared_ptr<draft::Draft<IProfiles>> layer,
                                                                    std::optional<ConfigLockGuard> held = std::nullopt);

}  // namespace tolvane::config
