/*
 * Moves backup archives between the place they are built, the local backup folder, paths a user
 * picks and a WebDAV server. Local file work runs as lambdas handed to `spawn_blocking`, each
 * holding its own copies of the paths, while the coroutines await the outcome. Names from callers
 * or from a namer pass `validate_backup_file_name` before they are joined to the local folder or
 * sent for deletion. Copies that must not appear half-written share `copy_from`, which fills a
 * descriptor its caller opened. Both creation functions build an archive first, pass it on, then
 * release its folder once it is moved or uploaded.
 */
#include "src/feat/backup/backup-files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/utf8.h"
#include "libs/files/write-file.h"
#include "libs/logging/log.h"
#include "libs/runtime/task.h"
#include "src/config/profiles.h"
#include "src/core/backup/backup-archive.h"
#include "src/feat/backup/restore.h"
#include "src/utils/dirs.h"

namespace tolvane::feat::backup {

namespace fs = std::filesystem;

namespace {

// Gives a library error the same form as `errno_text` gives a raw errno, so a missing file reads
// "No such file or directory (os error 2)" by either route.
std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }
std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Anything at the path, a dangling link included.
bool something_at(const fs::path& p) {
  // `symlink_status` looks at the link itself, not its target. It runs before `ec` is tested, and
  // a path that can't be examined counts as nothing there.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A bare file name has no parent and succeeds at once; folders that already exist are no error
// either.
Status create_parent(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(io_text(ec));
  return {};
}

// Writes the whole of `source` to a descriptor.
std::function<Status(int)> copy_from(const fs::path& source) {
  // The path is captured by value, and the source is opened only when the returned function is
  // called, so a missing source shows up as that call's failure.
  return [source](int out) -> Status {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(errno_text(errno));
    char buffer[1 << 16];
    Status copied;
    // `copied` starts as success and turns false on the first read or write error, which ends both
    // loops but still reaches the `close` below.
    while (copied) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) copied = fail(errno_text(errno));
      if (n <= 0) break;
      // One write may take less than it was given: of 65536 bytes read, a write of 40000 leaves
      // 25536 to send from offset 40000. A write of 0 bytes becomes EIO, since retrying it could
      // loop forever.
      for (ssize_t done = 0; done < n && copied;) {
        const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) copied = fail(errno_text(w < 0 ? errno : EIO));
        else done += w;
      }
    }
    ::close(in);
    return copied;
  };
}

// The system's reason of a write that failed, as the copy's other failures give it.
std::string write_failure_text(const Error& error) {
  // Only a failed write that carries a system code is turned into errno text; other errors keep
  // their root cause.
  if (error.is(ErrorKind::WriteFailed) && error.code() != 0) return errno_text(error.code());
  return error.root_cause();
}

// The copy lands under a temporary name, is checked there as a restore would check it, and only
// then takes its name: a full disk, a kill or an archive no restore would take leaves nothing that
// the list shows or that blocks the next import of that name.
Result<std::string> import_archive(const fs::path& from, const fs::path& target, const std::string& name) {
  auto pending = files::PendingFile::create(target, {.mode = 0600, .placement = files::Placement::CreateOnly});
  if (!pending) return fail("Failed to import backup file: " + write_failure_text(pending.error()));
  if (Status copied = copy_from(from)(pending->fd()); !copied)
    return fail("Failed to import backup file: " + copied.error().root_cause());
  // Checked through its temporary path, before `place`, so a refused archive returns the restore's
  // own error without the import prefix.
  TVN_TRY(read_restore_archive(pending->path()));
  auto placed = pending->place();
  if (!placed) return fail("Failed to import backup file: " + write_failure_text(placed.error()));
  // The caller already looked for the target, but a file may have appeared there during the copy;
  // create-only placement keeps that file and reports it here.
  if (*placed == files::Placed::TargetKept) return fail("Backup file already exists: " + name);
  return name;
}

}  // namespace

Status validate_backup_file_name(std::string_view file_name) {
  // A NUL would end the name early once it reaches a system call as a C string, so the file
  // touched would differ from the name that was checked.
  if (!config::validate_profile_file_name(file_name) || file_name.find('\0') != std::string_view::npos)
    return fail(std::string(kInvalidBackupFileName));
  return {};
}

runtime::Task<Status> move_backup_file(fs::path source, fs::path destination) {
  auto op = runtime::spawn_blocking([source, destination]() -> Status {
    TVN_TRY(create_parent(destination));
    // Rename can't cross file systems, so an archive built on another volume takes the copy path
    // below. On the same volume it replaces a file already at the destination.
    if (::rename(source.c_str(), destination.c_str()) == 0) return {};
    LOG_WARN(LogType::Backup, "Failed to rename backup file directly, fallback to copy/remove: {}", errno_text(errno));
    // The copy lands under a temporary name first: a full disk leaves no cut archive in the folder.
    auto copied = core::backup::write_file_into_place(destination, copy_from(source), true);
    if (!copied) return fail("Failed to copy backup file: " + copied.error().full());
    // The source goes last, once the copy has its final name, so a failed copy leaves the original
    // intact.
    if (::unlink(source.c_str()) != 0) return fail("Failed to remove temp backup file: " + errno_text(errno));
    return {};
  });
  co_return co_await std::move(op);
}

