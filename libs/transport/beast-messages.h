// Internal to the transport library: the plain messages to and from Beast's, and the WebSocket
// stream behind the `WebSocket` handle. Only the library's sources include this header.
#pragma once

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "libs/runtime/await-token.h"
#include "libs/transport/http-message.h"
#include "libs/transport/websocket.h"

namespace tolvane::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Copies the characters, because Beast's views point into a message that may die before the plain
// one.
inline std::string text(boost::core::string_view s) { return {s.data(), s.size()}; }

template <class Message>
void copy_fields(const Message& from, Fields& to) {
  for (const auto& f : from) to.add(text(f.name_string()), text(f.value()));
}

template <class Message>
void put_fields(const Fields& from, Message& to) {
  // insert adds beside a field of the same name where set would replace it, so repeated fields
  // such as Set-Cookie all survive.
  for (const auto& f : from) to.insert(f.name, f.value);
}

inline Request from_beast(http::request<http::string_body>&& req) {
  Request out;
  out.method = text(req.method_string());
  out.target = text(req.target());
  out.version = req.version();
  copy_fields(req, out.fields);
  out.keep_alive = req.keep_alive();
  out.websocket_upgrade = websocket::is_upgrade(req);
  // Judged from the method, version and header fields together, not from the Upgrade field alone.
  out.body = std::move(req.body());
  return out;
}

inline http::request<http::string_body> to_beast(const Request& req) {
  http::request<http::string_body> out;
  out.method_string(req.method);
  out.target(req.target);
  out.version(req.version);
  put_fields(req.fields, out);
  out.body() = req.body;
  // Runs after the fields are copied, because it rewrites the Connection field; when unset, the
  // caller's own Connection field stands.
  if (req.keep_alive) out.keep_alive(*req.keep_alive);
  // Derives Content-Length from the body, so the body must already be in place; without fit_length
  // the caller's length fields go out untouched.
  if (req.fit_length) out.prepare_payload();
  return out;
}

inline Response from_beast(http::response<http::string_body>&& res) {
  Response out;
  out.status = res.result_int();
  out.reason = text(res.reason());
  out.version = res.version();
  copy_fields(res, out.fields);
  out.keep_alive = res.keep_alive();
  out.body = std::move(res.body());
  return out;
}

// `keep_alive` is the decided value; `version` the request's.
inline http::response<http::string_body> to_beast(Response&& res, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  // With no reason set, Beast writes the standard phrase for the status, such as "Not Found" for
  // 404.
  if (!res.reason.empty()) out.reason(res.reason);
  put_fields(res.fields, out);
  out.body() = std::move(res.body);
  // Applied after the fields so that the decided value wins over a Connection field in the
  // response.
  out.keep_alive(keep_alive);
  if (res.fit_length) out.prepare_payload();
  return out;
}

// Puts bytes already read from the connection into the buffer, behind whatever it holds, so the
// next read parses them first. prepare only reserves room: a carry of 5 bytes becomes readable
// when commit(5) runs.
inline void carry_in(const std::string& carry, beast::flat_buffer& buffer) {
  if (carry.empty()) return;
  auto space = buffer.prepare(carry.size());
  asio::buffer_copy(space, asio::buffer(carry));
  buffer.commit(carry.size());
}

// Replaces carry with the unread bytes and does not consume them, so the buffer still holds them
// too.
inline void carry_out(beast::flat_buffer& buffer, std::string& carry) {
  carry = beast::buffers_to_string(buffer.data());
}

// Makes a server end from an accepted socket; the handshake is `accept`.
class ServerSocket {
 public:
  virtual ~ServerSocket() = default;
  // Callers await the handshake through this base, whichever socket type lies beneath.
  virtual runtime::Task<Status> accept(const http::request<http::string_body>& req) = 0;
};

// The socket is taken by value, so the caller moves it in and gives up ownership; one overload
// serves TCP, the other Unix-domain sockets.
WebSocket server_websocket(asio::ip::tcp::socket socket, WebSocketOptions options,
                           std::shared_ptr<ServerSocket>& acceptor);
WebSocket server_websocket(asio::local::stream_protocol::socket socket, WebSocketOptions options,
                           std::shared_ptr<ServerSocket>& acceptor);

}  // namespace tolvane::transport::detail
