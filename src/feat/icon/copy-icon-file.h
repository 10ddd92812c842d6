// The user's own tray icons: `copy_icon_file` copies a picture the user chose into the home's
// "icons" folder as NAME-VERSION.EXT and removes the previous version's .png and .ico files first,
// so the tray's look-up by name finds the new file. Every name is checked before the file system
// is touched.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/json/value.h"
#include "libs/runtime/task-type.h"

namespace tolvane::feat::icon {

struct IconInfo {
  std::string name;        // the first part of the file name; the tray looks for "common", "sysproxy", "tun"
  std::string previous_t;  // the version this copy replaces; blank when there is none
  std::string current_t;   // the new version
  friend bool operator==(const IconInfo&, const IconInfo&) = default;
};

// An object with the three keys (any order, others ignored) or an array of exactly three strings;
// every refusal is the JSON reader's text ("invalid length 2, expected struct IconInfo with 3
// elements", "missing field `current_t`", "invalid type: integer `5`, expected a string").
[[nodiscard]] Result<IconInfo> read_icon_info(const json::Value& value);

// Copies `path` into home/"icons" and answers the written file's full path. Failures carry the
// detail the front end shows: "invalid icon cache file name", "file not found", the home's error
// or the system's message.
[[nodiscard]] runtime::Task<Result<std::string>> copy_icon_file(std::string path, IconInfo info);

}  // namespace tolvane::feat::icon
