/*
 * A small blocking client for tests that need to see the raw bytes a server sends. A connect
 * function returns a descriptor with time limits set, or -1; the caller passes it to one exchange
 * function. Most of these close the descriptor themselves, but http_request_kept_open leaves it
 * open, and ws_first_frame does so on request after a successful handshake. Failures appear as
 * empty or default results, not as exceptions.
 */
#include "peers/core/tests/raw-client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "libs/base/ascii.h"

namespace tolvane::peers::core::testing {
namespace {

void set_timeout(int fd) {
  // Ten seconds for each receive or send, so a silent server makes a test fail instead of hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // One send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads until `done` says the buffer is complete, the peer closes or the time limit passes.
template <class Done>
std::string read_until(int fd, std::string buf, Done done) {
  char chunk[4096];
  // The check runs before the first receive, so a buffer that is already complete returns at once
  // and does not wait for bytes that may never come.
  while (!done(buf)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return buf;
}

RawReply parse_head(const std::string& head) {
  RawReply r;
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, which is the shortest length
  // accepted. A shorter line leaves the status at its default.
  if (status_line.size() >= 12) r.status = std::atoi(status_line.c_str() + 9);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The caller cuts the head off before the blank line, so the last header has no line end of
    // its own.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Header names are case-insensitive, so they are stored in lower case and must be looked up
    // that way. A repeated header keeps its last value.
    std::string name = ascii_lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
  }
  return r;
}

std::string base64(const unsigned char* data, std::size_t n) {
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a zero
  // byte, hence the + 1. A 20-byte digest needs 28 + 1; the resize then drops the zero byte.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

int connect_unix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the copy stops one byte short, so the path is always terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  set_timeout(fd);
  return fd;
}

int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  set_timeout(fd);
  return fd;
}

std::string exchange_bytes(int fd, const std::string& bytes) {
  send_all(fd, bytes);
  // The condition is never met, so reading ends when the peer closes, an error occurs or the time
  // limit passes. Bytes received up to then are returned in each case.
  std::string out = read_until(fd, "", [](const std::string&) { return false; });
  ::close(fd);
  return out;
}

RawReply http_request(int fd, const std::string& method, const std::string& target, const std::string& extra,
                      const std::string& body) {
  // "Connection: close" makes the server end the connection, which is what ends the read. extra
  // must be empty or consist of whole header lines, each with its own \r\n.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                    extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string raw = exchange_bytes(fd, req);
  auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return {};
  RawReply r = parse_head(raw.substr(0, split));
  r.body = raw.substr(split + 4);
  return r;
}

RawReply http_request_kept_open(int fd, const std::string& method, const std::string& target) {
  send_all(fd, method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  std::size_t length = 0;
  // The connection stays open, so the end of the reply is worked out from Content-Length. A
  // missing header converts to 0, and the reply then counts as complete once its head has arrived.
  std::string raw = read_until(fd, "", [&](const std::string& b) {
    auto split = b.find("\r\n\r\n");
    if (split == std::string::npos) return false;
    length = std::strtoul(parse_head(b.substr(0, split)).headers["content-length"].c_str(), nullptr, 10);
    return b.size() >= split + 4 + length;
  });
  auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return {};
  RawReply r = parse_head(raw.substr(0, split));
  r.body = raw.substr(split + 4, length);
  return r;
}

WsFirstFrame ws_first_frame(int fd, const std::string& target, bool keep_open) {
  WsFirstFrame out;
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string buf = read_until(fd, "", [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
  auto split = buf.find("\r\n\r\n");
  if (split == std::string::npos) {
    ::close(fd);
    return out;
  }
  RawReply head = parse_head(buf.substr(0, split));
  out.status = head.status;
  // The WebSocket handshake proof: the server appends this fixed GUID to the client's key, hashes
  // the result with SHA-1 and returns it in Base64. Computing the same value here shows that the
  // server really processed the key.
  std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
  // A failed handshake closes the descriptor even with keep_open; the status is already set, so
  // the caller can see a refusal such as 401.
  if (head.status != 101 || head.headers["sec-websocket-accept"] != base64(digest, sizeof digest)) {
    ::close(fd);
    return out;
  }
  // The first frame may have arrived in the same read as the head, so its bytes are carried over.
  std::string rest = buf.substr(split + 4);
  // Gives the size of header plus payload, or SIZE_MAX while the length field is incomplete.
  // Lengths up to 125 sit in the second byte; 126 announces two more length bytes and 127 eight,
  // high byte first. For 81 7E 01 00 the payload is 256 and the total 260. No mask key is counted,
  // since servers send frames unmasked.
  auto frame_size = [](const std::string& b) -> std::size_t {
    if (b.size() < 2) return SIZE_MAX;
    std::size_t len = static_cast<unsigned char>(b[1]) & 127, header = 2;
    if (len == 126) {
      if (b.size() < 4) return SIZE_MAX;
      len = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
      header = 4;
    } else if (len == 127) {
      if (b.size() < 10) return SIZE_MAX;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(b[i]);
      header = 10;
    }
    return header + len;
  };
  rest = read_until(fd, rest, [&](const std::string& b) { return frame_size(b) != SIZE_MAX && b.size() >= frame_size(b); });
  std::size_t total = frame_size(rest);
  // Opcode 1 is a text frame; with another opcode or a truncated frame, out.frame keeps its
  // default.
  if (total != SIZE_MAX && rest.size() >= total && (static_cast<unsigned char>(rest[0]) & 0x0f) == 1) {
    std::size_t len_field = static_cast<unsigned char>(rest[1]) & 127;
    std::size_t hdr = len_field == 126 ? 4 : len_field == 127 ? 10 : 2;
    out.frame = rest.substr(hdr, total - hdr);
  }
  if (!keep_open) ::close(fd);
  return out;
}

bool closed_by_peer(int fd) {
  // A live stream sends a frame a second, so the receive limit alone would never end the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0 && std::chrono::steady_clock::now() < deadline) continue;
    // Zero is an orderly close, and an error such as a reset counts as closed too. A receive
    // time-out, or data still arriving after the deadline, means the peer is still there. The
    // result is taken before close, which may overwrite errno.
    bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    ::close(fd);
    return closed;
  }
}

// An empty string means the peer closed without sending more, while nullopt means it had not
// closed in time. The descriptor is closed in both cases.
std::optional<std::string> bytes_until_closed(int fd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string all;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) all.append(chunk, static_cast<std::size_t>(n));
    if (n > 0 && std::chrono::steady_clock::now() < deadline) continue;
    bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    ::close(fd);
    if (!closed) return std::nullopt;
    return all;
  }
}

}  // namespace tolvane::peers::core::testing
