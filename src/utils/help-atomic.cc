#include "src/utils/help-atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "libs/files/temporary-name.h"
#include "libs/files/write-file.h"
#include "libs/runtime/task.h"

namespace tolvane::utils::help {

namespace fs = std::filesystem;

std::vector<fs::path> remove_stale_temporaries(const fs::path& folder) { return files::remove_ended_temporaries(folder); }

// A new file gets what a plain create gives it, an existing one keeps its bits.
constexpr files::WriteOptions kPlainCreate{.mode = 0666, .keep_target_mode = true};

Status write_atomic_sync(const fs::path& target, std::string_view bytes) {
  return files::replace_file(target, bytes, kPlainCreate);
}

Status copy_atomic_sync(const fs::path& source, const fs::path& target) {
  auto system_error = [](int err) { return std::unexpected(Error(ErrorKind::Other, std::strerror(err), err)); };
  // Not blocking, so a FIFO in the source's place is refused instead of waited on, as copy_file does.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return system_error(errno);
  struct stat st {};
  const int stat_err = ::fstat(in, &st) != 0 ? errno : 0;
  if (stat_err != 0 || !S_ISREG(st.st_mode)) {
    const int err = stat_err != 0 ? stat_err : ENOTSUP;
    ::close(in);
    return system_error(err);
  }
  auto content = [&](files::FileOutput& out) -> Status {
    std::array<char, 1 << 16> buffer{};
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(errno);
      if (n == 0) return {};
      TVN_TRY(out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
  };
  Status copied = files::replace_file_streamed(target, content, kPlainCreate);
  ::close(in);
  return copied;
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
