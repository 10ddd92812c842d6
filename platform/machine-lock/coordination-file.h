// The machine-wide objects that decide who runs the proxy core: the privileged service or a Sidecar
// start of the program, never both. The original design names a global mutex and an older lock file
// in the Windows Temp folder; here each is an exclusive flock on a file of its own.
//
// A flock belongs to an open file, not to a process: two opens in one process exclude each other as
// two processes do, and the kernel frees the lock however its holder ends, as Windows frees an
// abandoned mutex. The files are shared by every user of the machine, so they are opened with care:
// a link is never followed, an existing file is opened without O_CREAT (Debian's
// fs.protected_regular refuses an O_CREAT open of another user's file in a sticky folder, root
// included) and a missing one is created with O_EXCL, readable by all (0644), since a read-only
// descriptor is enough to take a flock.
#pragma once

#include <filesystem>
#include <string_view>

#include "libs/base/error.h"
#include "platform/security/unique-fd.h"

namespace tolvane::platform::machine_lock {

using security::UniqueFd;

// The stand-in of the global mutex "Global\clash-zelto-service.core-execution".
inline constexpr std::string_view kMutexFileName = "clash-zelto-service.core-execution";
// The legacy lock file, under its own name.
inline constexpr std::string_view kLegacyFileName = "clash-zelto-service.core-execution.lock";

// Where the two files live. Both folders are settings so that tests (and a service started by them)
// use folders of their own; neither is ever created here.
struct CoordinationDirs {
  std::filesystem::path lock_dir = "/run/lock";  // in place of the global namespace of named mutexes
  std::filesystem::path temp_dir = "/var/tmp";   // in place of the Windows directory's Temp folder
};

[[nodiscard]] std::filesystem::path mutex_path(const CoordinationDirs& dirs);
[[nodiscard]] std::filesystem::path legacy_lock_path(const CoordinationDirs& dirs);

// "<strerror> (os error N)" with the kind of its errno, so callers can tell a refusal from a missing
// entry: ErrorKind::AccessDenied (EACCES, EPERM), NotFound (ENOENT, ENOTDIR); an entry that is no
// regular file is NotRegularFile.
[[nodiscard]] Error system_error(int code);

// Opens the entry read-only for locking, creating it when it is missing (see above). Fails with the
// bare system error, or with "coordination entry is not a regular file" (kind not_regular) for a
// link, folder, pipe or device in its place.
[[nodiscard]] Result<UniqueFd> open_coordination_file(const std::filesystem::path& path);

// Whether the path itself, not followed, exists: nothing, the system error (kind not_found for a
// missing entry), or kind not_regular for a symbolic link.
[[nodiscard]] Status inspect_coordination_path(const std::filesystem::path& path);

enum class LockAttempt {
  Locked,  // this open file now holds the exclusive lock
  Busy,    // another open file holds it
};
// One non-blocking attempt at the exclusive flock; other failures give the system error.
[[nodiscard]] Result<LockAttempt> try_lock_exclusive(int fd);

}  // namespace tolvane::platform::machine_lock
