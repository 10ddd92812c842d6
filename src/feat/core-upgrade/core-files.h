// The file side of the core upgrade: where the managed core lies, what version a core executable
// reports, which version texts may be used, and the replacement of the managed core by the core of a
// downloaded package through a staging file beside it that is proved to run first.
//
// The core lies beside the program without an extension ("zelto-mihomo", "zelto-mihomo-alpha").
// Renames, links and removals go through `FileOps`, so tests can make each of them fail: on this
// system a rename over a running executable succeeds, and the branch that moves the running core
// aside is otherwise never taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::feat::core_upgrade {

namespace fs = std::filesystem;

// The file operations the replacement and the command's rollback use; the default is the system's.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Renames `from` to `to`, replacing a file there.
  [[nodiscard]] virtual std::error_code rename(const fs::path& from, const fs::path& to);
  // Makes `link` a hard link to `target`.
  [[nodiscard]] virtual std::error_code hard_link(const fs::path& target, const fs::path& link);
  // Removes the file; a missing one is the error `no_such_file_or_directory`. Callers that only
  // tidy up leave the answer unread.
  virtual std::error_code remove(const fs::path& path);
};

// The system's own operations.
[[nodiscard]] FileOps& system_file_ops();

// The longest a core may take to answer "-v".
inline constexpr std::chrono::seconds kProbeLimit{10};

// `core_name` in the program's folder; a folder that cannot be found fails with "failed to locate the
// current executable" over its cause.
[[nodiscard]] Result<fs::path> managed_core_path(const Result<fs::path>& executable_dir, std::string_view core_name);
// The core path with its extension replaced by "old": "zelto-mihomo.old".
[[nodiscard]] fs::path aside_path(const fs::path& core_path);
// ".<core name>.rollback" beside the core.
[[nodiscard]] fs::path rollback_path(const fs::path& core_path);

// The third word of what the core prints for "-v", split at Unicode white space. It runs in its own
// process group without input, for at most `limit` on the process clock; past it the group is
// killed and the probe fails with "<path> -v did not exit within 10s".
[[nodiscard]] runtime::Task<Result<std::string>> probe_core_version(fs::path path,
                                                                    std::chrono::nanoseconds limit = kProbeLimit);

// 1 to 64 ASCII letters, digits, '-', '.' and '_', starting with a letter or a digit.
[[nodiscard]] bool is_usable_core_version(std::string_view text);

// The exit status as the probe tells it: "exit code: N" (hexadecimal when its top bit is set) or
// "signal: N".
[[nodiscard]] std::string exit_status_text(std::optional<int> code, std::optional<int> signal);

// A new core beside the managed one, owned until it is published; dropped unpublished, its file is
// deleted (a missing file is no error; another failure is logged at warn).
class StagedCore {
 public:
  StagedCore(fs::path path, FileOps& ops) : path_(std::move(path)), ops_(&ops) {}
  StagedCore(StagedCore&& other) noexcept : path_(std::move(other.path_)), ops_(other.ops_) { other.path_.clear(); }
  StagedCore& operator=(StagedCore&&) = delete;
  StagedCore(const StagedCore&) = delete;
  StagedCore& operator=(const StagedCore&) = delete;
  ~StagedCore();

  [[nodiscard]] const fs::path& path() const { return path_; }
  // After the file was renamed into place: nothing is left to delete.
  void published() { path_.clear(); }

 private:
  fs::path path_;
  FileOps* ops_;
};

// The most bytes the core may unpack to: far above any core, far below a disk filled by a small
// package that inflates without end.
inline constexpr std::uint64_t kMaxCoreBytes = std::uint64_t{256} << 20;

// Copies the package's first entry (whatever its name) into the open file `fd`; an entry that says
// or turns out to be larger than `max_bytes` fails as soon as that is known.
[[nodiscard]] Status extract_core_from_archive(std::span<const std::uint8_t> package, int fd,
                                               std::uint64_t max_bytes = kMaxCoreBytes);

// Unpacks the package's first entry into a staging file beside the core (a temporary name of the
// core's, written whole, synced and 0755 by the file writer) and proves that it runs and reports
// `expected`, byte for byte.
[[nodiscard]] runtime::Task<Result<StagedCore>> unpack_core_package(fs::path core_path,
                                                                    std::span<const std::uint8_t> package,
                                                                    std::string expected, FileOps& ops,
                                                                    std::chrono::nanoseconds probe_limit = kProbeLimit);

// Puts the staged core at the core path; when the rename over it fails, moves the core aside first
// and puts it back should the second rename fail too. These renames only move whole files: every
// byte of a new core is written by the file writer before.
[[nodiscard]] Status move_running_core_aside(StagedCore staged, const fs::path& core_path, FileOps& ops);

}  // namespace tolvane::feat::core_upgrade
