#include "platform/task-scheduler/autostart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/files/write-file.h"
#include "platform/desktop-entry/desktop-entry.h"

namespace tolvane::platform::task_scheduler {

namespace fs = std::filesystem;
namespace de = platform::desktop_entry;

namespace {

constexpr std::string_view kTaskKey = "X-Tolvane-Task";

// Lower-case ASCII letters and digits, runs of anything else as one '-'.
std::string slug(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const char lower = ascii_lower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) out += lower;
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "task" : out;
}

// Whether the entry at `path` is this task's: missing, this task's, or another's.
enum class Owner { None, This, Other };
Result<Owner> owner_of(const fs::path& path, std::string_view task_name) {
  auto task = de::read_entry_value(path, kTaskKey);
  if (!task) {
    if (task.error().is(ErrorKind::NotFound)) return Owner::None;
    return fail(std::move(task).error().context("failed to read the autostart entry " + path.string()));
  }
  return *task && ascii_iequals(**task, task_name) ? Owner::This : Owner::Other;
}

}  // namespace

Result<fs::path> autostart_entry_path(std::string_view task_name) {
  const fs::path config = TVN_TRY(de::config_home());
  return config / "autostart" / ("tolvane-task-" + slug(task_name) + ".desktop");
}

Status write_autostart_entry(std::string_view task_name, std::string_view command) {
  const fs::path path = TVN_TRY(autostart_entry_path(task_name));
  if (TVN_TRY(owner_of(path, task_name)) == Owner::Other)
    return fail(fmt::format("{} belongs to another task", path.string()));
  const std::string exec = TVN_TRY(de::exec_argument(command));
  const std::string text = de::render_entry({{"Type", "Application"},
                                             {"Name", de::escaped_value(task_name)},
                                             {"Exec", de::escaped_value(exec)},
                                             {"Terminal", "false"},
                                             {"X-GNOME-Autostart-enabled", "true"},
                                             {std::string(kTaskKey), de::escaped_value(task_name)}});
  return files::replace_file(path, text, 0644);
}

Result<bool> remove_autostart_entry(std::string_view task_name) {
  const fs::path path = TVN_TRY(autostart_entry_path(task_name));
  if (TVN_TRY(owner_of(path, task_name)) != Owner::This) return false;
  if (std::remove(path.c_str()) != 0)
    return fail(fmt::format("failed to remove {}: {}", path.string(), std::strerror(errno)));
  return true;
}

Result<bool> autostart_entry_exists(std::string_view task_name) {
  const fs::path path = TVN_TRY(autostart_entry_path(task_name));
  return TVN_TRY(owner_of(path, task_name)) == Owner::This;
}

}  // namespace tolvane::platform::task_scheduler
