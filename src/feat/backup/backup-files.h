// The backup feature's file work: placing a new archive, the local folder's export and import, the
// local and WebDAV backup creations, and the WebDAV listing and deletion the commands call.
//
// Every name a page hands in passes one plain-name check before any path is built from it, so a
// name never reaches outside the local backup folder or the server's backup folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/core/backup/webdav-client.h"

namespace tolvane::feat::backup {

inline constexpr std::string_view kInvalidBackupFileName = "Invalid backup file name";

// A single plain file name, else "Invalid backup file name".
[[nodiscard]] Status validate_backup_file_name(std::string_view file_name);

// Moves a finished archive into place: the destination's folders created, a rename, else a copy
// and the source's removal (the rename's failure logged as a warning).
[[nodiscard]] runtime::Task<Status> move_backup_file(std::filesystem::path source, std::filesystem::path destination);

// Copies a backup of the local folder to a path the user chose (its folders created, a file there
// replaced).
[[nodiscard]] runtime::Task<Status> export_local_backup(std::string file_name, std::string destination);
// Copies an outside ".zip" file into the local folder under its own name; answers that name. The
// copy is checked as a restore checks an archive and refused with the restore's own error; it takes
// its name whole or not at all ("Failed to import backup file: " and the system's reason).
[[nodiscard]] runtime::Task<Result<std::string>> import_local_backup(std::string source);

// Makes an archive and files it in the local folder under `name_for(archive name)`; answers that name.
using BackupNamer = std::function<std::string(const std::string&)>;
[[nodiscard]] runtime::Task<Result<std::string>> create_local_backup_with_namer(BackupNamer name_for);

// Makes an archive and uploads it to the server's backup folder; the archive is removed after a
// success and kept after a failure, which also resets the client.
[[nodiscard]] runtime::Task<Status> create_webdav_backup(core::backup::WebDavClient& client);
// The server's backups; a failure is logged and answered.
[[nodiscard]] runtime::Task<Result<std::vector<core::backup::WebDavFileEntry>>> list_webdav_backup(
    core::backup::WebDavClient& client);
// DELETE of one backup; a name that is no plain file name is refused ("Invalid backup file name: "
// and the name) before anything is sent. A failure is logged and answered.
[[nodiscard]] runtime::Task<Status> delete_webdav_backup(core::backup::WebDavClient& client, std::string file_name);

}  // namespace tolvane::feat::backup
