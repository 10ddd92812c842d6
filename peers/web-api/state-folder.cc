/*
 * Gives one process at a time the use of a state folder and moves a JSON document in and out of
 * it. Opening yields a value that owns the lock descriptor, and the other calls go through that
 * value. Loading and saving share the remembered text of the file, which lets a save of unchanged
 * state skip the disk. Moving a file aside forgets that text.
 */
#include "peers/web-api/state-folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/files/read-file.h"
#include "libs/files/write-file.h"
#include "libs/json/reader.h"

namespace tolvane::peers::web_api {

namespace fs = std::filesystem;

Result<std::optional<StateFolder>> StateFolder::open(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    // Only a folder made here is narrowed: one the caller named may be shared on purpose.
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  const fs::path lock_path = dir / "lock";
  // O_NOFOLLOW makes a symlink at this name an error, and O_CLOEXEC keeps the descriptor, and so
  // the lock, out of programs started by exec. The lock file stays in place afterwards: if it were
  // deleted, a later opener could lock a new file while the old one is still held.
  platform::security::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return fail(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A held lock is an ordinary outcome, told apart from failure by an empty optional inside a
    // successful result.
    if (errno == EWOULDBLOCK) return std::optional<StateFolder>();
    return fail(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(errno)));
  }
  return std::optional<StateFolder>(StateFolder(dir, std::move(lock)));
}

Result<std::optional<nlohmann::json>> StateFolder::load() {
  auto bytes = files::read_whole_file(file(), files::ReadRule{kMaxBytes, false});
  if (!bytes) {
    if (bytes.error().is(ErrorKind::NotFound)) return std::optional<nlohmann::json>();
    return std::unexpected(std::move(bytes).error());
  }
  auto doc = json::parse_strict(*bytes);
  if (!doc) return std::unexpected(std::move(doc).error().context("not JSON"));
  // Remembered only once the text has parsed, so a damaged file never counts as the last saved
  // state.
  saved_ = std::move(*bytes);
  return std::optional<nlohmann::json>(json::to_nlohmann(*doc));
}

Result<fs::path> StateFolder::keep_aside() {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock().system_now());
  // tm_year counts from 1900 and tm_mon from 0, so January 2026 arrives as 126 and 0 and is
  // printed as 202601.
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                        utc.tm_min, utc.tm_sec);
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = file();
    aside += ".bad-" + stamp + (n == 0 ? "" : fmt::format("-{}", n));
    struct stat st {};
    // rename would silently replace an earlier copy, so a taken name moves on to "-1", "-2" and so
    // on. lstat also counts a dangling link as taken.
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(file().c_str(), aside.c_str()) != 0)
      return fail(fmt::format("cannot move {} aside: {}", file().string(), std::strerror(errno)));
    // A dumped document is never empty text, so the next save is sure to write.
    saved_.clear();
    return aside;
  }
  return fail(fmt::format("cannot move {} aside: every name for it is taken", file().string()));
}

Status StateFolder::save(const nlohmann::json& state) {
  std::string text = state.dump();
  if (text == saved_) return {};
  if (text.size() > kMaxBytes)
    return fail(fmt::format("the state has grown past {}: {} keeps the last one", files::limit_text(kMaxBytes), file().string()));
  TVN_TRY(files::replace_file(file(), text, 0600));
  // Set after the replacement succeeds, so a failed write is tried again even when the state has
  // not changed since.
  saved_ = std::move(text);
  return {};
}

}  // namespace tolvane::peers::web_api
