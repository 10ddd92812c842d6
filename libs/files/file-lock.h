// A lock file held for one read-modify-write of a store that several processes share: the store's
// name with ".lock" beside it, created when missing and held with flock until the lock goes. The
// lock belongs to the open file, so a process that ends drops it, and a lock file left behind holds
// nothing; the file itself is never removed, since a process may be waiting on it.
#pragma once

#include <filesystem>

#include "libs/base/error.h"

namespace tolvane::files {

class FileLock {
 public:
  // Waits until the lock on "<store>.lock" is this process's. Fails with the system's text, of the
  // kind NotFound when the store's folder is not there.
  [[nodiscard]] static Result<FileLock> take(const std::filesystem::path& store);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tolvane::files
