/*
 * Accepts HTTP proxy requests on a loopback port and carries them to loopback destinations. Each
 * request enters through answer, which sends a CONNECT to tunnel and everything else to forward.
 * Both parse the target, dial it through connect and register the exchange with track in the
 * shared CoreState, which can then count its bytes and close it. The entry goes away when both
 * pumps of a tunnel have ended or, for a forwarded request, once the reply is written or the
 * upstream has failed. The work runs as coroutines on the caller's io_context.
 */
#include "peers/core/mixed-proxy.h"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "libs/base/ascii.h"

#include "libs/transport/http-client.h"
#include "libs/transport/http-server.h"
#include "peers/core/request-log.h"

namespace tolvane::peers::core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
// Awaits with this token yield the error code as a value instead of throwing, so a network failure
// becomes a Result or ends a loop where it happens.
constexpr auto kProxyTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kRequestBodyLimit = 64 * 1024 * 1024;
// A response is read whole before the client gets its first byte, so this limit also bounds what
// one exchange may hold in memory.
constexpr std::uint64_t kResponseBodyLimit = 256 * 1024 * 1024;

// A refusal of the proxy's own; the connection ends after it.
transport::Reply plain_reply(unsigned status, std::string text) {
  transport::Response res;
  res.status = status;
  res.fields.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(text);
  res.keep_alive = false;
  return transport::Reply::respond(std::move(res));
}

}  // namespace

// Leaves path empty, as a CONNECT target has none. "[::1]:8080" gives host "::1" and port 8080;
// "localhost" and "localhost:" both keep default_port. An IPv6 address needs its brackets, because
// without them the last colon is taken as the start of the port.
Result<ProxyTarget> parse_authority(std::string_view authority, std::uint16_t default_port) {
  ProxyTarget out;
  out.port = default_port;
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("bad address {}", authority));
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(":")) port = rest.substr(1);
    else if (!rest.empty()) return fail(fmt::format("bad address {}", authority));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(fmt::format("bad address {}", authority));
  if (!port.empty()) {
    unsigned value = 0;
    // Comparing end with the end of the text rejects trailing characters such as "80x". The range
    // is checked before the cast, where 65536 would otherwise wrap to 0.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
      return fail(fmt::format("bad port in {}", authority));
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  return out;
}

Result<ProxyTarget> parse_absolute_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  if (!ascii_iequals(uri.substr(0, kScheme.size()), kScheme))
    return fail(fmt::format("not an absolute http URI: {}", uri));
  std::string_view rest = uri.substr(kScheme.size());
  // A query may follow the authority without a slash. With neither present, slash is npos and the
  // substr below takes the whole rest.
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  // User information is dropped only after the authority has been cut off, so an "@" in the path
  // or query is left alone.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  ProxyTarget out = TVN_TRY(parse_authority(authority, 80));
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.path.starts_with("?")) out.path = "/" + out.path;
  return out;
}

