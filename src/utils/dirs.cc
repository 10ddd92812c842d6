/*
 * Builds the program's per-user paths and does the small file jobs tied to them: creating log and
 * backup folders, finding an icon, removing a file. Paths under the home start from app_home_dir,
 * and TVN_TRY passes its failure on to the caller. The resource directory starts from a resolver
 * or from the executable's folder and does not need a home. Removal is a coroutine that leaves the
 * deletion to the blocking pool.
 */
#include "src/utils/dirs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/utf8.h"
#include "libs/files/user-folders.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "platform/pipe/pipe-access.h"
#include "platform/pipe/pipe-path.h"

namespace tolvane::utils::dirs {

namespace fs = std::filesystem;

namespace {

// The name must be relative: joining an absolute one would drop the home from the result.
Result<fs::path> home_joined(std::string_view name) {
  auto home = TVN_TRY(app_home_dir());
  return home / name;
}

// Creates the folder and its parents; an existing folder is success.
Status create_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // Checked again so that success means a folder really stands there; a plain file of that name is
  // an error.
  if (!fs::is_directory(dir, ec)) return fail(std::make_error_code(std::errc::not_a_directory).message());
  return {};
}

Result<fs::path> own_folder() {
  std::error_code ec;
  // The kernel's link to the running executable, so the result depends neither on the working
  // folder nor on how the program was called.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe.parent_path();
}

}  // namespace

Result<fs::path> app_home_dir() {
  // The home of the program's data is never guessed: without either variable the start fails
  // here, before anything is written. Otherwise the one lookup of the user's folders decides (a
  // relative HOME gives the password database's home, not one below the working folder).
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // The two variables are judged differently. A relative XDG_DATA_HOME such as "data" counts as
  // unset, so without HOME the call fails, while a relative HOME passes this test and is left to
  // the lookup below.
  if ((data == nullptr || *data != '/') && (home == nullptr || *home == '\0'))
    return fail("Failed to get the app home directory");
  auto base = files::user_folder(files::UserFolder::Data);
  if (!base) return fail("Failed to get the app home directory");
  return *base / kAppHomeName;
}

Result<fs::path> zelto_path() { return home_joined("zelto.yaml"); }
Result<fs::path> profiles_path() { return home_joined("profiles.yaml"); }
Result<fs::path> app_profiles_dir() { return home_joined("profiles"); }
Result<fs::path> app_latest_log_path() {
  auto home = TVN_TRY(app_home_dir());
  return home / "logs" / "latest.log";
}

Result<fs::path> service_log_dir() {
  auto home = TVN_TRY(app_home_dir());
  fs::path dir = home / "logs" / "service";
  discard(create_all(dir), "a folder that cannot be made fails its first write, which says why");
  return dir;
}

Result<fs::path> sidecar_log_dir() {
  auto home = TVN_TRY(app_home_dir());
  fs::path dir = home / "logs" / "sidecar";
  discard(create_all(dir), "a folder that cannot be made fails its first write, which says why");
  return dir;
}

// NotRunning also gets the sidecar log, since only Service is told apart.
Result<fs::path> core_latest_log_path(RunningMode mode) {
  if (mode == RunningMode::Service) return TVN_TRY(service_log_dir()) / "service_latest.log";
  return TVN_TRY(sidecar_log_dir()) / "sidecar_latest.log";
}

Result<fs::path> local_backup_dir() {
  auto dir = TVN_TRY(home_joined("clash-zelto-tam-backup"));
  TVN_TRY(create_all(dir));
  return dir;
}

Result<std::string> sidecar_controller_pipe() {
  (void)TVN_TRY(app_home_dir());  // fail early when there is no home
  std::string sid = platform::pipe::current_user_sid();
  // The hash keeps the name at a fixed length whatever the SID looks like: 38 characters of prefix
  // and 64 hex digits make 102.
  return "\\\\.\\pipe\\zelto-mihomo-sidecar-release-" + platform::pipe::sha256_hex(sid);
}

Result<fs::path> app_resources_dir(const ResourceResolver& resolver) {
  // An empty resolver falls back to the executable's folder. On failure the detail goes to the log
  // only, and the caller gets a fixed message.
  auto dir = resolver ? resolver() : own_folder();
  if (!dir) {
    LOG_ERROR(LogType::File, "Failed to get the resource directory: {}", dir.error().full());
    return fail("Failed to get the resource directory");
  }
  return *dir / "resources";
}

Result<fs::path> app_resources_dir() { return app_resources_dir(own_folder); }

std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz". A name ending in a dot gives an empty extension, which is not the same
  // as having none.
  return name.substr(dot + 1);
}

Result<std::optional<std::string>> find_icon_file(std::string_view prefix) {
  auto dir = TVN_TRY(home_joined("icons"));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Only a folder that cannot be opened is an error; a listing that breaks off later ends the
    // search with no icon found.
    if (ec) break;
    std::string name = it->path().filename().string();
    // Names that are not UTF-8 are passed over, so one odd file does not make the conversion of
    // the found path fail.
    if (!valid_utf8(name) || !name.starts_with(prefix)) continue;
    auto ext = file_extension(name);
    if (!ext || ext->size() != 3) continue;
    const std::string lower = ascii_lower(*ext);
    if (lower != "png" && lower != "ico") continue;
    return std::optional<std::string>(TVN_TRY(path_to_string(it->path())));
  }
  // An empty optional inside a successful result means that no icon matched, which callers can
  // tell from a failed listing.
  return std::optional<std::string>();
}

Result<std::string> path_to_string(const fs::path& path) {
  const std::string& s = path.native();
  if (valid_utf8(s)) return s;
  std::string shown;
  // Bytes are read as unsigned so that those from 0x80 up compare as large values. A byte 0xff is
  // shown as \xff, and since a backslash is itself escaped, the shown text stays unambiguous.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      shown += fmt::format("\\x{:02x}", c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return fail(fmt::format("failed to get path from \"{}\"", shown));
}

namespace {

// Built outside the coroutine that awaits it (see the g++ 12 note in docs/development.md).
runtime::Task<Status> unlink_blocking(const fs::path& path) {
  // The path is captured by copy because the work runs later on another thread, when the caller's
  // reference may no longer be valid.
  return runtime::spawn_blocking([path]() -> Status {
    // A file that vanished after the caller's check gives ENOENT, which counts as success because
    // the file is gone either way.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
    return {};
  });
}

}  // namespace

runtime::Task<Status> remove_file_if_exists(fs::path path) {
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)) || ec) co_return Status{};
  auto removal = unlink_blocking(path);
  // The path is taken by value, so it lives in the coroutine's frame and can still be logged after
  // this await.
  auto removed = co_await std::move(removal);
  if (!removed) co_return removed;
  LOG_DEBUG(LogType::File, "Removed file: {}", path.string());
  co_return Status{};
}

}  // namespace tolvane::utils::dirs
