#include "src/utils/help-atomic.h"

#include "libs/files/temporary-name.h"
#include "libs/files/write-file.h"
#include "libs/runtime/task.h"

namespace tolvane::utils::help {

namespace fs = std::filesystem;

std::vector<fs::path> remove_stale_temporaries(const fs::path& folder) { return files::remove_ended_temporaries(folder); }

Status write_atomic_sync(const fs::path& target, std::string_view bytes) {
  // A new file gets what a plain create gives it, an existing one keeps its bits.
  return files::replace_file(target, bytes, files::WriteOptions{.mode = 0666, .keep_target_mode = true});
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
