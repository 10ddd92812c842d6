// The core's run mode: load the configuration, open the mixed port, the TCP controller (when the file
// names "external-controller") and, last, the controller socket, so that an answer on the socket
// means everything is up. Runs until SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "peers/core/knobs.h"

namespace tolvane::peers::core {

// Answers the process's exit code; `version` is what "/version" reports.
[[nodiscard]] int run_core(const std::filesystem::path& file, const std::filesystem::path& home,
                           const std::optional<std::string>& pipe, const Knobs& knobs, std::string_view version);

}  // namespace tolvane::peers::core
