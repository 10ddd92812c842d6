#include "peers/core/controller-server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "platform/pipe/pipe-path.h"

namespace tolvane::peers::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using local = asio::local::stream_protocol;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

int level_rank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  return 4;  // silent
}

}  // namespace

bool secret_matches(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

struct ControllerServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, CoreState& state, ControllerRoutes& routes) : io(io), state(state), routes(routes) {}

  asio::io_context& io;
  CoreState& state;
  ControllerRoutes& routes;
  std::unique_ptr<local::acceptor> unix_acceptor;
  std::filesystem::path unix_path;
  std::vector<uid_t> owners;
  std::unique_ptr<tcp::acceptor> tcp_acceptor;
  std::string secret;

  void reply(http::response<http::string_body>& res, const http::request<http::string_body>& req, const Reply& r) {
    res.result(static_cast<http::status>(r.status));
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (r.body) {
      res.set(http::field::content_type, "application/json; charset=utf-8");
      res.body() = r.body->dump();
    }
    res.prepare_payload();
  }

  // The streams: the frames to send now, given what was sent before.
  std::vector<std::string> frames(const std::string& kind, int min_level, const std::string& level,
                                  std::uint64_t& log_serial, std::uint64_t& heartbeat) {
    std::vector<std::string> out;
    if (kind == "traffic") out.push_back(state.traffic().dump());
    else if (kind == "memory") out.push_back(state.memory().dump());
    else if (kind == "connections") out.push_back(state.connections().dump());
    else if (kind == "logs") {
      if (min_level >= 4) return out;
      const auto& logs = state.recent_logs();
      std::uint64_t first = state.log_serial() - logs.size() + 1;
      for (std::size_t i = 0; i < logs.size(); ++i) {
        std::uint64_t serial = first + i;
        if (serial <= log_serial || level_rank(logs[i].level) < min_level) continue;
        out.push_back(Json{{"type", logs[i].level}, {"payload", logs[i].payload}}.dump());
      }
      log_serial = state.log_serial();
      // A quiet core still sends one line a second, at the level that was asked for.
      if (out.empty())
        out.push_back(Json{{"type", level}, {"payload", fmt::format("stand-in core heartbeat {}", ++heartbeat)}}.dump());
    }
    return out;
  }

  template <class Socket>
  awaitable<void> stream(Socket socket, http::request<http::string_body> req) {
    Target target = parse_target(std::string(req.target()));
    std::string kind = target.segments.size() == 1 ? target.segments[0] : "";
    if (kind != "traffic" && kind != "memory" && kind != "connections" && kind != "logs") {
      http::response<http::string_body> res;
      reply(res, req, Reply::error(404, "Resource not found"));
      res.keep_alive(false);
      co_await http::async_write(socket, res, kTuple);
      co_return;
    }
    std::string level = target.param("level").value_or("info");
    for (char& c : level)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (level_rank(level) == 4 && level != "silent") level = "info";
    int min_level = level_rank(level);

    auto ws = std::make_shared<websocket::stream<Socket>>(std::move(socket));
    auto [ec] = co_await ws->async_accept(req, kTuple);
    if (ec) co_return;
    ws->text(true);
    auto done = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(ws->get_executor());
    // Reading keeps the close handshake and pings answered; it ends the stream when the peer goes.
    asio::co_spawn(
        ws->get_executor(),
        [ws, done, timer]() -> awaitable<void> {
          beast::flat_buffer buf;
          for (;;) {
            auto [rec, n] = co_await ws->async_read(buf, kTuple);
            if (rec) break;
            buf.consume(buf.size());
          }
          *done = true;
          timer->cancel();
        },
        asio::detached);
    std::uint64_t log_serial = state.log_serial(), heartbeat = 0;
    while (!*done) {
      for (const auto& frame : frames(kind, min_level, level, log_serial, heartbeat)) {
        auto [wec, n] = co_await ws->async_write(asio::buffer(frame), kTuple);
        if (wec) {
          *done = true;
          break;
        }
      }
      if (*done) break;
      timer->expires_after(std::chrono::seconds(1));
      co_await timer->async_wait(kTuple);
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  }

  template <class Socket>
  awaitable<void> session(std::shared_ptr<Impl> self, Socket socket, bool guarded) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(8 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      std::string target(req.target());
      bool upgrade = websocket::is_upgrade(req);

      bool allowed = true;
      if (guarded && !secret.empty()) {
        if (upgrade) {
          Target t = parse_target(target);
          allowed = secret_matches(t.param("token").value_or(""), secret);
        } else {
          std::string auth(req[http::field::authorization]);
          allowed = auth.starts_with("Bearer ") && secret_matches(std::string_view(auth).substr(7), secret);
        }
      }
      if (!allowed) {
        http::response<http::string_body> res;
        reply(res, req, Reply::error(401, "Unauthorized"));
        auto [wec, wn] = co_await http::async_write(socket, res, kTuple);
        if (wec || !res.keep_alive() || upgrade) break;
        continue;
      }
      if (upgrade) {
        co_await stream(std::move(socket), std::move(req));
        co_return;
      }

      Reply r = routes.handle(Request{std::string(req.method_string()), target, req.body()});
      http::response<http::string_body> res;
      reply(res, req, r);
      auto [wec, wn] = co_await http::async_write(socket, res, kTuple);
      Target t = parse_target(target);
      if (req.method() == http::verb::post && t.segments.size() == 1 && t.segments[0] == "restart" && routes.restart)
        asio::post(io, routes.restart);
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  awaitable<void> accept_unix(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await unix_acceptor->async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !unix_acceptor->is_open()) co_return;
        continue;
      }
      auto cred = platform::pipe::peer_credentials(socket.native_handle());
      if (!cred || std::find(owners.begin(), owners.end(), cred->uid) == owners.end()) continue;  // dropped
      asio::co_spawn(io, session(self, std::move(socket), false), asio::detached);
    }
  }

  awaitable<void> accept_tcp(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await tcp_acceptor->async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !tcp_acceptor->is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, session(self, std::move(socket), true), asio::detached);
    }
  }
};

