#include "libs/files/write-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/files/temporary-name.h"

namespace tolvane::files {

namespace fs = std::filesystem;

namespace {

// Each failure is a write that did not happen: callers tell it from a refusal of what was written.
std::unexpected<Error> failed(int err, std::string message) {
  return std::unexpected<Error>(Error(ErrorKind::WriteFailed, std::strerror(err), err).context(std::move(message)));
}

std::string quoted(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

// A name never drawn twice would do; the bound only keeps a file system that answers "exists" to
// every name from holding the writer for ever.
constexpr int kNameAttempts = 64;

// The file's temporary names begin with this: "zelto.tmp-" for "zelto.yaml".
std::string temporary_prefix(const fs::path& target) {
  std::string name = temporary_path_for(target, "").filename().string();
  return name.substr(0, name.rfind(".tmp-") + 5);
}

// Every folder made is the user's alone (0700), as the desktop's rules for its base folders have
// it, whatever the umask; folders that are there already keep their bits.
Status make_folders(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || fs::is_directory(folder, ec)) return {};
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, ec)); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      ::chmod(it->c_str(), 0700);
      continue;
    }
    const int err = errno;
    // Another writer made it first.
    if (err == EEXIST && fs::is_directory(*it, ec)) continue;
    return failed(err == EEXIST ? ENOTDIR : err, fmt::format("failed to create folder {}", quoted(folder)));
  }
  if (!fs::is_directory(folder, ec)) return failed(ENOTDIR, fmt::format("failed to create folder {}", quoted(folder)));
  return {};
}

// The permission bits before the file is synced: exactly those asked for, or a regular target's.
Status set_mode(int fd, const fs::path& target, const WriteOptions& options) {
  if (!options.keep_target_mode) {
    if (::fchmod(fd, options.mode & 07777) != 0)
      return failed(errno, fmt::format("failed to set permissions for {}", quoted(target)));
    return {};
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failed(errno, fmt::format("failed to inspect file {}", quoted(target)));
  }
  // A link or a folder at the target has no bits the file should take.
  if (S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0)
    return failed(errno, fmt::format("failed to preserve permissions for {}", quoted(target)));
  return {};
}

// The new name reaches the disk too; the file itself is in place already, so a folder that cannot
// be synced (a file system without it) changes nothing the caller could act on.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status FileOutput::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n == 0 ? EIO : errno;
      return fail(Error(ErrorKind::WriteFailed, std::strerror(err), err));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<PendingFile> PendingFile::create(const fs::path& target, const WriteOptions& options) {
  // The system calls would end the path at the NUL and write somewhere else.
  if (target.native().find('\0') != std::string::npos)
    return fail(ErrorKind::WriteFailed, fmt::format("the path {} holds a NUL byte", quoted(target)));
  const fs::path folder = target.parent_path();
  if (options.create_folders) TVN_TRY(make_folders(folder));
  // What a killed writer of this file left goes before this write adds its own.
  remove_ended_temporaries(folder, temporary_prefix(target));

  // A fresh temporary file: a name taken (by a file, a link or a folder) is dropped for a new one.
  for (int attempt = 0;; ++attempt) {
    auto id = random_file_id();
    if (!id)
      return fail(std::move(id).error().set_kind(ErrorKind::WriteFailed).context(fmt::format(
          "failed to create temporary file {} for {}", quoted(temporary_path_for(target, "")), quoted(target))));
    fs::path tmp = temporary_path_for(target, *id);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 07777);
    if (fd >= 0 && hold_temporary(fd)) return PendingFile(target, std::move(tmp), fd, options);
    // A sweep came between the create and the lock: the name is its to remove.
    if (fd >= 0) {
      ::close(fd);
      if (attempt + 1 < kNameAttempts) continue;
      errno = EEXIST;
    }
    if (errno != EEXIST || attempt + 1 == kNameAttempts)
      return failed(errno, fmt::format("failed to create temporary file {} for {}", quoted(tmp), quoted(target)));
  }
}

PendingFile::PendingFile(fs::path target, fs::path temporary, int fd, const WriteOptions& options)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd), options_(options) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)),
      options_(other.options_) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard_file();
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
    fd_ = std::exchange(other.fd_, -1);
    options_ = other.options_;
  }
  return *this;
}

PendingFile::~PendingFile() { discard_file(); }

void PendingFile::discard_file() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

Status PendingFile::write(std::string_view bytes) {
  FileOutput out(fd_, temporary_);
  return out.write(bytes);
}

Result<Placed> PendingFile::place() {
  if (temporary_.empty()) return fail(ErrorKind::WriteFailed, fmt::format("{} was placed already", quoted(target_)));
  // The mode, and all of it on the disk before the rename, so a crash never leaves a torn or
  // empty target. Every failure removes the temporary file.
  struct DiscardOnFailure {
    PendingFile& file;
    bool placed = false;
    ~DiscardOnFailure() {
      if (!placed) file.discard_file();
    }
  } guard{*this};
  // The lock on the temporary file stays until it has its place: a second descriptor of the
  // same open file holds it past the close below, whose failure the caller sees.
  struct Hold {
    int fd = -1;
    ~Hold() {
      if (fd >= 0) ::close(fd);
    }
  } hold;
  if (fd_ >= 0) {
    hold.fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (hold.fd < 0) return failed(errno, fmt::format("failed to flush temporary file for {}", quoted(target_)));
    TVN_TRY(set_mode(fd_, target_, options_));
    const bool synced = ::fsync(fd_) == 0;
    const int sync_err = errno;
    // The descriptor's own close, whose failure (a delayed write error of NFS) the caller sees.
    const bool closed = ::close(std::exchange(fd_, -1)) == 0;
    if (!synced || !closed)
      return failed(synced ? errno : sync_err, fmt::format("failed to flush temporary file for {}", quoted(target_)));
  }
  Placed placed = Placed::Written;
  if (options_.placement == Placement::Replace) {
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
      return failed(errno, fmt::format("failed to replace file {}", quoted(target_)));
    temporary_.clear();
  } else if (::link(temporary_.c_str(), target_.c_str()) != 0) {
    // The temporary name goes either way (the guard removes it).
    if (errno != EEXIST) return failed(errno, fmt::format("failed to create file {}", quoted(target_)));
    placed = Placed::TargetKept;
  }
  guard.placed = placed == Placed::Written && options_.placement == Placement::Replace;
  sync_folder(target_.parent_path());
  return placed;
}

Result<Placed> write_file_into_place(const fs::path& target, const WriteContent& content, const WriteOptions& options) {
  auto file = TVN_TRY(PendingFile::create(target, options));
  FileOutput out(file.fd(), file.path());
  if (Status wrote = content(out); !wrote)
    return fail(std::move(wrote).error().context(fmt::format("failed to write temporary file for {}", quoted(target))));
  return file.place();
}

Status replace_file_streamed(const fs::path& target, const WriteContent& content, const WriteOptions& options) {
  WriteOptions replace = options;
  replace.placement = Placement::Replace;
  auto placed = write_file_into_place(target, content, replace);
  if (!placed) return fail(std::move(placed).error());
  return {};
}

Status replace_file(const fs::path& target, std::string_view bytes, const WriteOptions& options) {
  return replace_file_streamed(target, [bytes](FileOutput& out) { return out.write(bytes); }, options);
}

Status replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  return replace_file(path, bytes, WriteOptions{.mode = mode, .create_folders = true});
}

}  // namespace tolvane::files
