/*
 * Opens a path without waiting, checks the open descriptor with fstat, then reads to the end in
 * pieces of up to 64 KiB. open_regular_file makes the checks on type, owner and size and hands
 * over a RegularFile that owns the descriptor; read_whole_file adds the loop and holds the bytes
 * to the limit a second time. Small helpers turn errno values and refusals into errors.
 */
#include "libs/files/read-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tolvane::files {

namespace fs = std::filesystem;

std::string limit_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // 67108864 is 64 times 1048576 and gives "64 MiB"; 1048577 leaves a remainder and 0 is below one
  // MiB, so both are shown in bytes.
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

namespace {

std::unexpected<Error> system_error(int err) {
  if (err == ENOENT || err == ENOTDIR) return fail(ErrorKind::NotFound, std::strerror(err));
  return fail(std::strerror(err));
}

const char* file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown type";
}

std::unexpected<Error> too_large(const fs::path& path, const ReadRule& rule) {
  return fail(ErrorKind::TooLarge, fmt::format("\"{}\" is larger than {}", path.string(), limit_text(rule.max_bytes)));
}

}  // namespace

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), mode_(other.mode_) {}

// The source keeps its size and mode but gives up the descriptor; its -1 tells the destructor to
// close nothing.
RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    mode_ = other.mode_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<RegularFile> open_regular_file(const fs::path& path, const ReadRule& rule) {
  // O_NONBLOCK: opening a FIFO with no writer, or a device, must not wait; it has no effect on
  // the regular file that is then read.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!rule.follow_final_symlink) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    // O_NOFOLLOW makes open fail with ELOOP on a final link, but a loop among the parent folders
    // gives ELOOP too. lstat succeeds only in the first case; the second keeps the system's text.
    if (err == ELOOP && !rule.follow_final_symlink && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(ErrorKind::SymbolicLink, fmt::format("\"{}\" is a symbolic link", path.string()));
    return system_error(err);
  }
  // Owns fd from here on, so every early return below closes it. Size and mode are filled in once
  // the checks have passed.
  RegularFile file(fd, 0, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode))
    return fail(ErrorKind::NotRegularFile,
                fmt::format("\"{}\" is not a regular file ({})", path.string(), file_type_name(st.st_mode)));
  if (rule.own_file_only && st.st_uid != ::geteuid())
    return fail(ErrorKind::AccessDenied, fmt::format("\"{}\" belongs to another user", path.string()));
  if (static_cast<std::uint64_t>(st.st_size) > rule.max_bytes) return too_large(path, rule);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.mode_ = st.st_mode & 07777;
  return file;
}

Result<std::string> read_whole_file(const fs::path& path, const ReadRule& rule) {
  auto file = TVN_TRY(open_regular_file(path, rule));
  std::string out;
  // Only a hint: the loop ends when read returns 0, so a file that shrank or grew since the open
  // comes out as long as it was read.
  out.reserve(static_cast<std::size_t>(file.size()));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (out.size() + static_cast<std::size_t>(n) > rule.max_bytes) return too_large(path, rule);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tolvane::files
