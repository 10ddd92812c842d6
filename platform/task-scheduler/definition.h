// What the stand-in scheduler checks of a task definition file before it stores the task: the
// bytes are UTF-16 little-endian after their byte-order mark, and the document's root element is
// `Task` in the task-definition namespace. The run level is read from the document, as the real
// scheduler takes it from there and not from the command line.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::platform::task_scheduler {

inline constexpr std::string_view kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";

struct DefinitionInfo {
  std::string run_level;  // the `RunLevel` element's text; empty when the document has none
  std::string command;    // the `Command` element's text
  bool logon_trigger = false;  // a `LogonTrigger` element: the task starts when the user logs on
};

// UTF-16LE bytes after the mark FF FE as UTF-8; a missing mark, an odd length or a broken
// surrogate pair is refused.
[[nodiscard]] Result<std::string> utf16le_to_utf8(std::string_view bytes);

// Checks the bytes of a definition file; the refusal reads as the scheduler's error line does,
// after "ERROR: ".
[[nodiscard]] Result<DefinitionInfo> check_definition(std::string_view bytes);

}  // namespace tolvane::platform::task_scheduler
