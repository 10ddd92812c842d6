#include "src/config/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "src/utils/dirs.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

struct ReadOutcome {
  bool missing = false;
  std::string bytes;
  int error = 0;
};

ReadOutcome read_whole(const fs::path& path) {
  ReadOutcome out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) out.missing = true;
    else out.error = errno;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates or truncates, then writes every byte.
int write_whole(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

Result<ConfigSnapshot> take_blocking() {
  ConfigSnapshot snapshot;
  for (const char* name : {"config.yaml", "zelto.yaml", "clash-zelto.yaml"}) {
    auto home = TVN_TRY(utils::dirs::app_home_dir());
    fs::path path = home / name;
    ReadOutcome read = read_whole(path);
    if (read.error != 0)
      return fail(Error(std::strerror(read.error)).context(fmt::format("failed to snapshot {}", path.string())));
    snapshot.entries.push_back(
        SnapshotEntry{path, read.missing ? std::nullopt : std::optional<std::string>(std::move(read.bytes))});
  }
  return snapshot;
}

Status restore_blocking(const ConfigSnapshot& snapshot) {
  std::string failures;
  for (const SnapshotEntry& entry : snapshot.entries) {
    int err = 0;
    if (entry.contents) {
      err = write_whole(entry.path, *entry.contents);
    } else if (::unlink(entry.path.c_str()) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (err == 0) continue;
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", entry.path.string(), std::strerror(err));
  }
  if (!failures.empty()) return fail(std::move(failures));
  return {};
}

// The job owns the snapshot: a restore whose awaiter is aborted or times out still writes whole
// files. Built outside the coroutine (g++ 12 and lambda temporaries in a co_await).
auto restore_job(ConfigSnapshot snapshot) {
  return [snapshot = std::move(snapshot)] { return restore_blocking(snapshot); };
}

}  // namespace

runtime::Task<Result<ConfigSnapshot>> take_config_snapshot() {
  co_return co_await runtime::spawn_blocking([] { return take_blocking(); });
}

runtime::Task<Status> restore_config_snapshot(ConfigSnapshot snapshot) {
  auto job = runtime::spawn_blocking(restore_job(std::move(snapshot)));
  co_return co_await std::move(job);
}

}  // namespace tolvane::config
