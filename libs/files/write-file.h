// The one way a file is written into place. The content goes to a fresh temporary file beside the
// target (a new name drawn for every write and created exclusively, never through a link), is
// synced to the disk, gets the mode the caller asks for, and is then renamed over the target (or
// linked to it, where the caller wants an existing file kept); the folder is synced last, so the
// new name survives a crash too. A reader sees the whole old file or the whole new one, two writers
// of one file never share a temporary file, and the temporary file is removed on every failure.
// A writer killed outright leaves its temporary file behind: the next write of the same file
// removes it once its lock is free (the writer holds one on its temporary file from its creation
// to its rename).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::files {

// Where the file goes once its content is written.
enum class Placement {
  Replace,     // over whatever is at the target (a link there is replaced, never followed)
  CreateOnly,  // only where nothing is at the target: an existing entry is kept as it is
};

struct WriteOptions {
  // The file's permission bits, whatever the process's umask.
  unsigned mode = 0600;
  // A regular file at the target passes its own bits on instead (a user's chmod survives a save);
  // a new file then gets `mode` less the umask, as a plain create would.
  bool keep_target_mode = false;
  // The target's missing folders are made (0700); otherwise a missing folder fails the write.
  bool create_folders = false;
  Placement placement = Placement::Replace;
};

enum class Placed {
  Written,
  TargetKept,  // `CreateOnly` found an entry at the target; nothing was written there
};

// The temporary file the content is written to.
class FileOutput {
 public:
  FileOutput(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {}
  // Every byte, through signals and short writes; a write that takes none fails (EIO).
  [[nodiscard]] Status write(std::string_view bytes);
  // For a caller that writes or checks the descriptor itself (the private-file checks).
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  const std::filesystem::path& path_;
};

// Writes the content: big files (archives) stream through it instead of being held whole.
using WriteContent = std::function<Status(FileOutput&)>;

// A file being written: its temporary file exists from `create` until `place` puts it at the
// target, and goes with the object otherwise. For writers whose content arrives over time (a copy
// read in pieces, checked before it may replace the old one); the others write in one call below.
class PendingFile {
 public:
  // The fresh temporary file beside `target`; the messages are those of `write_file_into_place`.
  [[nodiscard]] static Result<PendingFile> create(const std::filesystem::path& target, const WriteOptions& options = {});
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Every byte, as `FileOutput::write`.
  [[nodiscard]] Status write(std::string_view bytes);
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return temporary_; }
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }
  // The mode, the sync, the rename (or link) and the folder's sync. Once only; on a failure the
  // temporary file is gone too.
  [[nodiscard]] Result<Placed> place();

 private:
  PendingFile(std::filesystem::path target, std::filesystem::path temporary, int fd, const WriteOptions& options);
  void discard_file();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  WriteOptions options_;
};

// Writes what `content` writes to `target`. Every failure has the kind `WriteFailed` (a failure of
// `content` keeps its own kind) and one of these messages, the system's text as its cause:
//   "failed to create folder "FOLDER""                   "failed to create temporary file "TMP" for "TARGET""
//   "failed to write temporary file for "TARGET""       "failed to flush temporary file for "TARGET""
//   "failed to inspect file "TARGET""                   "failed to preserve permissions for "TARGET""
//   "failed to set permissions for "TARGET""            "failed to replace file "TARGET"" (the rename)
//   "failed to create file "TARGET"" (the link of `CreateOnly`)
// A failure of `content` is its own error under "failed to write temporary file for "TARGET"".
[[nodiscard]] Result<Placed> write_file_into_place(const std::filesystem::path& target, const WriteContent& content,
                                                   const WriteOptions& options = {});

// What `content` writes, over `target` with `options` (a big file, an archive, a download).
[[nodiscard]] Status replace_file_streamed(const std::filesystem::path& target, const WriteContent& content,
                                           const WriteOptions& options);

// `bytes` written over `target` with `options`.
[[nodiscard]] Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                                  const WriteOptions& options);

// Creates the missing folders (0700), writes `bytes` with `mode` and renames the result over
// `path`.
[[nodiscard]] Status replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace tolvane::files
