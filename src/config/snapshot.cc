#include "src/config/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "libs/runtime/task.h"
#include "src/utils/dirs.h"
#include "libs/files/read-file.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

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
    auto read = files::read_whole_file(path, files::kConfigFileRule);
    if (!read && !read.error().is(ErrorKind::NotFound))
      return fail(std::move(read).error().context(fmt::format("failed to snapshot {}", path.string())));
    snapshot.entries.push_back(SnapshotEntry{path, read ? std::optional<std::string>(std::move(*read)) : std::nullopt});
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
