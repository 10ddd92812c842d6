// Files that belong to the current user alone: the owner check, the owner-only mode and the
// inspection of an open file, in place of the Windows owner SID and protected DACL.
//
// A private file is an ordinary file (not a link, folder, device or pipe) owned by the effective
// uid, with mode 0600: the user may read and write it and nobody else may, root
// aside, as LocalSystem and the Administrators aside on Windows. Every check works on an open
// descriptor, so what was checked is what is read; paths are opened with O_NOFOLLOW, so a symbolic
// link is refused, never followed. The failure texts are the program's own and read the same on
// every platform; where one names "Windows error" and a code, the code is the errno.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::platform::security {

// The owner-only "security descriptor": who must own a private file and the mode it gets.
struct OwnerDescriptor {
  uid_t owner = 0;
  mode_t mode = 0600;
  friend bool operator==(const OwnerDescriptor&, const OwnerDescriptor&) = default;
};

// An error from errno: "<strerror> (os error N)", wrapped in `context` when one is given.
[[nodiscard]] Error os_error(int code, std::string_view context = {});

// The current user's SID text, "S-1-22-1-" and the effective uid.
[[nodiscard]] Result<std::string> current_process_sid();
// The descriptor for a user SID text; a SID that names no Unix user fails with
// "failed to build owner token security descriptor".
[[nodiscard]] Result<OwnerDescriptor> build_owner_security_descriptor(std::string_view sid);
// The owner the descriptor requires.
[[nodiscard]] Result<uid_t> security_descriptor_owner(const OwnerDescriptor& descriptor);

// Gives the open file the descriptor's owner-only mode (fchmod) unless it has it already, so that a
// private file on a read-only file system still passes; a refusal fails with
// "failed to restrict current-user file DACL: Windows error " and the errno.
[[nodiscard]] Status restrict_file_dacl(const OwnerDescriptor& descriptor, int fd);

// Succeeds only for a private file of `user` (see above); otherwise names the first problem:
// "failed to inspect private file metadata" (over the OS error), "current-user file is not an
// ordinary file", "current-user file owner or DACL is invalid" (another owner), "current-user file
// DACL is missing a required principal" (the owner has no access at all), "current-user file DACL
// contains an unexpected ACE" (the owner lacks read or write, or a set-id or sticky bit is set),
// "current-user file DACL grants access to another SID" (any group or other bit; the group bits also
// carry the mask of an extended ACL, so named users of one show up here).
[[nodiscard]] Status verify_private_file_dacl(int fd, uid_t user);

// Succeeds for an ordinary 32-byte file owned by `user`: "failed to inspect owner token metadata",
// "owner token is not an ordinary 32-byte file", "owner token belongs to a different Windows user".
[[nodiscard]] Status check_owner_token_file(int fd, uid_t user);

// 64 lower-case hexadecimal digits, two per byte, high nibble first.
[[nodiscard]] std::string owner_token_hex(std::span<const std::uint8_t, 32> bytes);
// Lower-case hex of any bytes, the same digits as above.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

// The path as the system calls take it; one holding a NUL byte fails with
// "owner token path contains NUL" (whichever path it is).
[[nodiscard]] Result<std::string> owner_token_wide_path(const std::filesystem::path& path);

// The text a private-file check gave when the path itself is a symbolic link that O_NOFOLLOW
// refused to open (ELOOP): a link is never an ordinary file.
inline constexpr std::string_view kNotOrdinaryFile = "current-user file is not an ordinary file";

}  // namespace tolvane::platform::security
