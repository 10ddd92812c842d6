// `download_update_package`: the one download routine of update packages. It tries each download
// source of the release in order, in two passes of decreasing strictness, and guards every attempt
// with a watchdog on the process clock: each 30 s window must bring at least 1 MiB in the first
// pass and 1 byte in the second, else the attempt fails ("only N bytes in 30s") and the next source
// is tried. The facility verifies the signature before a package is returned; the bytes stay in
// memory. Dropping the call at any wait abandons the transfer in flight and everything received.
// Like every operation of the updater that waits, it keeps its own copies of what it is handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/core/updater/updater-parts.h"

namespace tolvane::core::updater {

inline constexpr std::chrono::seconds kWatchdogWindow{30};
inline constexpr std::uint64_t kFirstPassMinimum = 1048576;
inline constexpr std::uint64_t kSecondPassMinimum = 1;

struct ProgressHandler {
  // Once per attempt, at its first chunk, with the declared total (Content-Length) or none.
  std::function<void(std::optional<std::uint64_t>)> started;
  // Every chunk, after it is counted.
  std::function<void(std::size_t)> chunk;
};

[[nodiscard]] runtime::Task<Result<std::string>> download_update_package(UpdaterParts parts,
                                                                         AvailableUpdate update,
                                                                         ProgressHandler progress);

}  // namespace tolvane::core::updater
