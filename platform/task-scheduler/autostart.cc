/*
 * Turns a task name into a login-start entry and leaves the reading, writing and removing to the
 * desktop-entry library. Each operation builds the same description from the name first, so all of
 * them agree on the file and its mark, and a failure to find the config directory is passed on
 * before any entry is touched.
 */
#include "platform/task-scheduler/autostart.h"

#include "libs/base/ascii.h"
#include "platform/desktop-entry/desktop-entry.h"
#include "platform/desktop-entry/login-start.h"

namespace tolvane::platform::task_scheduler {

namespace fs = std::filesystem;
namespace de = platform::desktop_entry;

namespace {

constexpr std::string_view kTaskKey = "X-Tolvane-Task";

// Lower-case ASCII letters and digits, runs of anything else as one '-'.
std::string slug(std::string_view name) {
  // Separators at the start are dropped and those at the end trimmed: "  My App (2) " gives
  // "my-app-2".
  std::string out;
  for (const char c : name) {
    const char lower = ascii_lower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) out += lower;
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // A name without ASCII letters or digits becomes "task". Different names can thus share a file,
  // and the full name stored under the mark tells them apart.
  return out.empty() ? "task" : out;
}

Result<de::LoginStart> login_start_of(std::string_view task_name) {
  return de::LoginStart{TVN_TRY(autostart_entry_path(task_name)), kTaskKey, task_name};
}

}  // namespace

Result<fs::path> autostart_entry_path(std::string_view task_name) {
  const fs::path config = TVN_TRY(de::config_home());
  return config / "autostart" / ("tolvane-task-" + slug(task_name) + ".desktop");
}

Status write_autostart_entry(std::string_view task_name, std::string_view command) {
  return de::write_login_start(TVN_TRY(login_start_of(task_name)), command);
}

Result<bool> remove_autostart_entry(std::string_view task_name) {
  return de::remove_login_start(TVN_TRY(login_start_of(task_name)));
}

Result<bool> autostart_entry_exists(std::string_view task_name) {
  return de::login_start_exists(TVN_TRY(login_start_of(task_name)));
}

}  // namespace tolvane::platform::task_scheduler
