// Named pipes of the original design ("\\.\pipe\NAME") as Unix domain sockets.
//
// Every pipe becomes a socket file named after the pipe inside one runtime folder, which only its owner
// may enter (0700), so the folder, not the socket's own mode, keeps other users out. A socket path holds
// at most 107 bytes; a name that would not fit, or that is not a plain file name, is replaced by a short
// readable prefix and a SHA-256 digest of the whole name, so both ends derive the same path from the
// same name without talking to each other.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace tolvane::platform::pipe {

// The longest socket path the kernel takes (sun_path without its terminating zero).
inline constexpr std::size_t kMaxSocketPath = 107;

// The runtime folder, read from the environment on every call, in this order: "TOLVANE_RUNTIME_DIR"
// (so child processes follow their parent); "$XDG_RUNTIME_DIR/tolvanevpn" (an absolute one);
// "/tmp/tolvanevpn-<uid>".
// Nothing in the process sets it: a folder of one's own is handed to the process, and to its
// children, in that variable.
[[nodiscard]] std::filesystem::path runtime_dir();

// Creates the runtime folder (0700) when it is missing and checks that it is a real folder owned by
// this user that nobody else may enter; a folder with loose modes that we own is tightened.
[[nodiscard]] Result<std::filesystem::path> ensure_runtime_dir();

// The SHA-256 of `bytes` in lowercase hexadecimal: the digest that names a user's pipes after their
// SID and that the service's records carry.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// The same digest of a file's bytes, read in blocks: a core is tens of megabytes, which need not
// be held whole to be checked. Fails with the system's text when the file cannot be opened or read.
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// "\\.\pipe\NAME" → "NAME" (the prefix is matched without regard to case, as Windows does).
[[nodiscard]] Result<std::string> pipe_name(std::string_view pipe);

// The socket file name for a pipe NAME inside a folder whose path is `dir_length` bytes long.
[[nodiscard]] Result<std::string> socket_file_name(std::string_view name, std::size_t dir_length);

// The socket path of a pipe ("\\.\pipe\NAME") in the given folder, or in the runtime folder.
[[nodiscard]] Result<std::filesystem::path> pipe_path_in(const std::filesystem::path& dir,
                                                         std::string_view pipe);
[[nodiscard]] Result<std::filesystem::path> pipe_path(std::string_view pipe);

// The identity of the process at the other end of a connected Unix socket (SO_PEERCRED).
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
[[nodiscard]] Result<PeerCredentials> peer_credentials(int socket_fd);

}  // namespace tolvane::platform::pipe
