// Reading a whole file into memory, the counterpart of the atomic write routine.
//
// Plain POSIX calls, retrying interrupted reads, so the caller sees the system's own error text and
// adds its context: the settings key, the YAML files and other small configuration files use it.
#pragma once

#include <filesystem>
#include <string>

#include "libs/base/error.h"

namespace tolvane::utils::help {

// The file's bytes; on failure the error is the system's text for the failed open or read.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tolvane::utils::help