ControllerServer::ControllerServer(asio::io_context& io, CoreState& state, ControllerRoutes& routes)
    : impl_(std::make_shared<Impl>(io, state, routes)) {}

ControllerServer::~ControllerServer() { close(); }

Status ControllerServer::listen_unix(const std::filesystem::path& path, std::vector<uid_t> owners) {
  std::vector<uid_t> non_root;
  for (uid_t uid : owners)
    if (uid != 0) non_root.push_back(uid);
  if (non_root.size() > 1)
    return fail(fmt::format("cannot share the controller socket between users {} and {}", non_root[0], non_root[1]));
  uid_t me = ::geteuid();
  uid_t owner = non_root.empty() ? me : non_root.front();
  if (owner != me && me != 0)
    return fail(fmt::format("cannot give the controller socket to uid {} while running as uid {}", owner, me));

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("{} exists and is not a socket", path.string()));
    // A socket that still answers belongs to a live core; one that does not is left from a dead one.
    local::socket probe(impl_->io);
    boost::system::error_code ec;
    probe.connect(local::endpoint(path.string()), ec);
    if (!ec) return fail(fmt::format("controller pipe {} is in use by another process", path.string()));
    ::unlink(path.c_str());
  }

  auto acceptor = std::make_unique<local::acceptor>(impl_->io);
  boost::system::error_code ec;
  acceptor->open(local(), ec);
  if (!ec) {
    // The file is created private; nobody else gets a moment to connect before the mode is set.
    mode_t old = ::umask(0177);
    acceptor->bind(local::endpoint(path.string()), ec);
    ::umask(old);
  }
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("failed to listen on {}: {}", path.string(), ec.message()));
  if (::chmod(path.c_str(), 0600) != 0 || (owner != me && ::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0)) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(fmt::format("failed to set the owner of {}: {}", path.string(), std::strerror(err)));
  }
  impl_->unix_acceptor = std::move(acceptor);
  impl_->unix_path = path;
  impl_->owners = owners.empty() ? std::vector<uid_t>{me} : owners;
  asio::co_spawn(impl_->io, impl_->accept_unix(impl_), asio::detached);
  return {};
}

Result<std::uint16_t> ControllerServer::listen_tcp(const std::string& host, std::uint16_t port, std::string secret) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(fmt::format("invalid controller address {}", host));
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("failed to listen on {}:{}: {}", host, port, ec.message()));
  std::uint16_t bound = acceptor->local_endpoint().port();
  impl_->tcp_acceptor = std::move(acceptor);
  impl_->secret = std::move(secret);
  asio::co_spawn(impl_->io, impl_->accept_tcp(impl_), asio::detached);
  return bound;
}

void ControllerServer::close() {
  boost::system::error_code ec;
  if (impl_->unix_acceptor && impl_->unix_acceptor->is_open()) {
    impl_->unix_acceptor->close(ec);
    ::unlink(impl_->unix_path.c_str());
  }
  if (impl_->tcp_acceptor && impl_->tcp_acceptor->is_open()) impl_->tcp_acceptor->close(ec);
}

}  // namespace tolvane::peers::core
