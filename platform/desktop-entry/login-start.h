// A login start: an XDG autostart entry in "$XDG_CONFIG_HOME/autostart", which the session starts
// when the user logs in. Its writer marks it with a key of its own that holds the start's name, so
// the writer reads, replaces and removes only its own entries: an entry of the same file name that
// the user or another program made is refused, never replaced nor removed.
//
// `Name` is the start's name, `Exec` the command (one program, quoted as the format orders) and
// `Icon` the icon named after the program's file where that is a plain name (icon-theme.h).
#pragma once

#include <filesystem>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::platform::desktop_entry {

struct LoginStart {
  std::filesystem::path file;
  std::string_view mark_key;  // "X-Tolvane-Task"
  std::string_view name;      // also the mark's value, compared without ASCII case
};

// Whether the entry is there and the writer's.
[[nodiscard]] Result<bool> login_start_exists(const LoginStart& start);
// Writes the entry, replacing the writer's own; another's is refused.
[[nodiscard]] Status write_login_start(const LoginStart& start, std::string_view command);
// Removes the writer's own entry; false when there was none.
[[nodiscard]] Result<bool> remove_login_start(const LoginStart& start);

}  // namespace tolvane::platform::desktop_entry
