#include "platform/machine-lock/coordination-file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvane::platform::machine_lock {

namespace {

constexpr mode_t kSharedMode = 0644;

Error not_regular() { return Error(ErrorKind::NotRegularFile, "coordination entry is not a regular file"); }

}  // namespace

std::filesystem::path mutex_path(const CoordinationDirs& dirs) { return dirs.lock_dir / kMutexFileName; }

std::filesystem::path legacy_lock_path(const CoordinationDirs& dirs) {
  return dirs.temp_dir / kLegacyFileName;
}

Error system_error(int code) {
  auto kind = ErrorKind::Other;
  if (code == EACCES || code == EPERM) kind = ErrorKind::AccessDenied;
  if (code == ENOENT || code == ENOTDIR) kind = ErrorKind::NotFound;
  return Error(kind, fmt::format("{} (os error {})", std::strerror(code), code));
}

Status inspect_coordination_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(system_error(errno));
  if (S_ISLNK(st.st_mode)) return fail(not_regular());
  return {};
}

Result<UniqueFd> open_coordination_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open; it is refused below.
  constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  UniqueFd fd;
  // Two rounds: a file another contender creates between our two opens is opened on the second.
  for (int round = 0; round < 2 && !fd.valid(); ++round) {
    int opened = ::open(path.c_str(), kOpen);
    if (opened >= 0) {
      fd.reset(opened);
      break;
    }
    int err = errno;
    if (err == ELOOP) {
      // O_NOFOLLOW refuses a link with ELOOP; say what is there instead of the errno.
      TVN_TRY(inspect_coordination_path(path));
      return fail(system_error(err));
    }
    if (err != ENOENT) return fail(system_error(err));
    opened = ::open(path.c_str(), kOpen | O_CREAT | O_EXCL, kSharedMode);
    if (opened >= 0) {
      fd.reset(opened);
      // The umask may have narrowed the mode; every user needs to open the file to wait on it.
      if (::fchmod(fd.get(), kSharedMode) != 0) return fail(system_error(errno));
      break;
    }
    err = errno;
    if (err != EEXIST) return fail(system_error(err));
  }
  if (!fd.valid()) return fail(system_error(EEXIST));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular());
  // The path itself once more: a link swapped in after the open is refused as well.
  TVN_TRY(inspect_coordination_path(path));
  return fd;
}

Result<LockAttempt> try_lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockAttempt::Busy;
    return fail(system_error(errno));
  }
  return LockAttempt::Locked;
}

}  // namespace tolvane::platform::machine_lock
