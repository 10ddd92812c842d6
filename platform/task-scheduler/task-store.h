// The stand-in task scheduler's store: the tasks the "schtasks" stand-in was asked to create, kept
// per user in one JSON file beside the registry stand-in's, so that create, query and delete see
// each other across runs of the tool.
//
// A task is its name (compared without regard to ASCII case, as the scheduler does), its run level
// and the definition file's bytes as they were handed in. Every change is a read-modify-write under
// an flock on a lock file beside the store, written to a temporary file and renamed over it. The
// store only records the tasks; a logon task's start is its autostart entry (autostart.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::platform::task_scheduler {

struct StoredTask {
  std::string name;
  std::string run_level;   // "LeastPrivilege" or "HighestAvailable", as the definition says
  std::string definition;  // the definition file's bytes, unchanged
  friend bool operator==(const StoredTask&, const StoredTask&) = default;
};

// A few task definitions; a larger file is not the store and is refused unread.
inline constexpr std::uint64_t kTaskStoreMaxBytes = std::uint64_t{4} << 20;

// $TOLVANE_SCHTASKS_STORE when set, else $XDG_CONFIG_HOME (else ~/.config) joined with
// "tolvane-registry" and "TaskScheduler.json".
[[nodiscard]] Result<std::filesystem::path> default_store_path();

class TaskStore {
 public:
  explicit TaskStore(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] Result<std::vector<StoredTask>> list() const;
  [[nodiscard]] Result<std::optional<StoredTask>> find(std::string_view name) const;
  // Adds the task or replaces the one of that name.
  [[nodiscard]] Status put(StoredTask task) const;
  // False when there was no task of that name.
  [[nodiscard]] Result<bool> remove(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tolvane::platform::task_scheduler
