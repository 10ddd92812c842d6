/*
 * Produces the credentials and session tokens shown to the service, and guards the state kept
 * between requests. Loading goes from the canonical folder and the user's identity to the token
 * file, which is read first, created only when absent, and read again if another caller created it
 * meanwhile. Both kinds of token are 32 random bytes in hex, but only the owner token is written
 * to disk. The slot and the notices have separate mutexes, and their readers receive copies or
 * take the value out.
 */
#include "src/core/manager/owner-session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <span>

#include <fmt/format.h>

#include "libs/base/random-bytes.h"
#include "libs/files/write-file.h"
#include "platform/security/private-file.h"
#include "src/notify/notification.h"

namespace tolvane::core::manager {

namespace fs = std::filesystem;
namespace security = platform::security;

namespace {

// Owns one descriptor and closes it on each return path; -1 means it holds none. Copying is
// disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The folder's path as the kernel resolves the opened folder.
Result<fs::path> canonical_root(const fs::path& home) {
  // The folder stays open while its link under /proc/self/fd is read, so the path returned belongs
  // to the very folder that was opened.
  Fd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return fail(security::os_error(errno, fmt::format("failed to canonicalize application data root {}", home.string())));
  std::array<char, PATH_MAX + 1> buf{};
  auto link = fmt::format("/proc/self/fd/{}", dir.get());
  ssize_t n = ::readlink(link.c_str(), buf.data(), PATH_MAX);
  if (n <= 0)
    return fail(security::os_error(errno, fmt::format("failed to canonicalize application data root {}", home.string())));
  // readlink adds no terminating zero, so the string is built from the returned length.
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

// Exists is an answer and not an error: it tells the caller that another file took the name first
// and that its own bytes must not be used.
enum class Created { Yes, Exists };

// Writes 32 fresh bytes through a private temporary file beside `path` and links it into place;
// an existing file is never replaced.
Result<Created> create_token(const fs::path& path, const security::OwnerDescriptor& descriptor,
                             std::array<std::uint8_t, 32>& bytes) {
  // The random bytes are drawn before any file is touched, so a failure here leaves nothing on
  // disk.
  if (!fill_random(bytes)) return fail("failed to generate owner token");
  auto placed = files::write_file_into_place(
      path, [&](files::FileOutput& out) { return out.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()}); },
      {.mode = descriptor.mode, .placement = files::Placement::CreateOnly});
  if (!placed) return fail(std::move(placed).error().context("failed to create owner token"));
  return *placed == files::Placed::Written ? Created::Yes : Created::Exists;
}

// The token of an existing file, or nothing when there is no file of that name.
Result<std::optional<std::string>> read_existing(const fs::path& path, const security::OwnerDescriptor& descriptor) {
  // No link is followed and no FIFO can hold the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file is answered as empty. Other open failures are errors, so a token that is
    // present but unreadable never leads to the creation of a new one.
    if (errno == ENOENT) return std::optional<std::string>{};
    // With O_NOFOLLOW, a symbolic link in the last part of the path makes open fail with ELOOP.
    if (errno == ELOOP) return fail("owner token is not an ordinary 32-byte file");
    return fail(security::os_error(errno, "failed to open owner token"));
  }
  auto owner = security::security_descriptor_owner(descriptor);
  if (!owner) return fail(std::move(owner).error().context("failed to read token descriptor owner"));
  // The check and the restriction work on the open descriptor, not the path, so they concern the
  // same file that is read below even if the name is replaced meanwhile. The check comes first, so
  // a file it refuses is not changed.
  TVN_TRY(security::check_owner_token_file(fd.get(), *owner));
  TVN_TRY(security::restrict_file_dacl(descriptor, fd.get()));
  std::array<std::uint8_t, 32> bytes{};
  std::size_t done = 0;
  // A read may return fewer bytes than asked: 20 and then 12 bring `done` to 32 and end the loop.
  // An interrupted read is repeated, and an end of file before 32 is an error, so no partial token
  // is returned.
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(security::os_error(errno, "failed to read owner token"));
    if (n == 0) return fail("failed to read owner token: the file ended early");
    done += static_cast<std::size_t>(n);
  }
  return std::optional<std::string>(security::owner_token_hex(bytes));
}

}  // namespace

