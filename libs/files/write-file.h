// Replacing a small file whole: the bytes go to a temporary file in the same folder, are synced and
// renamed over the target, so a reader (another program of the desktop) sees the old file or the
// new one and never half of either, and a crash leaves the old one.
#pragma once

#include <filesystem>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::files {

// Creates the missing folders (0700), writes `bytes` with `mode` and renames the result over
// `path`. The system's text with the path on a failure; no temporary file is left behind.
[[nodiscard]] Status replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace tolvane::files
