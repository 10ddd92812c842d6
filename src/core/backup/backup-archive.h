// The backup archive: made from the configuration files of the home, and read back for a restore.
//
// An archive holds "profiles/" and the item files under it, "config.yaml", "zelto.yaml" (without
// the WebDAV address and credentials, keys sorted, comments dropped), "dns_config.yaml" when there
// is one and "profiles.yaml", all stored uncompressed with UTC entry times. It is made in a private
// 0700 folder of the temporary directory, created exclusively and 0600, so no other user can read
// or swap it and two backups in one second never share a file.
//
// Writing and reading share one set of bounds (the entries, each file's bytes and all of them), so a
// restore never takes a home whose next backup the writer would refuse. Reading accepts only that
// layout, regular files only, at least one of the four configuration files, checks the bounds from
// the directory before anything is unpacked and every entry whole (its CRC) before anything is
// written; the restore then reads each file as what it is before the home changes. Installing stages the files in a folder of the
// home and moves them into place by a journal (`utils::staging`), so a kill at any instant leaves a
// folder from which the next start brings back the home before the restore or the one after it;
// a step that fails puts the previous files back at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"
#include "src/utils/restore-staging.h"

namespace tolvane::core::backup {

struct BackupArchive {
  std::string file_name;         // "windows-backup-" + local time "%Y-%m-%d_%H-%M-%S" + ".zip"
  std::filesystem::path path;    // in the private folder of the temporary directory
};

// "windows-backup-2026-12-16_14-05-09.zip" for that local time.
[[nodiscard]] std::string backup_file_name(std::chrono::system_clock::time_point local_now);

// The settings text as an archive holds it: one YAML document read as plain data, the three WebDAV
// keys removed from a mapping root, every mapping's keys in byte order. An empty text, two documents
// or invalid YAML fail with the reader's message.
[[nodiscard]] Result<std::string> sanitize_settings_text(std::string_view text);

// Writes the archive of the application home's configuration; the file is complete when answered
// and belongs to the caller from then on. It is written under a temporary name and renamed to its
// own only once whole, so a full disk leaves no archive behind.
[[nodiscard]] runtime::Task<Result<BackupArchive>> create_backup();

// Puts a new file at `path` whole or not at all, through the one file writer: `fill` writes its
// bytes to the descriptor of the writer's temporary file (0600). Without `replace` an existing file
// at `path` stays and the answer is false.
[[nodiscard]] Result<bool> write_file_into_place(const std::filesystem::path& path,
                                                 const std::function<Status(int fd)>& fill, bool replace);

// The private folder of the temporary directory where archives are made: created 0700 when
// missing; refused when it is a link, another user's, or open to others.
[[nodiscard]] Result<std::filesystem::path> private_archive_dir();
// Removes the folder an archive was made in when it is one of the private folder's own subfolders
// and empty (two archives of one second are made apart that way).
void release_archive_folder(const std::filesystem::path& archive_path);

// One checked entry of an archive: its name as the layout allows it and its bytes ("profiles/"
// itself is not listed).
struct ArchiveFile {
  std::string name;
  std::string bytes;
};

// Opens and checks the archive at `path` whole: the layout, regular files, no repeated name, the
// file's size, the number of entries and the sizes within a backup's bounds, at least one configuration file ("config.yaml", "zelto.yaml", "profiles.yaml",
// "dns_config.yaml"), and every entry's CRC (stored, deflated and zstd entries). Nothing is written.
[[nodiscard]] Result<std::vector<ArchiveFile>> read_backup_archive(const std::filesystem::path& path);
inline constexpr std::string_view kNoConfigurationFile =
    "the backup archive holds no configuration file (none of config.yaml, zelto.yaml, profiles.yaml and "
    "dns_config.yaml)";

// A folder of the home where a restore stages its files, made 0700 with a unique name. When the
// value ends the folder goes, old copies first (`utils::staging::remove_staging`), unless an install
// in it is half done and could not be undone: then it stays for the next start.
class StagingDir {
 public:
  [[nodiscard]] static Result<StagingDir> create(const std::filesystem::path& home);
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  ~StagingDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // A new empty 0600 file in the folder, for a download.
  [[nodiscard]] Result<std::filesystem::path> unique_file(std::string_view stem);

 private:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A whole installation: the previous files wait in the staging folder until it ends.
class InstalledFiles {
 public:
  InstalledFiles(std::filesystem::path home, std::filesystem::path staging)
      : home_(std::move(home)), staging_(std::move(staging)) {}
  // Undoes the installation by its journal: each previous file goes back, each new file out; a
  // second call has nothing left to do. A kill meanwhile is finished by the next start.
  Status put_back();

 private:
  std::filesystem::path home_, staging_;
};

// Writes the files into the staging folder, then moves each target of the home aside and its new
// file in, journalled; when a step fails, every file already moved is put back and the error
// answered. `hook` is called before each step (tests end the process there).
[[nodiscard]] Result<InstalledFiles> install_archive_files(const std::filesystem::path& home, const StagingDir& staging,
                                                           const std::vector<ArchiveFile>& files,
                                                           const utils::staging::StepHook& hook = {});

}  // namespace tolvane::core::backup
