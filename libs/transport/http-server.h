// An HTTP/1.1 server on one listener (TCP or Unix socket) that hands each request to a handler.
//
// Each accepted connection runs in a task of its own and reads one request at a time within the
// limits (head and body size; optionally a time limit on the process clock for the whole request,
// also between requests on a kept-alive connection, so a silent client holds no descriptor for
// ever). The handler answers with a response, with nothing (the connection ends), with a WebSocket
// (the upgrade is accepted and the connection becomes the socket) or by taking the TCP stream over
// (a tunnel). Stopping closes the listener; a full stop also ends the connections: those between
// requests close at once, one serving a request still writes its whole reply. A server serves one
// listener; `serve` ends when the listener has closed and, after `stop`, when the last connection
// has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "libs/runtime/task.h"
#include "libs/transport/http-message.h"
#include "libs/transport/websocket.h"

namespace tolvane::transport {

using TcpAcceptor = boost::asio::ip::tcp::acceptor;
using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;

// Opens `acceptor` as its `open` does, with a descriptor that is close-on-exec from the start:
// no program this one starts ever holds the listener (and with it the port after the quit).
void open_listener(TcpAcceptor& acceptor, const boost::asio::ip::tcp& protocol, boost::system::error_code& ec);
void open_listener(UnixAcceptor& acceptor, const boost::asio::local::stream_protocol& protocol,
                   boost::system::error_code& ec);

struct ServerOptions {
  std::uint32_t header_bytes = 8 * 1024;
  std::uint64_t body_bytes = 1024 * 1024;
  // The whole request must arrive within this long, measured on the process clock.
  std::optional<std::chrono::nanoseconds> request_time;
  // A request the parser refuses (a control byte in a field, an oversized head or body) gets the
  // plain 400 of any HTTP server before the connection ends; otherwise it ends unanswered.
  bool refuse_malformed = false;
  // After a failed accept that is not the peer's doing (no descriptor left), the pause before the
  // next one and what is told of the failure.
  std::optional<std::chrono::nanoseconds> accept_retry_pause;
  std::function<void(const std::string& error)> on_accept_error;
  // Told of each request refused as malformed, with the parser's text.
  std::function<void(const std::string& error)> on_refused;
  // Called once when the stop arrives, before the listener closes.
  std::function<void()> on_stop;
  // Whether an accepted connection is served (given its descriptor); one refused is closed unanswered.
  std::function<bool(int fd)> admit;
  // How a connection's task starts. By default it runs on a strand of the listener's executor.
  std::function<void(runtime::Task<void>)> spawn;
};

// The connection a request came on.
class Peer {
 public:
  virtual ~Peer() = default;
  // The peer's TCP port; nothing on a Unix socket or once the connection has closed.
  [[nodiscard]] virtual std::optional<std::uint16_t> remote_port() const = 0;
  // Closes the connection from any thread: a pending read or write ends.
  virtual void close() = 0;
  // The connection's descriptor, for asking the kernel who is at the other end (SO_PEERCRED on a
  // Unix socket); -1 when there is none.
  [[nodiscard]] virtual int native_handle() const { return -1; }
};

class Reply {
 public:
  using WebSocketRun = std::function<runtime::Task<void>(WebSocket)>;
  using TakeOverRun = std::function<runtime::Task<void>(boost::asio::ip::tcp::socket, std::string early)>;
  enum class Kind { Respond, HangUp, Upgrade, TakeOver };

  Reply() : kind(Kind::HangUp) {}

  // The response; its keep-alive, when unset, follows the request's.
  static Reply respond(Response response) {
    Reply r(Kind::Respond);
    r.response = std::move(response);
    return r;
  }
  // The connection ends without an answer.
  static Reply hang_up() { return Reply(Kind::HangUp); }
  // Accepts the WebSocket the request asks for and runs `run` on it; the connection ends with it.
  static Reply upgrade(WebSocketOptions options, WebSocketRun run) {
    Reply r(Kind::Upgrade);
    r.websocket_options = options;
    r.websocket_run = std::move(run);
    return r;
  }
  // Hands the TCP stream and the bytes already read past the request's head to `run`. On a Unix
  // socket the connection ends instead.
  static Reply take_over(TakeOverRun run) {
    Reply r(Kind::TakeOver);
    r.take_over_run = std::move(run);
    return r;
  }

  Kind kind;
  Response response;
  // After the response the connection ends although it was kept alive.
  bool close_after = false;
  // Runs once the response is written (whether or not the write succeeded).
  std::function<void()> after_write;
  WebSocketOptions websocket_options;
  WebSocketRun websocket_run;
  TakeOverRun take_over_run;

 private:
  explicit Reply(Kind k) : kind(k) {}
};

using Handler = std::function<runtime::Task<Reply>(Request, std::shared_ptr<Peer>)>;

class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);

  // Accepts on `acceptor` (bound and listening) until stopped.
  runtime::Task<void> serve(TcpAcceptor acceptor);
  runtime::Task<void> serve(UnixAcceptor acceptor);

  // Closes the listener; open connections go on. From any thread.
  void stop_accepting();
  // Closes the listener and ends the connections as described above. From any thread.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::transport
