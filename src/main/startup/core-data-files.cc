/*
 * Refreshes the core's data files in the home from the resource folder, one file after another.
 * For each file a blocking job gathers existence and times, and the coroutine then decides whether
 * to copy. Trouble with one file does not stop the next.
 */
#include "src/main/startup/core-data-files.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/home-init.h"
#include "src/utils/dirs.h"

namespace tolvane::main::startup {

namespace fs = std::filesystem;

namespace data_files {

// What the copy decision needs of one file: whether the source and the destination exist, and
// their modification times when those can be had.
struct Pair {
  // The times are filled in only when both files exist, so an empty time alone does not tell a
  // missing file from an unreadable one.
  bool source = false;
  bool dest = false;
  std::optional<fs::file_time_type> source_time, dest_time;
};

std::optional<fs::file_time_type> modified(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// A file "exists" when its metadata can be read, links followed.
bool present(const fs::path& p) {
  // The error-code overload reports trouble without throwing; a link whose target is gone counts
  // as absent.
  std::error_code ec;
  auto status = fs::status(p, ec);
  return !ec && fs::exists(status);
}

Pair look(const fs::path& source, const fs::path& dest) {
  Pair p;
  p.source = present(source);
  if (!p.source) return p;
  p.dest = present(dest);
  if (!p.dest) return p;
  p.source_time = modified(source);
  p.dest_time = modified(dest);
  return p;
}

void create_folder(const fs::path& dir) {
  std::error_code ec;
  // When the existence check itself fails it answers false, so creation is still tried.
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);  // a failure shows in the copies after it
}

}  // namespace data_files

runtime::Task<Status> copy_core_data_files(utils::dirs::ResourceResolver resources_dir) {
  using namespace data_files;
  auto home = utils::dirs::app_home_dir();
  if (!home) co_return std::unexpected(std::move(home).error());
  auto resources = resources_dir();
  if (!resources) co_return std::unexpected(std::move(resources).error());
  // The paths are captured by value, so the job does not depend on this coroutine's locals.
  auto folders = runtime::spawn_blocking([home = *home, resources = *resources] {
    create_folder(home);
    create_folder(resources);
  });
  discard(co_await std::move(folders), "a folder that cannot be made shows in the copies after it");

  for (std::string_view name : kCoreDataFiles) {
    fs::path source = *resources / name, dest = *home / name;
    auto looked = runtime::spawn_blocking([source, dest] { return look(source, dest); });
    auto seen = co_await std::move(looked);
    // A look-up job that failed is treated like a missing source: the file is skipped.
    if (!seen || !seen->source) continue;
    bool copy = !seen->dest;
    // Without both times the age cannot be compared, so the installed copy wins.
    if (!copy && (!seen->source_time || !seen->dest_time)) {
      LOG_DEBUG(LogType::Setup, "failed to get modified '{}'", name);
      copy = true;
    }
    // Both times are set here, as the branch above turned `copy` on otherwise. The comparison is
    // strict: a source from 12:00 replaces a home file from 11:00, but equal times leave the home
    // file alone.
    if (!copy) copy = *seen->source_time > *seen->dest_time;
    if (copy) co_await config::copy_resource_file(source, dest, std::string(name));
  }
  co_return Status{};
}

}  // namespace tolvane::main::startup
