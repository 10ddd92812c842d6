// The single-instance lock: an exclusive flock on "singleton-instance.lock" in the application home,
// taken by the first copy of the program and held until the process ends.
//
// The lock lives on an open descriptor, so the kernel releases it however the process ends, and the
// descriptor is close-on-exec, so no child (the core, helper tools) inherits it and keeps a dead
// copy's lock alive. The lock file is a private file of the user; a link, a second hard link or a
// file of another user in its place is refused before anything is locked.
#pragma once

#include <filesystem>
#include <mutex>

#include "libs/base/error.h"
#include "platform/security/unique-fd.h"

namespace tolvane::utils::instance {

using platform::security::UniqueFd;

// Opens (creating with mode 0600) the lock file, not yet locked, after creating its folder.
// Errors: "singleton lock has no parent"; the folder's I/O error; the context "failed to open
// current-user lock file" over the system error (a folder in its place fails here); the context
// "failed to inspect current-user lock file"; "current-user lock is not an ordinary, single-link
// file" (a symbolic link, a hard-linked file, a pipe or device); "current-user lock belongs to a
// different Windows user"; the owner-only mode is then applied and checked.
[[nodiscard]] Result<UniqueFd> open_current_user_lock_file(const std::filesystem::path& path);

enum class LockAttempt {
  Acquired,  // this process now holds the lock
  Held,      // another process holds it
};
// One non-blocking attempt at the exclusive lock. Any failure but "held" carries the contexts
// "failed to lock singleton file" and then "failed to acquire singleton lock".
[[nodiscard]] Result<LockAttempt> try_lock_singleton(int fd);

// Where the first copy keeps its locked descriptor open: the program object owns one for the life
// of the process, and the lock is released when it ends. A second store fails with "singleton lock
// is already initialized" and closes the offered one.
class SingletonLockSlot {
 public:
  [[nodiscard]] Status store(UniqueFd fd);
  [[nodiscard]] bool stored() const;

 private:
  mutable std::mutex mu_;
  UniqueFd fd_;
};

}  // namespace tolvane::utils::instance
