// The folder in which the stand-in keeps its state across runs: "state.json" (the `WebApi::kept()`
// document), replaced whole on every change, and "lock", on which the stand-in that uses the folder
// holds an exclusive flock for its life, so that two stand-ins never write over each other's
// accounts (the kernel lets the lock go however the process ends). The file is read back within a
// size limit and the JSON nesting limit; one that cannot be used is moved aside as
// "state.json.bad-YYYYMMDD-HHMMSS" (UTC, on the process clock) before anything is saved, so that
// what it held is still there to look at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "platform/security/unique-fd.h"

namespace tolvane::peers::web_api {

class StateFolder {
 public:
  // The most the kept state may take, read or written.
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{16} << 20;

  // Creates the folder (0700) when it is missing and takes its lock: nothing when another process
  // holds it; the system's text when the folder or the lock cannot be had.
  [[nodiscard]] static Result<std::optional<StateFolder>> open(const std::filesystem::path& dir);

  // The kept document; nothing when there is no file yet; an error saying what is wrong with a
  // file that is there but cannot be used (unreadable, too large, not a regular file, not JSON).
  [[nodiscard]] Result<std::optional<nlohmann::json>> load();
  // Moves the file aside and answers where it went.
  [[nodiscard]] Result<std::filesystem::path> keep_aside();
  // Writes `state` when it differs from what this folder last loaded or saved; a state over the
  // size limit is refused and the file keeps the last one.
  [[nodiscard]] Status save(const nlohmann::json& state);

  [[nodiscard]] std::filesystem::path file() const { return dir_ / "state.json"; }

 private:
  StateFolder(std::filesystem::path dir, platform::security::UniqueFd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}

  std::filesystem::path dir_;
  platform::security::UniqueFd lock_;
  std::string saved_;  // the text the file holds, as far as this folder knows
};

}  // namespace tolvane::peers::web_api
