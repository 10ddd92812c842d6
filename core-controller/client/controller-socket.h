// Opening a connection to the controller's pipe: the Unix socket that stands in for "\\.\pipe\NAME".
//
// The socket lives in the runtime folder, which only its owner may enter, and the process serving it
// must be this user's or root's (a core run by the privileged service). Both are checked on every
// connection, so a socket planted by another user is never talked to: its server would otherwise see
// our requests and could answer them with anything.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace tolvane::core_controller {

struct SocketOpenFailure {
  bool busy = false;  // every connection slot of the server is taken; a later try may succeed
  std::string text;   // the system's (or the check's) description
};

// A connected, non-blocking socket descriptor for pipe `pipe`, or why there is none. A pipe name
// maps into the user's private runtime folder, which must be this user's (or root's) and closed to
// everyone else. An absolute socket path names a socket in the privileged service's machine-wide
// folder, where the service's core listens: that folder must be root's and writable by nobody else.
[[nodiscard]] std::expected<int, SocketOpenFailure> open_controller_socket(std::string_view pipe);

// Whether a server with this uid may serve our controller socket: this user, or root.
[[nodiscard]] bool trusted_server_uid(uid_t uid);

}  // namespace tolvane::core_controller
