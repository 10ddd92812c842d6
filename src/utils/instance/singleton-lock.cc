/*
 * Opens the lock file, proves it is the user's own ordinary file, and takes an exclusive flock on
 * it. The calls go in order: open_current_user_lock_file yields a checked but unlocked descriptor,
 * try_lock_singleton makes one attempt on it, and SingletonLockSlot keeps the winner open. The
 * lock lasts as long as that open descriptor, so closing it early gives the lock away.
 */
#include "src/utils/instance/singleton-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/security/private-file.h"

namespace tolvane::utils::instance {

namespace fs = std::filesystem;
namespace sec = platform::security;

namespace {
constexpr std::string_view kNotSingleLink = "current-user lock is not an ordinary, single-link file";
}  // namespace

Result<UniqueFd> open_current_user_lock_file(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return fail("singleton lock has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(sec::os_error(ec.value()));

  auto sid = TVN_TRY(sec::current_process_sid());
  auto descriptor = TVN_TRY(sec::build_owner_security_descriptor(sid));
  auto native = TVN_TRY(sec::owner_token_wide_path(path));

  // O_NOFOLLOW refuses a link in the lock's place instead of locking whatever it points at;
  // O_NONBLOCK keeps a pipe there from hanging the open; O_CLOEXEC keeps the lock from children.
  UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                     descriptor.mode));
  // errno is saved first because lstat may overwrite it. ELOOP can also come from links in the
  // parent folders, so lstat confirms that the last component itself is a link.
  if (!fd.valid()) {
    int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(std::string(kNotSingleLink));
    return fail(sec::os_error(err, "failed to open current-user lock file"));
  }
  // Inspects the opened descriptor, not the path, so the file checked is the file that gets
  // locked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sec::os_error(errno, "failed to inspect current-user lock file"));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(std::string(kNotSingleLink));
  // The owner is compared before the mode is changed, so another user's file is refused unaltered.
  uid_t expected = TVN_TRY(with_context(sec::security_descriptor_owner(descriptor),
                                        "failed to read token descriptor owner"));
  if (st.st_uid != expected) return fail("current-user lock belongs to a different Windows user");
  // The mode passed to open affects only a newly created file; an existing one is narrowed here.
  TVN_TRY(sec::restrict_file_dacl(descriptor, fd.get()));
  TVN_TRY(sec::verify_private_file_dacl(fd.get(), expected));
  return fd;
}

Result<LockAttempt> try_lock_singleton(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockAttempt::Acquired;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockAttempt::Held;
    auto e = sec::os_error(errno, "failed to lock singleton file");
    e.context("failed to acquire singleton lock");
    return fail(std::move(e));
  }
}

Status SingletonLockSlot::store(UniqueFd fd) {
  std::lock_guard lock(mu_);
  if (fd_.valid()) return fail("singleton lock is already initialized");  // `fd` closes here
  fd_ = std::move(fd);
  return {};
}

bool SingletonLockSlot::stored() const {
  std::lock_guard lock(mu_);
  return fd_.valid();
}

}  // namespace tolvane::utils::instance
