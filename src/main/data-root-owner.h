// The ownership of the application data root, repaired first thing at every start.
//
// The single-instance files and the service's owner token are trusted only when they belong to the
// user who runs the program, so the root must be that user's. A root of another owner is taken over
// (chown); when that is refused (the user may not chown), the root is rebuilt instead: set aside as
// "<root>.stale-<pid>", made anew by this user and refilled with everything but the three private
// entries, which are dropped rather than carried over. Private entries of another owner are
// dropped too. A failed rebuild is undone as far as it can be. The repair never stops the start.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

#include "libs/base/error.h"
#include <unistd.h>

#include <utility>

namespace tolvane::main {

// Always handled in this order.
inline constexpr std::array<std::string_view, 3> kPrivateEntries = {
    ".clash-zelto-service-owner-token", "singleton-instance.json", "singleton-instance.lock"};

enum class ObjectKind { Folder, File };

// An open inspection descriptor, closed when it goes.
class PathHandle {
 public:
  explicit PathHandle(int fd = -1) : fd_(fd) {}
  ~PathHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  PathHandle(PathHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PathHandle& operator=(PathHandle&&) = delete;
  PathHandle(const PathHandle&) = delete;
  PathHandle& operator=(const PathHandle&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens an existing object without following a final symbolic link, for inspection (O_PATH).
// Errors: "failed to open PATH", "failed to inspect PATH" (over the system error), or "PATH is not
// the kind of object the owner repair expects" (a link, or the other kind).
[[nodiscard]] Result<PathHandle> open_path_handle(const std::filesystem::path& path, ObjectKind kind);

// The system calls the repair makes that tests need to refuse.
struct OwnerRepairOps {
  // Makes `user` the owner of the folder: "failed to set the application data root owner".
  std::function<Status(const std::filesystem::path& folder, uid_t user)> set_owner;
  // Moves one entry (rename).
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> move;
};
[[nodiscard]] OwnerRepairOps system_owner_repair_ops();

// True when the error, or a cause in its chain, is a refused access (EACCES, EPERM).
[[nodiscard]] bool is_access_denied(const Error& error);

[[nodiscard]] Status repair_app_data_root_owner(const OwnerRepairOps& ops = system_owner_repair_ops());
[[nodiscard]] Status rebuild_app_data_root(const std::filesystem::path& root, uid_t user, const OwnerRepairOps& ops);
[[nodiscard]] Status verify_app_data_root_entries(const std::filesystem::path& root, uid_t user);

}  // namespace tolvane::main
