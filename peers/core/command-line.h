// The core's command line: "-v" prints the version line, "-t" for the test mode, "-d" the data folder, "-f" the configuration file,
// "-ext-ctl-pipe" the controller pipe. Flags are Go-style: one or two dashes, value as the next
// argument or after "=".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"

namespace tolvane::peers::core {

struct CommandLine {
  bool test = false;
  bool version = false;
  std::optional<std::string> home;
  std::optional<std::string> file;
  std::optional<std::string> pipe;
};

// An unknown flag or a missing value fails with the text the program prints before exiting with 2.
[[nodiscard]] Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

}  // namespace tolvane::peers::core
