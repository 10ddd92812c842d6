// Names of icon files that come from the front end: a tray icon's name and version tags, a cached
// icon's file name. Each is trimmed and must be one plain file name, so that no name can reach
// outside the icons folder: no separator of either kind, no "..", no "." and no drive prefix
// ("C:", "c:icon"), which the Windows path rules would read as something else than a file name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::feat::icon {

inline constexpr std::string_view kInvalidIconName = "invalid icon cache file name";

// The name without white space at its ends, or "invalid icon cache file name".
[[nodiscard]] Result<std::string> validate_icon_cache_name(std::string_view name);

// `dir` joined with `file_name`, accepted only when the result lies directly in `dir`.
[[nodiscard]] Result<std::filesystem::path> icon_cache_path(const std::filesystem::path& dir, std::string_view file_name);

}  // namespace tolvane::feat::icon
