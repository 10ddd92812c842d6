// The silent updater: a background task that runs one cycle 10 s after it starts and another 86400 s
// after the end of each, for the life of the process. A cycle reads `auto_check_update`, skips while
// an update is already pending, asks the endpoint, warns of a release whose notes say "break change"
// instead of fetching it, and otherwise leaves the offered release, verified, in the update cache
// and marks it pending; its last step holds the configuration-update lock, so switching automatic
// checks off falls wholly before or after it.
//
// The start-up sequence starts the task once, after its own check of a cached update:
// `start_silent_updater(state, parts)` spawns it on the shared runtime and lets it go.
#pragma once

#include <chrono>
#include <memory>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/core/updater/updater-parts.h"
#include "src/core/updater/updater-state.h"

namespace tolvane::core::updater {

inline constexpr std::chrono::seconds kSilentFirstDelay{10};
inline constexpr std::chrono::seconds kSilentDailyDelay{86400};

[[nodiscard]] runtime::Task<Status> silent_update_cycle(UpdaterState& state, UpdaterParts parts);
// Never returns; the runtime drops it at exit.
[[nodiscard]] runtime::Task<void> silent_updater_task(std::shared_ptr<UpdaterState> state, UpdaterParts parts);
// Spawns the task detached; the start-up that calls it says so in its log.
void start_silent_updater(std::shared_ptr<UpdaterState> state, UpdaterParts parts);

// What a committed settings change that switches `auto_check_update` off does, still under the
// configuration-update lock: cancels the silent download's token, clears the pending flag and
// deletes the update cache.
void switch_off_silent_updates(UpdaterState& state);

}  // namespace tolvane::core::updater
