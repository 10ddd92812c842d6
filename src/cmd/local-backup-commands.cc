// The local backup folder's commands: a new archive filed there, the folder listed, one archive
// deleted, an outside archive imported, one restored; and the WebDAV server's backup made and
// restored. Creating, listing and deleting happen here; the rest is the backup feature's.
//
// Every failure answers its whole chain; a restore also answers the system proxy's code when the
// system proxy is what failed, since the page must say which switch it could not put back.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "libs/base/utf8.h"
#include "libs/files/temporary-name.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/cmd/command-services.h"
#include "src/cmd/handlers.h"
#include "src/feat/backup/backup-files.h"
#include "src/feat/backup/restore.h"
#include "src/utils/dirs.h"
#include "platform/shell/ordered-answer.h"

namespace tolvane::cmd {

namespace fs = std::filesystem;

namespace {

// RFC 3339 in UTC with "+00:00", and a fraction only when there is one: 3, 6 or 9 digits, the fewest
// that hold it.
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanoseconds % 1'000'000 == 0 && nanoseconds != 0) {
    text += fmt::format(".{:03}", nanoseconds / 1'000'000);
  } else if (nanoseconds % 1'000 == 0 && nanoseconds != 0) {
    text += fmt::format(".{:06}", nanoseconds / 1'000);
  } else if (nanoseconds != 0) {
    text += fmt::format(".{:09}", nanoseconds);
  }
  return text + "+00:00";
}

Result<platform::shell::Answer> list_local_backup_files() {
  using Ordered = nlohmann::ordered_json;
  fs::path dir = TVN_TRY(utils::dirs::local_backup_dir());
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0) return platform::shell::ordered_answer(Ordered::array());
  // An archive whose writer was killed stays under its temporary name: it is never listed, and goes
  // once its writer is gone.
  files::remove_ended_temporaries(dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  struct Entry {
    std::string name;
    Ordered record;
  };
  std::vector<Entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::string name = path.filename().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const int e = errno;
      return fail(fmt::format("{} (os error {})", std::strerror(e), e));
    }
    if (!S_ISREG(st.st_mode) || !valid_utf8(name) || files::temporary_name_owner(name)) continue;
    Ordered record = Ordered::object();
    record["filename"] = name;
    record["path"] = utf8_lossy(path.string());
    record["last_modified"] = rfc3339_utc(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    record["content_length"] = static_cast<std::uint64_t>(st.st_size);
    entries.push_back(Entry{std::move(name), std::move(record)});
  }
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  // Byte order, newest generated name first: a name that begins another comes after it.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name > b.name; });
  Ordered list = Ordered::array();
  for (Entry& e : entries) list.push_back(std::move(e.record));
  return platform::shell::ordered_answer(list);
}

}  // namespace

namespace body {

namespace {

CommandResult plain_failure(const Error& error) { return reject(CommandError::from_error(error)); }

// The restores' form: the whole chain, with the system proxy's code when that is what failed.
CommandResult restore_failure(const Error& error) { return reject(sysproxy_code_or_none(error)); }

}  // namespace

runtime::Task<CommandResult> create_local_backup(CommandServices&, Args) {
  auto op = feat::backup::create_local_backup_with_namer([](const std::string& name) { return name; });
  auto created = co_await std::move(op);
  if (!created) co_return plain_failure(created.error());
  co_return Json();
}

runtime::Task<CommandResult> list_local_backup(CommandServices&, Args) {
  auto op = runtime::spawn_blocking([] { return list_local_backup_files(); });
  auto listed = co_await std::move(op);
  if (!listed) co_return plain_failure(listed.error());
  co_return std::move(*listed);
}

runtime::Task<CommandResult> delete_local_backup(CommandServices&, Args args) {
  const std::string name = args.text("filename");
  if (Status valid = feat::backup::validate_backup_file_name(name); !valid) co_return plain_failure(valid.error());
  auto dir = utils::dirs::local_backup_dir();
  if (!dir) co_return plain_failure(dir.error());
  fs::path target = *dir / name;
  auto present = runtime::spawn_blocking([target] {
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0;
  });
  auto found = co_await std::move(present);
  if (!found) co_return plain_failure(found.error());
  if (!*found) {
    LOG_DEBUG(LogType::Backup, "Local backup file not found: {}", name);
    co_return Json();
  }
  auto remove = utils::dirs::remove_file_if_exists(std::move(target));
  if (Status removed = co_await std::move(remove); !removed) co_return plain_failure(removed.error());
  co_return Json();
}

runtime::Task<CommandResult> import_local_backup(CommandServices&, Args args) {
  auto op = feat::backup::import_local_backup(args.text("source"));
  auto imported = co_await std::move(op);
  if (!imported) co_return plain_failure(imported.error());
  co_return Json(*imported);
}

runtime::Task<CommandResult> restore_local_backup(CommandServices& services, Args args) {
  std::string name = args.text("filename");
  if (Status valid = feat::backup::validate_backup_file_name(name); !valid) co_return plain_failure(valid.error());
  auto op = feat::backup::restore_local_backup(std::move(name), services.restore_services());
  if (Status restored = co_await std::move(op); !restored) co_return restore_failure(restored.error());
  co_return Json();
}

runtime::Task<CommandResult> create_webdav_backup(CommandServices& services, Args) {
  auto op = feat::backup::create_webdav_backup(services.webdav_client());
  if (Status uploaded = co_await std::move(op); !uploaded) co_return plain_failure(uploaded.error());
  co_return Json();
}

// A name that is no plain file name never reaches the server.
runtime::Task<CommandResult> restore_webdav_backup(CommandServices& services, Args args) {
  std::string name = args.text("filename");
  if (Status valid = feat::backup::validate_backup_file_name(name); !valid) co_return plain_failure(valid.error());
  auto op = feat::backup::restore_webdav_backup(std::move(name), services.webdav_client(), services.restore_services());
  if (Status restored = co_await std::move(op); !restored) co_return restore_failure(restored.error());
  co_return Json();
}

}  // namespace body
}  // namespace tolvane::cmd
