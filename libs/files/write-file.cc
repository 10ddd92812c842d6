#include "libs/files/write-file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace tolvane::files {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> failed(std::string_view what, const fs::path& path, int err) {
  return fail(fmt::format("failed to {} {}: {}", what, path.string(), std::strerror(err)));
}

}  // namespace

Status replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      fs::create_directories(folder, ec);
      if (ec) return fail(fmt::format("failed to create {}: {}", folder.string(), ec.message()));
      fs::permissions(folder, fs::perms::owner_all, ec);
    }
  }
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}-{:08x}", ::getpid(), std::random_device{}());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failed("write", tmp, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return failed("write", tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode as asked, whatever the umask made of it.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed("write", tmp, err);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failed("write", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failed("replace", path, err);
  }
  return {};
}

}  // namespace tolvane::files
