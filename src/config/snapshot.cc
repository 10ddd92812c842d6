#include "src/config/snapshot.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "libs/runtime/task.h"
#include "src/utils/dirs.h"
#include "libs/files/read-file.h"
#include "libs/files/write-file.h"

namespace tolvane::config {

namespace fs = std::filesystem;

namespace {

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

// The job owns the snapshot: a restore whose awaiter is aborted or times out still writes whole
// files. Built outside the coroutine (g++ 12 and lambda temporaries in a co_await).
auto restore_job(ConfigSnapshot snapshot) {
  return [snapshot = std::move(snapshot)] { return restore_config_snapshot_sync(snapshot); };
}

}  // namespace

Status restore_config_snapshot_sync(const ConfigSnapshot& snapshot, const RestoreHook& hook) {
  std::string failures;
  std::size_t step = 0;
  auto at_step = [&] {
    if (hook) hook(step);
    ++step;
  };
  for (const SnapshotEntry& entry : snapshot.entries) {
    at_step();
    std::string why;
    if (entry.contents) {
      // Through the one writer: a kill mid-write leaves the file as the change left it, never cut.
      const std::string_view bytes = *entry.contents;
      auto content = [&](files::FileOutput& out) -> Status {
        TVN_TRY(out.write(bytes.substr(0, bytes.size() / 2)));
        at_step();
        return out.write(bytes.substr(bytes.size() / 2));
      };
      // A new file gets what a plain create gives it, an existing one keeps its bits.
      Status written = files::replace_file_streamed(entry.path, content, {.mode = 0666, .keep_target_mode = true});
      if (!written) why = written.error().root_cause();
    } else if (::unlink(entry.path.c_str()) != 0 && errno != ENOENT) {
      why = std::strerror(errno);
    }
    if (why.empty()) continue;
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", entry.path.string(), why);
  }
  if (!failures.empty()) return fail(std::move(failures));
  return {};
}

runtime::Task<Result<ConfigSnapshot>> take_config_snapshot() {
  co_return co_await runtime::spawn_blocking([] { return take_blocking(); });
}

runtime::Task<Status> restore_config_snapshot(ConfigSnapshot snapshot) {
  auto job = runtime::spawn_blocking(restore_job(std::move(snapshot)));
  co_return co_await std::move(job);
}

}  // namespace tolvane::config
