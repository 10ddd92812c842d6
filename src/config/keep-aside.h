// Keeping an unreadable configuration file aside before the program starts from its defaults.
//
// When "config.yaml" or "zelto.yaml" exists but cannot be used, the store works from a template and
// a later save would write the template's values over the user's text. A copy named
// "NAME.bad-YYYYMMDD-HHMMSS" (UTC, on the process clock) beside the file keeps that text; the file
// itself stays as it is. A copy with the same bytes that is already there is reused, so a file
// that stays broken across many starts is kept once.
#pragma once

#include <filesystem>
#include <optional>

#include "libs/base/error.h"

namespace tolvane::config {

// Copies `path` aside and logs a "[Config]" warning naming the copy. Answers the copy's path (an
// earlier identical copy, or a new one), nothing when no file is there (missing, or a folder), or the
// copy error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> keep_unreadable_aside(const std::filesystem::path& path);

}  // namespace tolvane::config
