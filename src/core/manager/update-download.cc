/*
 * Empties the updater's download slot and removes its cached files, reporting a failed removal
 * only in the log.
 */
#include "src/core/manager/update-download.h"

#include <system_error>

#include "libs/logging/log.h"

namespace tolvane::core::manager {

void clean_update_cache(const Result<std::filesystem::path>& home) {
  if (!home) {
    LOG_WARN(LogType::Core, "Failed to delete update cache: {}", home.error().full());
    return;
  }
  std::filesystem::path dir = *home / "update_cache";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    LOG_WARN(LogType::Core, "Failed to delete update cache {}: {}", dir.string(), ec.message());
    return;
  }
  LOG_INFO(LogType::Core, "Update cache deleted");
}

void cancel_stored_task(UpdaterDownloadState& state, const Result<std::filesystem::path>& home) {
  std::optional<runtime::JoinHandle<void>> task;
  {
    // The exchange leaves the slot empty, so a stored handle is taken by one caller only; the
    // abort then runs after the lock is released.
    std::lock_guard lock(state.mu);
    task = std::exchange(state.task, std::nullopt);
  }
  if (task) task->abort();
  state.running.store(false);
  clean_update_cache(home);
}

}  // namespace tolvane::core::manager
