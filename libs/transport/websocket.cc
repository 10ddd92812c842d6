/*
 * Runs one WebSocket connection over Boost.Beast, with TCP and Unix sockets hidden behind one
 * virtual interface. A handle call awaits the implementation, which awaits Beast and turns its
 * error code into a Status or a Message. A client end goes through connect (TCP only) and then
 * handshake before messages flow. A server end is returned together with a second pointer to the
 * same object, through which the opening request is accepted.
 */
#include "libs/transport/websocket.h"

#include <boost/asio/connect.hpp>

#include "libs/base/close-on-exec.h"
#include "libs/transport/beast-messages.h"

namespace tolvane::transport {

using namespace detail;

// Strings are taken by value because these are coroutines: the frame owns its copy while an
// operation is suspended.
class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual runtime::Task<Status> connect(std::string host, std::string port) = 0;
  virtual runtime::Task<Status> handshake(std::string host, std::string target) = 0;
  virtual runtime::Task<Message> read() = 0;
  virtual runtime::Task<Status> write(std::string data, bool text) = 0;
  virtual runtime::Task<Status> close(std::uint16_t code, std::string reason) = 0;
  virtual std::uint16_t close_code() const = 0;
  virtual std::string close_reason() const = 0;
  virtual runtime::Task<void> read_raw_until_closed() = 0;
  virtual void force_close() = 0;
};

namespace {

Status status_of(const boost::system::error_code& ec) {
  if (ec) return fail(ec.message());
  return {};
}

// Both bases sit on one object, so accepting the request and exchanging messages afterwards work
// on the same stream.
template <class Socket>
class ImplOn final : public WebSocket::Impl, public detail::ServerSocket {
 public:
  ImplOn(Socket socket, WebSocketOptions options) : ws_(std::move(socket)) {
    // The limit covers a whole message, however many frames it comes in. A longer one fails the
    // read, which then reports Failed.
    ws_.read_message_max(options.message_limit);
    if (options.omit_user_agent || !options.request_fields.empty())
      ws_.set_option(websocket::stream_base::decorator(
          [omit = options.omit_user_agent, fields = options.request_fields](websocket::request_type& req) {
            // Erasing comes first, so a User-Agent given in the request fields survives. `set`
            // replaces a field of the same name, so of two equal names the later pair wins.
            if (omit) req.erase(http::field::user_agent);
            for (const auto& [name, value] : fields) req.set(name, value);
          }));
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  runtime::Task<Status> connect(std::string host, std::string port) override {
    // The branch that doesn't fit the socket type is discarded at compile time, as resolving and
    // connecting to TCP endpoints would not compile for a Unix socket.
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      asio::ip::tcp::resolver resolver(ws_.get_executor());
      auto [ec, endpoints] = co_await resolver.async_resolve(host, port, runtime::use_error_code);
      if (ec) co_return status_of(ec);
      // Endpoints are tried in turn and the socket is reopened for each, so the final descriptor
      // exists only after success.
      auto [cec, endpoint] = co_await asio::async_connect(ws_.next_layer(), endpoints, runtime::use_error_code);
      // Asio opens the socket without close-on-exec.
      if (!cec) keep_from_children(ws_.next_layer().native_handle());
      co_return status_of(cec);
    } else {
      co_return fail("a Unix socket end is connected before it is made");
    }
  }

  runtime::Task<Status> handshake(std::string host, std::string target) override {
    auto [ec] = co_await ws_.async_handshake(host, target, runtime::use_error_code);
    co_return status_of(ec);
  }

  // Answers an upgrade request that has already been read off the socket. The frame holds only a
  // reference, so `req` has to outlive the task.
  runtime::Task<Status> accept(const http::request<http::string_body>& req) override {
    auto [ec] = co_await ws_.async_accept(req, runtime::use_error_code);
    co_return status_of(ec);
  }

  runtime::Task<Message> read() override {
    beast::flat_buffer buffer;
    // Gathers frames until the message is complete. Beast also handles pings and the peer's close
    // frame inside this call, so they go unanswered while no read is pending.
    auto [ec, n] = co_await ws_.async_read(buffer, runtime::use_error_code);
    // The two orderly endings are told apart before the general case. Other errors, such as a read
    // aborted by force_close, become Failed.
    if (ec == websocket::error::closed) co_return Message{Message::Kind::Closed, {}};
    if (ec == asio::error::eof) co_return Message{Message::Kind::Ended, {}};
    if (ec) co_return Message{Message::Kind::Failed, ec.message()};
    co_return Message{ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary,
                      beast::buffers_to_string(buffer.data())};
  }