// Shared ownership lets running tunnels and reply callbacks outlive the MixedProxy. They go on
// using io and state, which are plain references, so both must outlive that work.
struct MixedProxy::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, CoreState& state, LogFn log) : io(io), state(state), log(std::move(log)) {}

  asio::io_context& io;
  CoreState& state;
  LogFn log;
  std::optional<std::filesystem::path> request_log;
  std::optional<transport::HttpServer> server;

  // Resolves the destination and keeps only loopback addresses.
  awaitable<Result<tcp::socket>> connect(const ProxyTarget& target) {
    tcp::resolver resolver(io);
    auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port), kProxyTuple);
    if (ec) co_return fail(fmt::format("cannot resolve {}: {}", target.host, ec.message()));
    // The filter works on resolved addresses, not on the name: "localhost" passes, and a name with
    // both a public and a loopback address is dialled only at the loopback one.
    std::vector<tcp::endpoint> endpoints;
    for (const auto& r : results)
      if (r.endpoint().address().is_loopback()) endpoints.push_back(r.endpoint());
    // The Forbidden kind is what tunnel and forward turn into a 403; other failures from here
    // become a 502.
    if (endpoints.empty())
      co_return fail(ErrorKind::Forbidden, fmt::format("the stand-in core forwards only to loopback addresses, not {}", target.host));
    tcp::socket upstream(io);
    auto [cec, endpoint] = co_await asio::async_connect(upstream, endpoints, kProxyTuple);
    if (cec) co_return fail(fmt::format("dial {}:{}: {}", target.host, target.port, cec.message()));
    co_return std::move(upstream);
  }

  // Answers the id under which traffic is added and the entry later removed. The state may call
  // close to end the exchange, so the callback must itself hold whatever it closes. An unknown
  // source port is recorded as an empty string.
  std::string track(const ProxyTarget& target, std::optional<std::uint16_t> source_port, std::function<void()> close,
                    std::string type) {
    Connection c;
    c.host = target.host;
    c.destination_ip = "127.0.0.1";
    c.destination_port = std::to_string(target.port);
    c.source_port = source_port ? std::to_string(*source_port) : "";
    c.type = std::move(type);
    c.chains = {"DIRECT"};
    c.rule = "Match";
    c.synthetic = false;
    c.close = std::move(close);
    return state.add_connection(std::move(c));
  }

  // Copies one direction until a read or write fails, then shuts down only the sending side of the
  // destination. A client that finishes sending early can therefore still receive the rest of the
  // answer through the other pump.
  awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::string id, bool upload) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kProxyTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kProxyTuple);
      if (wec) break;
      // A chunk counts only once it has been written in full: 4096 bytes add (4096, 0) on the way
      // up and (0, 4096) on the way down.
      state.add_traffic(id, upload ? n : 0, upload ? 0 : n);
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A CONNECT: the destination is dialled first, so a refusal is still an HTTP answer; then the
  // stream is taken over and the bytes that came with the head go first.
  awaitable<transport::Reply> tunnel(const transport::Request& req) {
    auto target = parse_authority(req.target, 443);
    if (!target) co_return plain_reply(400, target.error().message());
    auto upstream_result = co_await connect(*target);
    if (!upstream_result) {
      auto status = upstream_result.error().is(ErrorKind::Forbidden) ? 403u : 502u;
      co_return plain_reply(status, upstream_result.error().message());
    }
    auto upstream = std::make_shared<tcp::socket>(std::move(*upstream_result));
    // The handler runs after this coroutine has returned, so it owns a copy of the target and
    // shares the upstream socket instead of referring to locals.
    co_return transport::Reply::take_over(
        [self = shared_from_this(), upstream, target = *target](tcp::socket socket, std::string early) {
          return self->open_tunnel(std::make_shared<tcp::socket>(std::move(socket)), upstream, target, std::move(early));
        });
  }

  awaitable<void> open_tunnel(std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> upstream,
                              ProxyTarget target, std::string early) {
    // A client may send its first bytes right behind the CONNECT head. They are written before the
    // pumps start, so they stay ahead of whatever is read from the socket later.
    if (!early.empty()) {
      auto [eec, en] = co_await asio::async_write(*upstream, asio::buffer(early), kProxyTuple);
      if (eec) co_return;
    }
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(kEstablished), kProxyTuple);
    if (wec) co_return;
    boost::system::error_code ec;
    auto remote = client->remote_endpoint(ec);
    std::optional<std::uint16_t> source_port;
    if (!ec) source_port = remote.port();
    // The entry is added only after the client has its 200, so a failed handshake leaves nothing
    // to remove. Closing both sockets fails the pending reads, which ends both pumps and thereby
    // removes the entry.
    std::string id = track(target, source_port, [client, upstream] {
      boost::system::error_code ignored;
      client->close(ignored);
      upstream->close(ignored);
    }, "HTTPS");
    log("info", fmt::format("[TCP] 127.0.0.1 --> {}:{} using DIRECT", target.host, target.port));
    auto self = shared_from_this();
    // The pumps end in either order, and the count goes from 2 to 1 to 0, so only the later one
    // removes the entry. The count is lowered in the completion handlers, which run even when a
    // pump ends by an exception.
    auto pending = std::make_shared<int>(2);
    auto finish = [self, id, pending] {
      if (--*pending == 0) self->state.remove_connection(id);
    };
    asio::co_spawn(io, pump(client, upstream, id, true), [finish](std::exception_ptr) { finish(); });
    asio::co_spawn(io, pump(upstream, client, id, false), [finish](std::exception_ptr) { finish(); });
  }

  // An absolute-URI request, forwarded on a connection of its own and answered with the reply.
  awaitable<transport::Reply> forward(transport::Request req, std::shared_ptr<transport::Peer> peer) {
    auto target = parse_absolute_uri(req.target);
    if (!target) co_return plain_reply(400, target.error().message());
    auto upstream = co_await connect(*target);
    if (!upstream) {
      auto status = upstream.error().is(ErrorKind::Forbidden) ? 403u : 502u;
      co_return plain_reply(status, upstream.error().message());
    }
    std::string id = track(*target, peer->remote_port(), [peer] { peer->close(); }, "HTTP");
    log("info", fmt::format("[TCP] 127.0.0.1 --> {}:{} using DIRECT", target->host, target->port));

    // The method and body size are taken here because req is moved from just below.
    const bool head_request = req.method == "HEAD";
    const std::size_t sent = req.body.size();
    transport::Request out = std::move(req);
    out.target = target->path;
    // These two fields are meant for the proxy itself, not for the destination.
    out.fields.erase("Proxy-Connection");
    out.fields.erase("Proxy-Authorization");
    out.keep_alive = false;
    out.fit_length = false;  // the client's own framing goes on
    auto write_op = transport::write_request(*upstream, out);
    auto written = co_await std::move(write_op);
    // Starts out holding the write's error, if there was one. After a successful write the empty
    // Error is only a placeholder until the read replaces it.
    Result<transport::Response> res = std::unexpected(written ? Error() : written.error());
    if (written) {
      std::string carry;
      transport::ReadLimits limits;
      limits.body_bytes = kResponseBodyLimit;
      // A response to HEAD may state a Content-Length but carries no body; without this the read
      // would wait for bytes that never come.
      limits.no_body = head_request;
      auto read_op = transport::read_response(*upstream, carry, limits);
      res = co_await std::move(read_op);
    }
    if (!res) {
      // The after_write hook below is not reached on this path, so the entry has to be removed
      // here.
      state.remove_connection(id);
      co_return plain_reply(502, fmt::format("upstream: {}", res.error().message()));
    }
    // Only bodies are counted: a 10-byte POST answered with 200 bytes adds (10, 200).
    state.add_traffic(id, sent, res->body.size());
    transport::Response answer = std::move(*res);
    answer.keep_alive.reset();  // the client's choice, not the upstream's
    if (head_request) {
      answer.fit_length = false;  // the length of the resource, as the upstream said
    } else {
      answer.fields.erase("Transfer-Encoding");
    }
    auto reply = transport::Reply::respond(std::move(answer));
    // The entry stays until the reply has gone out, so an exchange with a slow client remains
    // visible and closable.
    reply.after_write = [self = shared_from_this(), id] { self->state.remove_connection(id); };
    co_return reply;
  }

  static awaitable<transport::Reply> answer(std::weak_ptr<Impl> weak, transport::Request req,
                                            std::shared_ptr<transport::Peer> peer) {
    // The handler holds the Impl weakly, so a request that arrives after the proxy is gone is hung
    // up on.
    auto self = weak.lock();
    if (!self) co_return transport::Reply::hang_up();
    if (self->request_log) append_request_line(*self->request_log, req);
    if (req.method == "CONNECT") {
      // tunnel borrows req, which this frame keeps until the await ends, while forward takes it
      // over to send it on.
      auto op = self->tunnel(req);
      co_return co_await std::move(op);
    }
    auto op = self->forward(std::move(req), std::move(peer));
    co_return co_await std::move(op);
  }
};

