// The one reader for files the program takes from the user's folders or on a page's request.
//
// A path names whatever someone put there: a FIFO would block an open or a read for good, a device
// such as /dev/zero never ends, a huge file would be read whole into memory. So the path is opened
// without blocking, the open descriptor (not the path, which may change meanwhile) is inspected,
// and only a regular file within the size limit of its kind is read. Refusals name the path; a
// failed system call gives the system's own text, to which the caller adds its context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::files {

// What a caller accepts.
struct ReadRule {
  std::uint64_t max_bytes;
  // False: a symbolic link in the final place is refused rather than followed.
  bool follow_final_symlink = true;
  // True: a file that belongs to another user than this process's is refused (one the program
  // believes because it wrote it itself).
  bool own_file_only = false;
};

// The settings, the base configuration, the profile list, profile and enhancement files.
inline constexpr ReadRule kConfigFileRule{std::uint64_t{64} << 20};
// A file a page asks for by its path.
inline constexpr ReadRule kPageFileRule{std::uint64_t{16} << 20};

// A limit as the errors show it: "64 MiB", or "1000 bytes" when it is no whole number of MiB.
[[nodiscard]] std::string limit_text(std::uint64_t bytes);

// The kinds of the errors below, for callers that tell them apart: ErrorKind::NotFound (the system's
// "No such file…"), SymbolicLink ("\"PATH\" is a symbolic link"), NotRegularFile ("\"PATH\" is not a
// regular file (a FIFO)"), TooLarge ("\"PATH\" is larger than 64 MiB") and AccessDenied for a file the rule
// wants to be the user's own ("\"PATH\" belongs to another user").

// An open regular file within its rule's size, closed when dropped.
class RegularFile {
 public:
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  [[nodiscard]] int fd() const { return fd_; }
  // The size when it was opened.
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // Permission bits.
  [[nodiscard]] unsigned mode() const { return mode_; }

 private:
  friend Result<RegularFile> open_regular_file(const std::filesystem::path&, const ReadRule&);
  RegularFile(int fd, std::uint64_t size, unsigned mode) : fd_(fd), size_(size), mode_(mode) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  unsigned mode_ = 0;
};

// Opens `path` for reading under `rule`. The errors, with their kinds above: the system's text for
// a failed open, a symbolic link the rule refuses, anything but a regular file, a file of another
// user the rule refuses, a file over the limit.
[[nodiscard]] Result<RegularFile> open_regular_file(const std::filesystem::path& path, const ReadRule& rule);

// The file's bytes: the errors of `open_regular_file`, the system's text for a failed read, or
// "too large" for a file that grew past the limit while it was read.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path, const ReadRule& rule);

}  // namespace tolvane::files
