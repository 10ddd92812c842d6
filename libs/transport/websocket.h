// One WebSocket connection, server or client end, over TCP or a Unix socket.
//
// The value is a handle: copies share the connection, so a reading task and a writing task can each
// hold it. Every operation runs on the executor of the socket it was made from; a caller that reads
// and writes from several tasks makes that executor a strand. A read gives one whole message or how
// the connection ended, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::transport {

struct WebSocketOptions {
  std::size_t message_limit = 16 * 1024 * 1024;
  // A client's opening request goes without a User-Agent field.
  bool omit_user_agent = false;
  // Further fields of a client's opening request, as a browser adds its Origin.
  std::vector<std::pair<std::string, std::string>> request_fields{};
};

struct Message {
  enum class Kind {
    Text,
    Binary,
    Closed,  // the peer's close frame; `close_reason` tells its code
    Ended,   // the stream ended without a close frame
    Failed,  // `data` holds the error's text
  };
  Kind kind = Kind::Ended;
  std::string data;
};

class WebSocket {
 public:
  class Impl;

  // A client end over `socket`, which may still be unconnected (connect with `connect`).
  static WebSocket client(boost::asio::ip::tcp::socket socket, WebSocketOptions options = {});
  static WebSocket client(boost::asio::local::stream_protocol::socket socket, WebSocketOptions options = {});

  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  [[nodiscard]] boost::asio::any_io_executor executor() const;

  // Resolves `host` and connects the socket under a TCP client end.
  runtime::Task<Status> connect(std::string host, std::string port);
  // The opening handshake of a client end; `host` is the Host field's value.
  runtime::Task<Status> handshake(std::string host, std::string target);

  runtime::Task<Message> read();
  runtime::Task<Status> write(std::string data, bool text = true);
  // Sends a close frame with `code` and `reason`.
  runtime::Task<Status> close(std::uint16_t code, std::string reason);
  // The code and reason of the peer's close frame, once a read has seen it.
  [[nodiscard]] std::uint16_t close_code() const;
  [[nodiscard]] std::string close_reason() const;
  // Reads what arrives beneath the framing and answers nothing, until the peer goes: a peer that
  // never completes the close handshake.
  runtime::Task<void> read_raw_until_closed();
  // Closes the socket beneath: pending operations end at once. Call it on the executor.
  void force_close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::transport