MixedProxy::MixedProxy(asio::io_context& io, CoreState& state, LogFn log)
    : impl_(std::make_shared<Impl>(io, state, std::move(log))) {}

MixedProxy::~MixedProxy() { close(); }

// The new port is bound before the old server is closed, so a failed move leaves the current
// listener serving.
Result<std::uint16_t> MixedProxy::listen(std::uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->io);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("failed to listen on 127.0.0.1:{}: {}", port, ec.message()));
  close();
  // With port 0 the system has chosen the port, and it must be read before the acceptor is moved
  // into the server.
  std::uint16_t bound = acceptor->local_endpoint().port();
  transport::ServerOptions options;
  options.body_bytes = kRequestBodyLimit;
  // The Impl owns the server and the server owns this handler; a strong pointer here would be a
  // cycle that keeps both alive.
  std::weak_ptr<Impl> weak = impl_;
  impl_->server.emplace(options, [weak](transport::Request req, std::shared_ptr<transport::Peer> peer) {
    return Impl::answer(weak, std::move(req), std::move(peer));
  });
  asio::co_spawn(impl_->io, impl_->server->serve(std::move(*acceptor)), asio::detached);
  return bound;
}

// The path is kept in the Impl, not in the server, so logging carries on after the listener moves.
void MixedProxy::log_requests(std::filesystem::path file) { impl_->request_log = std::move(file); }

// Does nothing when no server is running. Tunnels already taken over hold their own sockets and
// continue until an end or the state closes them.
void MixedProxy::close() {
  if (impl_->server) {
    impl_->server->stop_accepting();
    impl_->server.reset();
  }
}

}  // namespace tolvane::peers::core
