// The three system-information commands the front end calls by their plain names. Each reads the
// record under the read lock, copies or formats what it needs and lets the lock go before it does
// anything else (the clipboard write included).
#pragma once

#include <cstdint>
#include <string>

#include "libs/base/error.h"
#include "platform/shell/commands.h"
#include "system-info/platform-record.h"

namespace tolvane::platform::shell {
class Clipboard;
}

namespace tolvane::system_info {

// `SysInfo` as compact JSON text, its seven keys in their order: "system_name", "system_version",
// "system_kernel_version", "system_arch", "app_version", "app_core_mode", "app_is_admin".
[[nodiscard]] std::string sys_info_json_text(const Platform& record);

// The seven "Label: value" lines joined by line feeds, without one after the last.
[[nodiscard]] std::string diagnostic_text(const Platform& record);

// The answer of "get_system_info", its keys in the order above.
[[nodiscard]] platform::shell::Answer get_system_info(const PlatformState& state);
// "export_diagnostic_info": the diagnostic text onto the clipboard; the clipboard's failure text
// otherwise.
[[nodiscard]] Status export_diagnostic_info(const PlatformState& state, platform::shell::Clipboard& clipboard);
// "get_app_uptime": whole milliseconds since the record was made, on the process clock (zero when
// the clock reads earlier).
[[nodiscard]] std::uint64_t get_app_uptime(const PlatformState& state);

}  // namespace tolvane::system_info