Result<OwnerCredentials> load_or_create_owner_token(const fs::path& app_home) {
  auto root = TVN_TRY(canonical_root(app_home));
  auto sid = TVN_TRY(security::current_process_sid());
  const fs::path path = root / kOwnerTokenFile;
  auto descriptor = TVN_TRY(security::build_owner_security_descriptor(sid));
  TVN_TRY(security::owner_token_wide_path(path));
  // An existing token is only read: a home the user cannot write, or a full disk, keeps a valid
  // token working. Only a missing one is made, and a racing caller's is read after all.
  auto existing = TVN_TRY(read_existing(path, descriptor));
  std::string token;
  if (existing) {
    token = std::move(*existing);
  } else {
    std::array<std::uint8_t, 32> bytes{};
    auto created = TVN_TRY(create_token(path, descriptor, bytes));
    if (created == Created::Yes) {
      token = security::owner_token_hex(bytes);
    } else {
      // Another caller linked its file first, so that token is adopted and the bytes drawn here
      // are dropped. If the file has vanished again, the call fails instead of trying once more.
      auto raced = TVN_TRY(read_existing(path, descriptor));
      if (!raced) return fail("failed to open owner token: the file went while it was read");
      token = std::move(*raced);
    }
  }
  // The credentials carry the canonical root, not `app_home` as it was passed, so different
  // spellings of one folder give the same value.
  return OwnerCredentials{service_client::records::WindowsIdentity{std::move(sid)}, root.string(), std::move(token)};
}

Result<std::string> generate_owner_session_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (!fill_random(bytes)) return fail("failed to generate service owner session");
  return security::owner_token_hex(bytes);
}

// Both values change under one lock, so flags from one start are never stored beside the session
// of another.
void OwnerSessionSlot::store(OwnerSession session, ServiceCapabilities capabilities) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
  capabilities_ = capabilities;
}

void OwnerSessionSlot::clear() {
  std::lock_guard lock(mu_);
  session_.reset();
}

std::optional<OwnerSession> OwnerSessionSlot::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

ServiceCapabilities OwnerSessionSlot::capabilities() const {
  std::lock_guard lock(mu_);
  return capabilities_;
}

// The test and the copy share one lock, so a concurrent clear cannot empty the session between
// them.
Result<OwnerSession> OwnerSessionSlot::require_active() const {
  std::lock_guard lock(mu_);
  if (!session_) return fail(std::string(kNoOwnerSession));
  return *session_;
}

void ServiceSessionState::clear_owner_notice() {
  std::lock_guard lock(notice_mu_);
  owner_notice_.reset();
}

void ServiceSessionState::set_fallback_notice(std::string reason) {
  {
    // The reason is stored before the notice goes out, so a reader prompted by it finds the text.
    // The inner scope releases the mutex first, so sending never holds up a taker.
    std::lock_guard lock(notice_mu_);
    fallback_notice_ = std::move(reason);
  }
  notify::notice_message(notify::NoticeStatus::ServiceCoreSidecarFallback, "");
}

void ServiceSessionState::clear_fallback_notice() {
  std::lock_guard lock(notice_mu_);
  fallback_notice_.reset();
}

// Reading and emptying are one step under the lock: of two concurrent callers, one gets the reason
// and the other nothing.
std::optional<std::string> ServiceSessionState::take_fallback_notice() {
  std::lock_guard lock(notice_mu_);
  return std::exchange(fallback_notice_, std::nullopt);
}

std::optional<std::string> ServiceSessionState::take_owner_notice() {
  std::lock_guard lock(notice_mu_);
  return std::exchange(owner_notice_, std::nullopt);
}

}  // namespace tolvane::core::manager
