/*
 * Turns a pipe name into a connected socket or an error text. The name is mapped to a path, or is
 * the path itself when it starts with a slash. Length, folder owner and folder mode are checked
 * before the socket is created, the uid of the serving process once it is connected. Failures
 * after creation close the descriptor, so a returned one belongs to the caller.
 */
#include "core-controller/client/controller-socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/pipe/pipe-path.h"

namespace tolvane::core_controller {

bool trusted_server_uid(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::expected<int, SocketOpenFailure> open_controller_socket(std::string_view pipe) {
  const bool machine_wide = pipe.starts_with('/');
  std::filesystem::path path;
  if (machine_wide) {
    path = std::filesystem::path(pipe);
  } else {
    auto mapped = platform::pipe::pipe_path(pipe);
    if (!mapped) return std::unexpected(SocketOpenFailure{false, mapped.error().full()});
    path = std::move(*mapped);
  }
  const std::string& p = path.native();
  // The ending NUL needs room too: with the 108 bytes of Linux, a path of 107 passes and one of
  // 108 is refused.
  if (p.size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(SocketOpenFailure{false, fmt::format("the socket path {} is too long", p)});

  struct stat dir {};
  std::string folder = path.parent_path().native();
  if (::stat(folder.c_str(), &dir) != 0)
    return std::unexpected(SocketOpenFailure{false, std::strerror(errno)});
  if (machine_wide) {
    // Others may enter and read here: mode 0755 passes, 0775 fails on the group's write bit.
    if (!S_ISDIR(dir.st_mode) || dir.st_uid != 0 || (dir.st_mode & 022) != 0)
      return std::unexpected(
          SocketOpenFailure{false, fmt::format("the socket folder {} is writable by users other than root", folder)});
  } else if (!S_ISDIR(dir.st_mode) || !trusted_server_uid(dir.st_uid) || (dir.st_mode & 077) != 0) {
    return std::unexpected(
        SocketOpenFailure{false, fmt::format("the socket folder {} is not private to this user", folder)});
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SocketOpenFailure{false, std::strerror(errno)});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    // A non-blocking connect to a Unix socket whose backlog is full fails at once with EAGAIN.
    return std::unexpected(SocketOpenFailure{err == EAGAIN, std::strerror(err)});
  }
  auto peer = platform::pipe::peer_credentials(fd);
  if (!peer) {
    ::close(fd);
    return std::unexpected(SocketOpenFailure{false, peer.error().full()});
  }
  if (!trusted_server_uid(peer->uid)) {
    ::close(fd);
    return std::unexpected(SocketOpenFailure{
        false, fmt::format("the socket is served by uid {}, which is neither this user nor root", peer->uid)});
  }
  return fd;
}

}  // namespace tolvane::core_controller
