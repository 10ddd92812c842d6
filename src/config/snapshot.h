// The exact bytes of "config.yaml", "zelto.yaml" and "clash-zelto.yaml", captured before a settings
// change writes any of them and written back when a later step of the change fails.
//
// The capture reads and changes nothing else; the snapshot lives only in memory. Restoring writes
// each captured file back through the one file writer (its bytes as captured, no header), so a kill
// at any instant leaves each file whole, as the change left it or as captured; a file that did not
// exist at capture is deleted, so the three files return to their state before the attempt. A
// restore goes on past a failing file and reports every failure at the end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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

// Called before each file of a restore and once inside each write, half of its bytes written,
// numbered from 0: a test ends the process there to see what a kill leaves.
using RestoreHook = std::function<void(std::size_t step)>;
// The restore itself, on the calling thread.
[[nodiscard]] Status restore_config_snapshot_sync(const ConfigSnapshot& snapshot, const RestoreHook& hook = {});

}  // namespace tolvane::config
