// The backup archive: made from the configuration files of the home, and read back for a restore.
//
// An archive holds "profiles/" and the item files under it, "config.yaml", "zelto.yaml" (without
// the WebDAV address and credentials, keys sorted, comments dropped), "dns_config.yaml" when there
// is one and "profiles.yaml", all stored uncompressed with UTC entry times. It is made in a private
// 0700 folder of the temporary directory, created exclusively and 0600, so no other user can read
// or swap it and two backups in one second never share a file.
//
// Reading accepts only that layout, regular files only, and checks every entry whole (its CRC)
// before anything is written; the restore then reads each file as what it is before the home
// changes. Installing stages the files in the home and renames each into place, keeping the
// previous files aside: a step that fails puts them back, and so does the restore when it fails
// before the program has taken the restored files up, so a bad archive never leaves the home half
// restored. The staging folders are named `utils::help::kRestoreStagingPrefix` and swept at start,
// so a restore cut short by a crash leaves no copies of old files (with their subscription tokens)
// behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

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
// and belongs to the caller from then on.
[[nodiscard]] runtime::Task<Result<BackupArchive>> create_backup();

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

// Opens and checks the archive at `path` whole: the layout, regular files, no repeated name, sizes
// within bounds, and every entry's CRC (stored, deflated and zstd entries). Nothing is written.
[[nodiscard]] Result<std::vector<ArchiveFile>> read_backup_archive(const std::filesystem::path& path);

// A folder of the home where a restore stages its files, made 0700 with a unique name; removed
// with what is left in it when the value ends.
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

// What an installation changed in the home: each target with whether a previous file was moved
// aside into the staging folder. The previous files stay there until the staging folder ends.
class InstalledFiles {
 public:
  InstalledFiles(std::filesystem::path home, std::filesystem::path aside) : home_(std::move(home)), aside_(std::move(aside)) {}
  // Undoes the installation, latest step first: each previous file goes back, each new file out.
  // Every step is tried; the first failure is answered.
  Status put_back();
  void moved(std::string name, bool had_old) { done_.push_back(Done{std::move(name), had_old}); }
  void unmoved() { done_.pop_back(); }

 private:
  struct Done {
    std::string name;
    bool had_old;
  };
  std::filesystem::path home_, aside_;
  std::vector<Done> done_;
};

// Writes the files into the staging folder, then moves each target of the home aside and renames
// its new file in; when a step fails, every file already moved is put back and the error answered.
[[nodiscard]] Result<InstalledFiles> install_archive_files(const std::filesystem::path& home, const StagingDir& staging,
                                                           const std::vector<ArchiveFile>& files);


}  // namespace tolvane::core::backup
