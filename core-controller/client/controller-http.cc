/*
 * Carries out one HTTP exchange with the controller over a connection of its own, under a single
 * time limit. The send method splits the URL, creates a shared connection holder and runs the
 * exchange coroutine under the deadline, whose expiry callback closes whatever socket the holder
 * has. The coroutine opens a local or TCP socket, registers it in the holder, then writes the
 * request and reads the reply through one template for both kinds. The holder's mutex settles the
 * race between expiry and opening: whichever comes second sees what the first one did.
 */
#include "core-controller/client/controller-http.h"

#include <unistd.h>

#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "libs/base/close-on-exec.h"
#include "core-controller/client/controller-socket.h"
#include "core-controller/client/deadline.h"
#include "core-controller/client/mihomo-error.h"
#include "libs/transport/http-client.h"

namespace tolvane::core_controller {
namespace {

namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;
using tcp = asio::ip::tcp;

// The URL cut into what the resolver and the request line need. Over the local socket only the
// target is used, as the connection goes to the socket path.
struct Target {
  std::string host;
  std::string port;
  std::string target;  // path and query as sent
};

Result<Target> parse_target(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(Error(u.error().message()).context("builder error for url (" + url + ")"));
  if (u->scheme() != "http") return fail(Error("URL scheme is not allowed").context("builder error for url (" + url + ")"));
  Target t;
  // This form drops the brackets of an IPv6 host, which the resolver expects without them.
  t.host = std::string(u->encoded_host_address());
  t.port = u->has_port() ? std::string(u->port()) : "80";
  t.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

Error sending_error(const std::string& url, std::string cause) {
  return Error(std::move(cause)).context("error sending request for url (" + url + ")");
}

// The connection of one exchange, reachable from the time limit so that it can be closed.
struct ControllerConnection : std::enable_shared_from_this<ControllerConnection> {
  std::mutex mu;
  std::optional<asio::any_io_executor> executor;
  std::optional<local_socket> local;
  std::optional<tcp::socket> tcp_socket;
  bool expired = false;

  // Marks the exchange as expired first, then closes its socket if one is registered. Without an
  // executor there is nothing to close yet, and the flag makes the coroutine give up when it tries
  // to register.
  void close_on_executor() {
    std::lock_guard lock(mu);
    expired = true;
    if (!executor) return;
    // Asio sockets must not be used from several threads at once, so the close is posted to the
    // socket's own executor. The captured pointer keeps the holder alive until the handler has
    // run.
    asio::post(*executor, [self = shared_from_this()] {
      boost::system::error_code ec;
      if (self->local) self->local->close(ec);
      if (self->tcp_socket) self->tcp_socket->close(ec);
    });
  }
};

// Socket, exchange and target are references into the caller's coroutine frame and the holder;
// they stay valid because the caller awaits this task to its end.
template <class Socket>
runtime::Task<Result<ControllerReply>> exchange_on(Socket& socket, const HttpExchange& ex, const Target& t) {
  transport::Request req;
  req.method = ex.method;
  req.target = t.target;
  for (const auto& [name, value] : ex.headers) req.fields.set(name, value);
  if (ex.body) req.body = *ex.body;

  auto write_op = transport::write_request(socket, req);
  auto written = co_await std::move(write_op);
  if (!written) co_return fail(sending_error(ex.url, written.error().message()));

  std::string carry;
  transport::ReadLimits limits;
  limits.body_bytes = ex.reply_limit;
  auto read_op = transport::read_response(socket, carry, limits);
  auto res = co_await std::move(read_op);
  // An oversized reply gets a text that states the limit, such as 1 MiB for the default; other
  // read failures fall through to the general one.
  if (!res && res.error().is(ErrorKind::TooLarge))
    co_return fail(Error(res.error().message())
                       .context(oversize_reply_text(ex.reply_limit))
                       .context("error sending request for url (" + ex.url + ")"));
  if (!res) co_return fail(sending_error(ex.url, res.error().message()));
  // Any status counts as success here, a 404 as much as a 200; judging it is left to the caller.
  co_return ControllerReply{res->status, std::move(res->body), ex.url};
}

// Parameters are taken by value so that they live in the coroutine's frame across its suspensions.
runtime::Task<Result<ControllerReply>> run_exchange(std::shared_ptr<const ControllerHttpClient> client,
                                                    HttpExchange ex, Target t,
                                                    std::shared_ptr<ControllerConnection> conn) {
  auto executor = co_await asio::this_coro::executor;
  if (client->protocol() == Protocol::LocalSocket) {
    auto fd = open_controller_socket(*client->socket_path());
    if (!fd)
      co_return fail(sending_error(ex.url, "failed to connect to the controller pipe " +
                                               *client->socket_path() + ": " + fd.error().text));
    {
      std::lock_guard lock(conn->mu);
      // The limit may have run out while the socket was being opened. No socket object holds the
      // descriptor yet, so giving up has to close it by hand.
      if (conn->expired) {
        ::close(*fd);
        co_return fail(sending_error(ex.url, "operation timed out"));
      }
      conn->executor = executor;
      conn->local.emplace(executor);
      boost::system::error_code ec;
      conn->local->assign(asio::local::stream_protocol(), *fd, ec);
      if (ec) co_return fail(sending_error(ex.url, ec.message()));
    }
    // The lock is released before this wait; holding it would block the expiry callback that has
    // to end the wait.
    co_return co_await exchange_on(*conn->local, ex, t);
  }

  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(sending_error(ex.url, ec.message()));
  {
    // Expiry during name resolution only sets the flag, so it is checked here, in the same locked
    // step that registers the socket. Registering before the connect lets a later expiry close the
    // socket and end the connect too.
    std::lock_guard lock(conn->mu);
    if (conn->expired) co_return fail(sending_error(ex.url, "operation timed out"));
    conn->executor = executor;
    conn->tcp_socket.emplace(executor);
  }
  co_await asio::async_connect(*conn->tcp_socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(sending_error(ex.url, ec.message()));
  keep_from_children(conn->tcp_socket->native_handle());  // Asio opens it without close-on-exec
  co_return co_await exchange_on(*conn->tcp_socket, ex, t);
}

}  // namespace

// A whole number of MiB is shown as such, anything else in bytes: 16777216 reads as 16 MiB,
// 1500000 as 1500000 bytes.
std::string oversize_reply_text(std::uint64_t limit) {
  return limit % (1u << 20) == 0 ? fmt::format("the reply is larger than {} MiB, the most read of it", limit >> 20)
                                 : fmt::format("the reply is larger than {} bytes, the most read of it", limit);
}

runtime::Task<Result<ControllerReply>> ControllerHttpClient::send(HttpExchange exchange) const {
  // A URL the client cannot use fails here, before any connection is made.
  auto target = parse_target(exchange.url);
  if (!target) co_return std::unexpected(std::move(target).error());
  auto conn = std::make_shared<ControllerConnection>();
  // The exchange gets its own copy of the client's settings, so it does not depend on this object
  // while it runs.
  auto self = std::shared_ptr<const ControllerHttpClient>(
      std::make_shared<ControllerHttpClient>(protocol_, socket_path_));
  // URL and limit are copied out before the exchange is moved away; the timeout message below
  // still needs the URL.
  std::string url = exchange.url;
  auto limit = exchange.timeout;
  auto op = run_exchange(std::move(self), std::move(exchange), std::move(*target), conn);
  // Named first: a capturing lambda inside a co_await after an early co_return trips g++ 12.
  auto bounded = detail::with_deadline<Result<ControllerReply>>(
      limit, [conn] { conn->close_on_executor(); }, std::move(op));
  auto r = co_await std::move(bounded);
  // There are two layers of result: an empty outer one means that the limit ran out, while the
  // inner one is the exchange's own success or failure.
  if (!r) co_return fail(sending_error(url, "operation timed out"));
  co_return std::move(*r);
}

Result<std::shared_ptr<const ControllerHttpClient>> build_controller_client(
    Protocol protocol, const std::optional<std::string>& socket_path) {
  // The exchange dereferences the path unchecked for a local socket, so a client without one is
  // refused here.
  if (protocol == Protocol::LocalSocket && !socket_path) return fail(missing_path_parameter("socket_path"));
  return std::make_shared<const ControllerHttpClient>(protocol, socket_path);
}

}  // namespace tolvane::core_controller