  runtime::Task<Status> write(std::string data, bool text) override {
    // The text flag is state on the stream and applies to the next message, so writes must follow
    // one another and never overlap. `data` stays in the frame because the buffer only points at
    // it.
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), runtime::use_error_code);
    co_return status_of(ec);
  }

  runtime::Task<Status> close(std::uint16_t code, std::string reason) override {
    // A control frame carries at most 125 bytes; the code takes 2, which leaves 123 for the
    // reason.
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    // Completes once the peer has answered with its own close frame, dropping messages that arrive
    // before it. With a silent peer it stays pending until the socket is closed.
    auto [ec] = co_await ws_.async_close(why, runtime::use_error_code);
    co_return status_of(ec);
  }

  // Reads 0 until a close frame has been received.
  std::uint16_t close_code() const override { return ws_.reason().code; }
  std::string close_reason() const override { return std::string(ws_.reason().reason.c_str()); }

  runtime::Task<void> read_raw_until_closed() override {
    char buf[256];
    for (;;) {
      // Goes around Beast to the socket itself, so it must not run beside a read: the two would
      // split the bytes between them. Each pass overwrites `buf`, and any error, end of stream
      // included, ends the loop.
      auto [ec, n] = co_await ws_.next_layer().async_read_some(asio::buffer(buf), runtime::use_error_code);
      if (ec) co_return;
    }
  }

  void force_close() override {
    boost::system::error_code ec;
    // The overload taking an error code does not throw, and its result is dropped because the
    // connection is being given up anyway.
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  websocket::stream<Socket> ws_;
};

template <class Socket>
WebSocket server_end(Socket socket, WebSocketOptions options, std::shared_ptr<detail::ServerSocket>& acceptor) {
  auto impl = std::make_shared<ImplOn<Socket>>(std::move(socket), options);
  // Both pointers share one reference count, so the connection lives until the acceptor and the
  // last handle are gone.
  acceptor = impl;
  return WebSocket(impl);
}

}  // namespace

WebSocket detail::server_websocket(asio::ip::tcp::socket socket, WebSocketOptions options,
                                   std::shared_ptr<ServerSocket>& acceptor) {
  return server_end(std::move(socket), options, acceptor);
}
WebSocket detail::server_websocket(asio::local::stream_protocol::socket socket, WebSocketOptions options,
                                   std::shared_ptr<ServerSocket>& acceptor) {
  return server_end(std::move(socket), options, acceptor);
}

WebSocket WebSocket::client(asio::ip::tcp::socket socket, WebSocketOptions options) {
  return WebSocket(std::make_shared<ImplOn<asio::ip::tcp::socket>>(std::move(socket), options));
}
WebSocket WebSocket::client(asio::local::stream_protocol::socket socket, WebSocketOptions options) {
  return WebSocket(std::make_shared<ImplOn<asio::local::stream_protocol::socket>>(std::move(socket), options));
}

// Each call holds the connection until its task ends, so a caller may drop its handle meanwhile.
asio::any_io_executor WebSocket::executor() const { return impl_->executor(); }
runtime::Task<Status> WebSocket::connect(std::string host, std::string port) {
  // Returning the inner task directly would drop `keep` at once; awaiting it here is what holds
  // the object to the end.
  auto keep = impl_;
  co_return co_await keep->connect(std::move(host), std::move(port));
}
runtime::Task<Status> WebSocket::handshake(std::string host, std::string target) {
  auto keep = impl_;
  co_return co_await keep->handshake(std::move(host), std::move(target));
}
runtime::Task<Message> WebSocket::read() {
  auto keep = impl_;
  co_return co_await keep->read();
}
runtime::Task<Status> WebSocket::write(std::string data, bool text) {
  auto keep = impl_;
  co_return co_await keep->write(std::move(data), text);
}
runtime::Task<Status> WebSocket::close(std::uint16_t code, std::string reason) {
  auto keep = impl_;
  co_return co_await keep->close(code, std::move(reason));
}
std::uint16_t WebSocket::close_code() const { return impl_->close_code(); }
std::string WebSocket::close_reason() const { return impl_->close_reason(); }
runtime::Task<void> WebSocket::read_raw_until_closed() {
  auto keep = impl_;
  co_await keep->read_raw_until_closed();
}
void WebSocket::force_close() { impl_->force_close(); }

}  // namespace tolvane::transport
