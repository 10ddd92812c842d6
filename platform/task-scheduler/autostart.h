// A logon task made real on the desktop: a login start (platform/desktop-entry/login-start.h) named
// after the task, which the session starts when the user logs in. `Exec` is the task's command, and
// "X-Tolvane-Task" marks the entry with the task's name, so that only the entry of that task is read
// or removed as it. The file is named after the task ("Clash Zelto" →
// "tolvane-task-clash-zelto.desktop"). Linux has no elevated login start: a task that asks for the
// highest privileges gets the same entry.
#pragma once

#include <filesystem>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::platform::task_scheduler {

// The entry's path for the task of that name.
[[nodiscard]] Result<std::filesystem::path> autostart_entry_path(std::string_view task_name);
// Writes the entry, replacing this task's entry; an entry of that file name that belongs to another
// task is refused.
[[nodiscard]] Status write_autostart_entry(std::string_view task_name, std::string_view command);
// Removes this task's entry; false when there was none.
[[nodiscard]] Result<bool> remove_autostart_entry(std::string_view task_name);
// Whether this task's entry is there.
[[nodiscard]] Result<bool> autostart_entry_exists(std::string_view task_name);

}  // namespace tolvane::platform::task_scheduler
