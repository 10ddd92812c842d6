// A deliberately small HTTP/1.1 and WebSocket client for the stand-in's tests, written apart from the
// server's library so that the two do not share mistakes: blocking sockets, "Connection: close",
// Content-Length bodies, one unmasked server frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tolvane::peers::core::testing {

struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Connected sockets with a receive time limit, or -1.
int connect_unix(const std::filesystem::path& path);
int connect_tcp(std::uint16_t port);

// One request on a fresh connection; closes it. `extra` holds whole header lines ("Name: value\r\n").
RawReply http_request(int fd, const std::string& method, const std::string& target, const std::string& extra = "",
                      const std::string& body = "");
// One request that keeps its connection, as a browser's connection pool does: the reply is read to
// the end of its Content-Length body and the socket stays open for the caller to close.
RawReply http_request_kept_open(int fd, const std::string& method, const std::string& target);

// Upgrades to a WebSocket (checking Sec-WebSocket-Accept) and reads the first text frame. On a refused
// upgrade answers the HTTP status in `status` and leaves the frame empty.
struct WsFirstFrame {
  int status = 0;
  std::string frame;
};
// With `keep_open` the socket stays open for `closed_by_peer`.
WsFirstFrame ws_first_frame(int fd, const std::string& target, bool keep_open = false);

// Reads (and drops) whatever arrives until the peer closes the connection: true, and the socket is
// closed; false when it was still open after the socket's receive time limit.
bool closed_by_peer(int fd);
// Everything the peer sends until it closes the socket (then closed here too); nothing when it is
// still open after ten seconds.
std::optional<std::string> bytes_until_closed(int fd);

// Sends bytes and reads until the peer closes.
std::string exchange_bytes(int fd, const std::string& bytes);

}  // namespace tolvane::peers::core::testing
