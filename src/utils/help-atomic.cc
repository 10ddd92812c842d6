#include "src/utils/help-atomic.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "libs/runtime/task.h"
#include "src/utils/dirs.h"

namespace tolvane::utils::help {

namespace fs = std::filesystem;

namespace {

// Every failure of the routine is a write that did not happen: callers tell it from a refusal of
// what was written (a full disk is not the core rejecting a configuration).
Error sys_error(int err) { return Error(ErrorKind::WriteFailed, std::strerror(err), err); }

std::unexpected<Error> failed(int err, std::string message) {
  return std::unexpected<Error>(sys_error(err).context(std::move(message)));
}

// Removes the temporary file on every way out that does not end in the rename.
class TempGuard {
 public:
  TempGuard(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempGuard() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  int release_fd() { return std::exchange(fd_, -1); }
  void keep() { path_.clear(); }

 private:
  int fd_;
  fs::path path_;
};

}  // namespace

Result<std::string> random_file_id() {
  static constexpr char alphabet[] = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char bytes[21];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string id;
  for (unsigned char b : bytes) id += alphabet[b & 63];  // 64 symbols: the low six bits are uniform
  return id;
}

std::optional<long> temporary_name_owner(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  auto id_char = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; };
  // The id may itself hold "-", so it is cut by its length from the end.
  for (std::size_t len : {std::size_t{21}, std::size_t{16}}) {
    if (name.size() < len) continue;
    std::string_view id = name.substr(name.size() - len);
    if (!(len == 21 ? std::all_of(id.begin(), id.end(), id_char) : std::all_of(id.begin(), id.end(), hex))) continue;
    std::string_view rest = name.substr(0, name.size() - len);
    if (!rest.ends_with('-')) continue;
    rest.remove_suffix(1);
    auto at = rest.rfind(".tmp-");
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view pid = rest.substr(at + 5);
    if (pid.empty() || pid.size() > 9 || pid[0] == '0' || !std::all_of(pid.begin(), pid.end(), digit)) continue;
    return std::stol(std::string(pid));
  }
  return std::nullopt;
}

std::vector<fs::path> remove_stale_temporaries(const fs::path& folder) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto owner = temporary_name_owner(it->path().filename().string());
    if (!owner) continue;
    // Signal 0 only asks whether the process exists; EPERM means it does, under another user.
    if (::kill(static_cast<pid_t>(*owner), 0) == 0 || errno != ESRCH) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

fs::path temporary_path_for(const fs::path& target, std::string_view random_id) {
  std::string name = target.filename().string();
  std::string suffix = fmt::format("tmp-{}-{}", ::getpid(), random_id);
  auto ext = dirs::file_extension(name);
  std::string tmp_name = ext ? name.substr(0, name.size() - ext->size()) + suffix : name + "." + suffix;
  return target.parent_path() / tmp_name;
}

Status write_atomic_sync(const fs::path& target, std::string_view bytes) {
  const std::string shown = target.string();

  // 1. A fresh temporary file; a taken name is dropped for a new one.
  int fd = -1;
  fs::path tmp;
  while (true) {
    auto id = random_file_id();
    if (!id) return fail(std::move(id).error().context(fmt::format(
                   "failed to create temporary file \"{}\" for \"{}\"", temporary_path_for(target, "").string(), shown)));
    tmp = temporary_path_for(target, *id);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno == EEXIST) continue;
    return failed(errno, fmt::format("failed to create temporary file \"{}\" for \"{}\"", tmp.string(), shown));
  }
  TempGuard guard(fd, tmp);

  // 2. Every byte; a write that takes none is a failure.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(n == 0 ? EIO : errno, fmt::format("failed to write temporary file for \"{}\"", shown));
    done += static_cast<std::size_t>(n);
  }

  // 3, 4. To stable storage before the rename, so a crash never leaves a torn or empty target.
  if (::fsync(fd) != 0) return failed(errno, fmt::format("failed to flush temporary file for \"{}\"", shown));
  if (::close(guard.release_fd()) != 0)
    return failed(errno, fmt::format("failed to flush temporary file for \"{}\"", shown));

  // 5, 6. A regular target passes its permission bits on; links and folders are left alone.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && ::chmod(tmp.c_str(), st.st_mode & 07777) != 0)
      return failed(errno, fmt::format("failed to preserve permissions for \"{}\"", shown));
  } else if (errno != ENOENT) {
    return failed(errno, fmt::format("failed to inspect file \"{}\"", shown));
  }

  // 7. One-step replace.
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return failed(errno, fmt::format("failed to replace file \"{}\"", shown));
  guard.keep();
  return {};
}

namespace {

// The job owns the path and the bytes: an awaiter that is aborted or times out frees its frame
// while the job still writes and renames. Built outside the coroutine (g++ 12 and lambda
// temporaries in a co_await).
auto write_job(fs::path target, std::string bytes) {
  return [target = std::move(target), bytes = std::move(bytes)]() { return write_atomic_sync(target, bytes); };
}

}  // namespace

runtime::Task<Status> write_atomic(fs::path target, std::string bytes) {
  // A coroutine, so the blocking pool is that of the runtime the awaiting task runs on.
  auto job = runtime::spawn_blocking(write_job(std::move(target), std::move(bytes)));
  co_return co_await std::move(job);
}

}  // namespace tolvane::utils::help
