// Log housekeeping, once per start in the background: the snapshot copies made for viewing logs are
// removed, and dated log files older than the retention chosen in the settings are deleted.
//
// A file's age comes from the date in its name ("2024-05-01-anything.log"), measured from local
// midnight of that date, so the rotation's own stamps ("%Y-%m-%d_%H-%M-%S", five pieces), the current
// log and "startup.log" are never taken for dated files. Nothing of the start waits for this work;
// its failures are only logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::main {

// Days kept for the setting `auto_log_clean`: 1 → 1, 2 → 7, 3 → 30, 4 → 90; anything else (absent
// included) keeps every dated file.
[[nodiscard]] std::optional<int> log_retention_days(std::optional<std::int32_t> auto_log_clean);

// Deletes `entry` when its name is a dated log file more than `retention_days` whole days old (read
// on the process clock, in the local time zone). Errors: "invalid time str", "invalid local
// datetime", or a number that does not parse; callers ignore them.
[[nodiscard]] runtime::Task<Status> delete_expired_log_file(std::filesystem::path entry, int retention_days);

// Reads `auto_log_clean` from the committed settings.
using RetentionSetting = std::function<runtime::Task<std::optional<std::int32_t>>()>;

// The pass itself: the first listing failure ends it with its error.
[[nodiscard]] runtime::Task<Status> clean_old_logs_pass(RetentionSetting retention);
// The background task: runs the pass and logs a failure ("Failed to clean old logs: …").
runtime::Task<void> clean_old_logs(RetentionSetting retention);

}  // namespace tolvane::main
