#include "peers/core/mixed-proxy.h"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace tolvane::peers::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> plain_reply(http::status status, unsigned version, std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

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
  if (uri.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), uri.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
      }))
    return fail(fmt::format("not an absolute http URI: {}", uri));
  std::string_view rest = uri.substr(kScheme.size());
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  ProxyTarget out = TVN_TRY(parse_authority(authority, 80));
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.path.starts_with("?")) out.path = "/" + out.path;
  return out;
}

struct MixedProxy::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, CoreState& state, LogFn log) : io(io), state(state), log(std::move(log)) {}

  asio::io_context& io;
  CoreState& state;
  LogFn log;
  std::shared_ptr<tcp::acceptor> acceptor;

  // Resolves the destination and keeps only loopback addresses.
  awaitable<Result<tcp::socket>> connect(const ProxyTarget& target) {
    tcp::resolver resolver(io);
    auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port), kTuple);
    if (ec) co_return fail(fmt::format("cannot resolve {}: {}", target.host, ec.message()));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& r : results)
      if (r.endpoint().address().is_loopback()) endpoints.push_back(r.endpoint());
    if (endpoints.empty())
      co_return fail("forbidden", fmt::format("the stand-in core forwards only to loopback addresses, not {}", target.host));
    tcp::socket upstream(io);
    auto [cec, endpoint] = co_await asio::async_connect(upstream, endpoints, kTuple);
    if (cec) co_return fail(fmt::format("dial {}:{}: {}", target.host, target.port, cec.message()));
    co_return std::move(upstream);
  }

  std::string track(const ProxyTarget& target, const tcp::socket& client, std::function<void()> close, std::string type) {
    Connection c;
    c.host = target.host;
    c.destination_ip = "127.0.0.1";
    c.destination_port = std::to_string(target.port);
    boost::system::error_code ec;
    auto remote = client.remote_endpoint(ec);
    c.source_port = ec ? "" : std::to_string(remote.port());
    c.type = std::move(type);
    c.chains = {"DIRECT"};
    c.rule = "Match";
    c.synthetic = false;
    c.close = std::move(close);
    return state.add_connection(std::move(c));
  }

  awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::string id, bool upload) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
      state.add_traffic(id, upload ? n : 0, upload ? 0 : n);
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> tunnel(std::shared_ptr<tcp::socket> client, http::request<http::empty_body> req, std::string early) {
    auto target = parse_authority(std::string(req.target()), 443);
    if (!target) {
      auto res = plain_reply(http::status::bad_request, req.version(), target.error().message());
      co_await http::async_write(*client, res, kTuple);
      co_return;
    }
    auto upstream_result = co_await connect(*target);
    if (!upstream_result) {
      auto status = upstream_result.error().is("forbidden") ? http::status::forbidden : http::status::bad_gateway;
      auto res = plain_reply(status, req.version(), upstream_result.error().message());
      co_await http::async_write(*client, res, kTuple);
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(std::move(*upstream_result));
    if (!early.empty()) {
      auto [eec, en] = co_await asio::async_write(*upstream, asio::buffer(early), kTuple);
      if (eec) co_return;
    }
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(kEstablished), kTuple);
    if (wec) co_return;
    std::string id = track(*target, *client, [client, upstream] {
      boost::system::error_code ignored;
      client->close(ignored);
      upstream->close(ignored);
    }, "HTTPS");
    log("info", fmt::format("[TCP] 127.0.0.1 --> {}:{} using DIRECT", target->host, target->port));
    auto self = shared_from_this();
    auto pending = std::make_shared<int>(2);
    auto finish = [self, id, pending] {
      if (--*pending == 0) self->state.remove_connection(id);
    };
    asio::co_spawn(io, pump(client, upstream, id, true), [finish](std::exception_ptr) { finish(); });
    asio::co_spawn(io, pump(upstream, client, id, false), [finish](std::exception_ptr) { finish(); });
  }

  awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> client) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::empty_body> head;
      head.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read_header(*client, buffer, head, kTuple);
      if (ec) co_return;
      if (head.get().method() == http::verb::connect) {
        // Bytes the client sent after the head belong to the tunnel.
        std::string early = beast::buffers_to_string(buffer.data());
        co_await tunnel(client, head.release(), std::move(early));
        co_return;
      }
      http::request_parser<http::string_body> parser(std::move(head));
      auto [bec, bn] = co_await http::async_read(*client, buffer, parser, kTuple);
      if (bec) co_return;
      http::request<http::string_body> req = parser.release();
      bool keep_alive = req.keep_alive();

      auto target = parse_absolute_uri(std::string(req.target()));
      if (!target) {
        auto res = plain_reply(http::status::bad_request, req.version(), target.error().message());
        co_await http::async_write(*client, res, kTuple);
        co_return;
      }
      auto upstream = co_await connect(*target);
      if (!upstream) {
        auto status = upstream.error().is("forbidden") ? http::status::forbidden : http::status::bad_gateway;
        auto res = plain_reply(status, req.version(), upstream.error().message());
        co_await http::async_write(*client, res, kTuple);
        co_return;
      }
      std::string id = track(*target, *client, [client] {
        boost::system::error_code ignored;
        client->close(ignored);
      }, "HTTP");
      log("info", fmt::format("[TCP] 127.0.0.1 --> {}:{} using DIRECT", target->host, target->port));

      req.target(target->path);
      req.erase("Proxy-Connection");
      req.erase(http::field::proxy_authorization);
      req.keep_alive(false);
      bool head_request = req.method() == http::verb::head;
      auto [uwec, uwn] = co_await http::async_write(*upstream, req, kTuple);
      http::response_parser<http::string_body> rparser;
      rparser.body_limit(256 * 1024 * 1024);
      if (head_request) rparser.skip(true);
      beast::flat_buffer ubuf;
      auto [urec, urn] = uwec ? std::tuple{uwec, std::size_t{0}} : co_await http::async_read(*upstream, ubuf, rparser, kTuple);
      if (urec) {
        state.remove_connection(id);
        auto res = plain_reply(http::status::bad_gateway, req.version(), fmt::format("upstream: {}", urec.message()));
        co_await http::async_write(*client, res, kTuple);
        co_return;
      }
      http::response<http::string_body> res = rparser.release();
      state.add_traffic(id, req.body().size(), res.body().size());
      res.version(req.version());
      res.keep_alive(keep_alive);
      if (!head_request) {
        res.erase(http::field::transfer_encoding);
        res.prepare_payload();
      }
      auto [cwec, cwn] = co_await http::async_write(*client, res, kTuple);
      state.remove_connection(id);
      if (cwec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    client->shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> a) {
    for (;;) {
      auto [ec, socket] = co_await a->async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !a->is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, session(self, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }
};

MixedProxy::MixedProxy(asio::io_context& io, CoreState& state, LogFn log)
    : impl_(std::make_shared<Impl>(io, state, std::move(log))) {}

MixedProxy::~MixedProxy() { close(); }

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
  std::uint16_t bound = acceptor->local_endpoint().port();
  impl_->acceptor = std::move(acceptor);
  asio::co_spawn(impl_->io, impl_->accept_loop(impl_, impl_->acceptor), asio::detached);
  return bound;
}

void MixedProxy::close() {
  if (impl_->acceptor && impl_->acceptor->is_open()) {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
  }
}

}  // namespace tolvane::peers::core
