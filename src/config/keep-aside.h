// Keeping an unreadable configuration file aside before the program saves over it.
//
// When "config.yaml", "zelto.yaml" or "profiles.yaml" exists but cannot be used, the store works
// from a template or an empty list and a later save would write that over the user's text. A copy
// named "NAME.bad-YYYYMMDD-HHMMSS" (UTC, on the process clock) beside the file keeps the text; the
// file itself stays as it is. A copy with the same bytes that is already there is reused, so a file
// that stays broken across many starts is kept once. Until the copy exists, saves over the file
// are refused: a failed copy never ends in an overwrite.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::config {

// Copies `path` aside. Answers the copy's path (an earlier identical copy, or a new one); nothing
// when a save could cost no text: no file there, a folder, FIFO or device in its place, or a
// symbolic link (the save replaces the link and leaves the file it points to alone); or the error
// "failed to keep the unreadable file "PATH" aside" with the system's cause.
[[nodiscard]] Result<std::optional<std::filesystem::path>> copy_unreadable_aside(const std::filesystem::path& path);

// The files whose saves wait for their copy. The configuration root owns one for its life (a
// test of the files alone, its fixture), so a later root starts with nothing held; while it lives
// the loads and saves of the three files find it through `live()`. One lives at a time: a second
// while the first lives is a panic.
class SaveHolds {
 public:
  SaveHolds();
  ~SaveHolds();
  SaveHolds(const SaveHolds&) = delete;
  SaveHolds& operator=(const SaveHolds&) = delete;

  // The live one, or null.
  [[nodiscard]] static SaveHolds* live();

  void hold(const std::filesystem::path& path);
  [[nodiscard]] bool held(const std::filesystem::path& path) const;
  void release(const std::filesystem::path& path);

 private:
  mutable std::mutex mu_;
  std::set<std::filesystem::path> paths_;
};

// At load, for a file that could not be read: copies it aside on the blocking pool and logs a
// "[Config]" warning naming the copy. When the copy fails, the failure is logged and saves over
// the file are held (in the live `SaveHolds`) until `keep_aside_before_save` succeeds.
// `what` says what was wrong with the file, for the log line that names the copy.
[[nodiscard]] runtime::Task<void> keep_aside_at_load(std::filesystem::path path,
                                                     std::string what = "could not be read");

// Holds saves over `path` without copying now; the copy is made by the next save. False, and
// nothing held, when no `SaveHolds` lives: the caller then keeps the file aside at once.
[[nodiscard]] bool hold_saves_until_kept_aside(const std::filesystem::path& path);

// Before a save over `path`: when saves over it are held, copies it aside now (logging "NAME could
// not be read at start; its content is kept in COPY") and releases them. Fails, so that the caller
// does not save, with "refusing to save over "PATH" until it can be read or kept aside" (cause: the
// copy error).
[[nodiscard]] runtime::Task<Status> keep_aside_before_save(std::filesystem::path path);

}  // namespace tolvane::config
