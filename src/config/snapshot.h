// The exact bytes of "config.yaml", "zelto.yaml" and "clash-zelto.yaml", captured before a settings
// change writes any of them and written back when a later step of the change fails.
//
// The capture reads and changes nothing else; the snapshot lives only in memory. Restoring writes
// each captured file straight back (no temporary file, no header) and deletes a file that did not
// exist at capture, so the three files return to their state before the attempt. A restore goes on
// past a failing file and reports every failure at the end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::config {

struct SnapshotEntry {
  std::filesystem::path path;
  std::optional<std::string> contents;  // absent: the file did not exist
};

struct ConfigSnapshot {
  std::vector<SnapshotEntry> entries;  // "config.yaml", "zelto.yaml", "clash-zelto.yaml"
};

// Fails with the home's error, or "failed to snapshot PATH" (cause: the read error, also for
// anything but a regular file or one over 64 MiB); a missing file is an entry with absent contents.
[[nodiscard]] runtime::Task<Result<ConfigSnapshot>> take_config_snapshot();
// Fails with "PATH: error" texts of every failed file joined by "; ".
[[nodiscard]] runtime::Task<Status> restore_config_snapshot(ConfigSnapshot snapshot);

}  // namespace tolvane::config
