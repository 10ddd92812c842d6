// The application updater's download slot: the handle of a background update download and the
// flag that says one runs, and the cancellation that turning automatic update checks off performs.
// The updater fills the slot; the settings change empties it through `cancel_stored_task`.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "libs/base/error.h"
#include "libs/runtime/task.h"

namespace tolvane::core::manager {

struct UpdaterDownloadState {
  std::mutex mu;  // held only while the handle is put in or taken out
  std::optional<runtime::JoinHandle<void>> task;
  std::atomic<bool> running{false};
};

// Deletes "update_cache" in the application home (the cached package and its record); logs "Update
// cache deleted", or a warning with the path and the error, and never fails towards its caller. A
// missing folder counts as deleted.
void clean_update_cache(const Result<std::filesystem::path>& home);

// Aborts the stored download (it stops at its next await; nothing waits for it), clears the running
// flag and deletes the update cache, whether or not a download was stored.
void cancel_stored_task(UpdaterDownloadState& state, const Result<std::filesystem::path>& home);

}  // namespace tolvane::core::manager
