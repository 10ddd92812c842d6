/*
 * Sets and checks the owner and mode of private files, with POSIX permissions standing behind
 * messages worded in Windows terms. A user SID is turned into a descriptor of owner and mode;
 * restrict_file_dacl applies the mode, and separate checks test the result. File operations take
 * an open descriptor, so they concern the file the caller holds even if its path is renamed
 * meanwhile.
 */
#include "platform/security/private-file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/pipe/pipe-access.h"

namespace tolvane::platform::security {

// The code is a parameter, so callers pass errno before another call can change it. Code 2 reads
// "No such file or directory (os error 2)" on Linux.
Error os_error(int code, std::string_view context) {
  Error e(fmt::format("{} (os error {})", std::strerror(code), code));
  if (!context.empty()) e.context(std::string(context));
  return e;
}

Result<std::string> current_process_sid() { return pipe::current_user_sid(); }

Result<OwnerDescriptor> build_owner_security_descriptor(std::string_view sid) {
  static constexpr std::string_view kUserPrefix = "S-1-22-1-";
  // Only a user SID names an owner; the root aliases (SY, BA) are principals, not owners.
  if (!sid.starts_with(kUserPrefix)) return fail("failed to build owner token security descriptor");
  auto uid = pipe::uid_of_sid(sid);
  if (!uid) return fail("failed to build owner token security descriptor");
  return OwnerDescriptor{*uid, 0600};
}

Result<uid_t> security_descriptor_owner(const OwnerDescriptor& descriptor) { return descriptor.owner; }

Status restrict_file_dacl(const OwnerDescriptor& descriptor, int fd) {
  // A file that already has the mode is left alone: it may lie on a read-only file system.
  struct stat st {};
  // The mask includes setuid, setgid and sticky, so 04600 does not pass for 0600. If fstat fails,
  // fchmod is still tried and its error reported. The owner is neither compared nor changed here.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == descriptor.mode) return {};
  if (::fchmod(fd, descriptor.mode) != 0)
    return fail(fmt::format("failed to restrict current-user file DACL: Windows error {}", errno));
  return {};
}

Status verify_private_file_dacl(int fd, uid_t user) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno, "failed to inspect private file metadata"));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotOrdinaryFile));
  if (st.st_uid != user) return fail("current-user file owner or DACL is invalid");
  // Mode 0600 passes, and so does 0700, as owner execute is not tested. Mode 0000 lacks a
  // principal, 0400 and 04600 count as an unexpected ACE, and 0640 grants access to others.
  mode_t owner_bits = st.st_mode & S_IRWXU;
  if (owner_bits == 0) return fail("current-user file DACL is missing a required principal");
  if ((owner_bits & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR) || (st.st_mode & 07000) != 0)
    return fail("current-user file DACL contains an unexpected ACE");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return fail("current-user file DACL grants access to another SID");
  return {};
}

// Tests type, exact size and owner but not the mode, which verify_private_file_dacl covers.
Status check_owner_token_file(int fd, uid_t user) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno, "failed to inspect owner token metadata"));
  if (!S_ISREG(st.st_mode) || st.st_size != 32) return fail("owner token is not an ordinary 32-byte file");
  if (st.st_uid != user) return fail("owner token belongs to a different Windows user");
  return {};
}

// Two digits per byte, high half first, so 0x0a gives "0a" and the length is always twice the
// input's.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string owner_token_hex(std::span<const std::uint8_t, 32> bytes) { return hex_lower(bytes); }

Result<std::string> owner_token_wide_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // A path string can hold a NUL, but a system call would stop there and open a shorter, different
  // path.
  if (native.find('\0') != std::string::npos) return fail("owner token path contains NUL");
  return native;
}

}  // namespace tolvane::platform::security