runtime::Task<Status> export_local_backup(std::string file_name, std::string destination) {
  if (auto valid = validate_backup_file_name(file_name); !valid) co_return valid;
  auto op = runtime::spawn_blocking([file_name, destination]() -> Status {
    fs::path dir = TVN_TRY(utils::dirs::local_backup_dir());
    fs::path source = dir / file_name;
    if (!something_at(source)) return fail("Backup file not found: " + file_name);
    fs::path to(destination);
    TVN_TRY(create_parent(to));
    std::error_code ec;
    // A dangling link passes the check above and fails here. Exporting a backup onto itself is
    // also an error, not a truncation.
    fs::copy_file(source, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("Failed to export backup file: " + io_text(ec));
    return {};
  });
  co_return co_await std::move(op);
}

runtime::Task<Result<std::string>> import_local_backup(std::string source) {
  auto op = runtime::spawn_blocking([source]() -> Result<std::string> {
    fs::path from(source);
    if (!something_at(from)) return fail("Backup file not found: " + source);
    std::error_code ec;
    // This follows links, so a link to a regular file is accepted, while a folder, a dangling link
    // or a failed lookup is refused.
    if (!fs::is_regular_file(from, ec)) return fail("Backup path is not a file: " + source);
    std::string name = from.filename().string();
    auto extension = utils::dirs::file_extension(name);
    // Case is ignored, so "A.ZIP" is accepted and keeps its spelling in the folder.
    if (!extension || !ascii_iequals(*extension, "zip")) return fail("Only .zip backup files are supported");
    if (!valid_utf8(name)) return fail("Invalid backup file name");
    TVN_TRY(validate_backup_file_name(name));
    fs::path dir = TVN_TRY(utils::dirs::local_backup_dir());
    fs::path target = dir / name;
    // Picking a file already in the folder succeeds without a copy; otherwise the next check would
    // report it as a duplicate. With the folder /data/b, the source /data/b/../b/a.zip normalizes
    // to /data/b/a.zip and matches. The second comparison makes relative paths absolute; links
    // aren't resolved.
    if (target.lexically_normal() == from.lexically_normal() ||
        fs::absolute(target, ec).lexically_normal() == fs::absolute(from, ec).lexically_normal())
      return name;
    if (something_at(target)) return fail("Backup file already exists: " + name);
    return import_archive(from, target, name);
  });
  co_return co_await std::move(op);
}

runtime::Task<Result<std::string>> create_local_backup_with_namer(BackupNamer name_for) {
  auto make = core::backup::create_backup();
  auto archive = co_await std::move(make);
  if (!archive) {
    LOG_ERROR(LogType::Backup, "Failed to create local backup: {}", archive.error().full());
    co_return std::unexpected(std::move(archive).error());
  }
  auto dir = utils::dirs::local_backup_dir();
  if (!dir) co_return std::unexpected(std::move(dir).error());
  std::string stored = name_for(archive->file_name);
  // The namer's answer becomes part of a path, so it must pass the same check as a name from a
  // page.
  if (auto valid = validate_backup_file_name(stored); !valid) co_return std::unexpected(std::move(valid).error());
  fs::path destination = *dir / stored;
  auto move = move_backup_file(archive->path, destination);
  Status moved = co_await std::move(move);
  if (moved) {
    core::backup::release_archive_folder(archive->path);
    co_return stored;
  }
  LOG_ERROR(LogType::Backup, "Failed to move local backup file to {}: {}", destination.string(), moved.error().full());
  // A failed move can leave the archive where it was built. Trouble removing it is only logged, so
  // the caller gets the move's error, the one that explains the missing backup.
  auto remove = utils::dirs::remove_file_if_exists(archive->path);
  Status removed = co_await std::move(remove);
  if (!removed)
    LOG_WARN(LogType::Backup, "Failed to remove temp backup file after move error: {}", removed.error().full());
  core::backup::release_archive_folder(archive->path);
  co_return std::unexpected(std::move(moved).error());
}

runtime::Task<Status> create_webdav_backup(core::backup::WebDavClient& client) {
  auto make = core::backup::create_backup();
  auto archive = co_await std::move(make);
  if (!archive) {
    LOG_ERROR(LogType::Backup, "Failed to create backup: {}", archive.error().full());
    co_return std::unexpected(std::move(archive).error());
  }
  auto upload = client.upload(archive->path, archive->file_name);
  Status uploaded = co_await std::move(upload);
  // Returning here skips the removal and the folder release below, which is what keeps the archive
  // after a failed upload.
  if (!uploaded) {
    LOG_ERROR(LogType::Backup, "Failed to upload to WebDAV: {}", uploaded.error().full());
    client.reset();
    co_return uploaded;
  }
  auto remove = utils::dirs::remove_file_if_exists(archive->path);
  Status removed = co_await std::move(remove);
  // The backup is on the server by now, so a leftover local file is a warning and the result stays
  // success.
  if (!removed) LOG_WARN(LogType::Backup, "Failed to remove temp file: {}", removed.error().full());
  core::backup::release_archive_folder(archive->path);
  co_return Status{};
}

runtime::Task<Result<std::vector<core::backup::WebDavFileEntry>>> list_webdav_backup(core::backup::WebDavClient& client) {
  auto op = client.list();
  auto listed = co_await std::move(op);
  if (!listed) LOG_ERROR(LogType::Backup, "Failed to list WebDAV backup files: {}", listed.error().full());
  co_return listed;
}

runtime::Task<Status> delete_webdav_backup(core::backup::WebDavClient& client, std::string file_name) {
  // Refused before the client is asked for, which may already send a request of its own.
  Status removed = validate_backup_file_name(file_name);
  if (removed) {
    auto op = client.remove(file_name);
    removed = co_await std::move(op);
  } else {
    // Adds the rejected name to the message, which the plain check leaves out.
    removed = fail(fmt::format("{}: {}", kInvalidBackupFileName, file_name));
  }
  if (!removed)
    LOG_ERROR(LogType::Backup, "Failed to delete WebDAV backup file {}: {}", file_name, removed.error().full());
  co_return removed;
}

}  // namespace tolvane::feat::backup
