/*
 * Opens or creates the sibling lock file and blocks in flock on it. The FileLock that comes back
 * owns the descriptor, and closing that descriptor is the whole release. A moved-from lock holds
 * -1, so no descriptor is closed twice.
 */
#include "libs/files/file-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tolvane::files {

namespace {

Error lock_error(int err) {
  const ErrorKind kind = err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Other;
  return Error(kind, std::strerror(err), err);
}

}  // namespace

Result<FileLock> FileLock::take(const std::filesystem::path& store) {
  std::filesystem::path lock = store;
  lock += ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(lock_error(errno));
  int rc = 0;
  // A signal can end the wait early; only that error tries again.
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // close may overwrite errno, so flock's error is saved first.
    const int err = errno;
    ::close(fd);
    return fail(lock_error(err));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tolvane::files
