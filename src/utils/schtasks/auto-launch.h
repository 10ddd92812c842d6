// Start with the system: a task of the task scheduler that starts the program at the user's logon,
// either a user task at the least privilege or, from a copy that itself runs as administrator, an
// admin task at the highest privilege available. The tasks are made, removed and asked about through
// the scheduler's "schtasks" tool from a definition file written into the home's "tasks" folder;
// the old way (shortcuts in the Startup folder) is cleaned up on every synchronisation.
//
// The program keeps no record of which task exists: `sync_auto_launch_task` decides each time from
// the setting and the administrator flag and, for a copy without administrator rights, from a
// query of the admin task, which such a copy never touches. The tool runs from an argument list,
// never through a shell; its output is decoded as UTF-8, else in the console's code pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::platform::process {
struct Output;
}

namespace tolvane::utils::schtasks {

enum class TaskKind {
  User,   // "Clash Zelto", least privilege
  Admin,  // "Clash Zelto (Admin)", highest privilege available
};

struct TaskKindInfo {
  std::string_view task_name;
  std::string_view xml_file;
  std::string_view run_level;
  std::string_view label;  // as the messages name the kind
};
[[nodiscard]] const TaskKindInfo& kind_info(TaskKind kind);

// What the tasks are made from; each part replaceable so tests run their own copy of the tool, their
// own user and their own home.
struct AutoLaunchSettings {
  // The tool; by default "schtasks" beside the program's own executable.
  std::filesystem::path tool;
  // The environment: "USERNAME", "USER", "USERDOMAIN", "COMPUTERNAME", "APPDATA".
  std::function<std::optional<std::string>(const std::string&)> env;
  // The user's name in the account database, asked when neither "USERNAME" nor "USER" is set; by
  // default the entry of the effective user.
  std::function<std::optional<std::string>()> account_name;
  // The running executable; by default /proc/self/exe.
  std::function<Result<std::filesystem::path>()> exe_path;
  // The application home; by default `dirs::app_home_dir`.
  std::function<Result<std::filesystem::path>()> home_dir;
  // The console's code pages, tried in this order for output that is not UTF-8.
  unsigned oem_code_page = 437;
  unsigned ansi_code_page = 1252;

  [[nodiscard]] static AutoLaunchSettings defaults();
};

// The five characters XML reserves as their entities; everything else unchanged.
[[nodiscard]] std::string xml_escape(std::string_view text);

// The user id of the definition, unescaped: "DOMAIN\user" or "user" (see the .cc for the rules).
[[nodiscard]] Result<std::string> task_user_id(const AutoLaunchSettings& settings);

// The definition's text (UTF-8) for an escaped user id, a run level and an escaped program path.
[[nodiscard]] std::string task_definition_text(std::string_view user_id, std::string_view run_level,
                                               std::string_view program_path);
// The text as the definition file's bytes: the mark FF FE, then UTF-16 little-endian.
[[nodiscard]] std::string encode_utf16le_with_bom(std::string_view utf8);

// Bytes in a code page as UTF-8 (glibc's iconv; a page it does not know fails).
[[nodiscard]] Result<std::string> decode_with_code_page(std::string_view bytes, unsigned code_page);
// UTF-8 unchanged, else the OEM page, else the ANSI page, else UTF-8 with U+FFFD for what is broken.
[[nodiscard]] std::string decode_console_output(std::string_view bytes, const AutoLaunchSettings& settings);
// Both streams decoded and trimmed: "out | err", the one that is not empty, or "unknown error".
[[nodiscard]] std::string command_output_text(const platform::process::Output& output,
                                              const AutoLaunchSettings& settings);

// $APPDATA/Microsoft/Windows/Start Menu/Programs/Startup, when it is there.
[[nodiscard]] Result<std::filesystem::path> startup_folder_dir(const AutoLaunchSettings& settings);

[[nodiscard]] runtime::Task<Status> create_auto_launch_task(TaskKind kind, AutoLaunchSettings settings);
[[nodiscard]] runtime::Task<Status> remove_auto_launch_task(TaskKind kind, AutoLaunchSettings settings);
[[nodiscard]] runtime::Task<Result<bool>> auto_launch_task_exists(TaskKind kind, AutoLaunchSettings settings);

// Brings the tasks in line with the setting; the legacy shortcuts' clean-up only ever warns.
[[nodiscard]] runtime::Task<Status> sync_auto_launch_task(bool enable, bool admin,
                                                         AutoLaunchSettings settings = AutoLaunchSettings::defaults());

}  // namespace tolvane::utils::schtasks
