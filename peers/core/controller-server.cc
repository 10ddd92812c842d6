/*
 * Carries requests to ControllerRoutes over a Unix socket, a TCP port or both, and feeds the
 * WebSocket streams. The listen functions prepare an acceptor and start an HttpServer whose
 * handler goes through answer_on() to answer(), which logs, checks the secret, and then opens a
 * stream or paces and answers a REST request. Settings, counters and both servers sit in one
 * shared Impl, which handlers hold weakly and each answer in progress holds strongly. The counters
 * and flags have no locks, so this work has to stay on a single thread running the io_context.
 */
#include "peers/core/controller-server.h"

#include <fcntl.h>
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
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/same-secret.h"
#include "libs/files/write-file.h"
#include "libs/transport/http-server.h"
#include "peers/core/request-log.h"
#include "platform/pipe/pipe-path.h"

namespace tolvane::peers::core {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using local = asio::local::stream_protocol;
using tcp = asio::ip::tcp;
// Makes an awaited timer hand back its error instead of throwing, so a cancelled wait simply
// resumes the coroutine.
constexpr auto kTuple = asio::as_tuple(use_awaitable);
// Requests carry configurations and rule payloads; eight megabytes is ample.
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;

// A log line is sent when its rank is at least the one asked for: "warning" (2) lets "error" (3)
// through and holds back "info" (1). Unknown names also get 4, which open_stream() uses to spot
// them.
int level_rank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  return 4;  // silent
}

}  // namespace

// Has to be owned by a shared_ptr, because its methods take shared and weak pointers to it. io,
// state and routes are references and must outlive it, including answers that still run after the
// ControllerServer is gone.
struct ControllerServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, CoreState& state, ControllerRoutes& routes) : io(io), state(state), routes(routes) {}

  asio::io_context& io;
  CoreState& state;
  ControllerRoutes& routes;
  std::optional<transport::HttpServer> unix_server;
  std::filesystem::path unix_path;
  std::vector<uid_t> owners;
  std::optional<transport::HttpServer> tcp_server;
  std::string secret;
  // Null until enable_test_routes() is called; until then the "/test" paths go to the ordinary
  // routes and streams are not recorded.
  TestRecord* record = nullptr;
  std::optional<std::filesystem::path> fail_start_file;
  std::optional<std::filesystem::path> request_log;
  ReplyPacing pacing;
  // Delay tests and health checks being answered (the io thread's alone).
  std::uint32_t probes_now = 0, probes_most = 0;

  // answer() calls this only while record is set, so record is used unchecked.
  Reply test_route(const std::string& method, const Target& target, const std::string& body) {
    const auto& seg = target.segments;
    if (seg.size() != 2) return Reply::error(404, "Resource not found");
    const std::string& what = seg[1];
    if (what == "record") return method == "GET" ? Reply::json(record->json()) : Reply::error(405, "Method not allowed");
    if (what == "closed") return method == "GET" ? Reply::json(state.close_record()) : Reply::error(405, "Method not allowed");
    if (what == "in-flight")
      return method == "GET" ? Reply::json(Json{{"now", probes_now}, {"most", probes_most}})
                             : Reply::error(405, "Method not allowed");
    // The remaining names take POST, and this test comes before the name is known: a GET of an
    // unknown name gives 405, a POST of it 404.
    if (method != "POST") return Reply::error(405, "Method not allowed");
    if (what == "break-streams") return Reply::json(Json{{"broken", record->break_all(target.param("with") == "error")}});
    if (what == "connections") {
      Connection c;
      c.host = "opened.example.test";
      if (!body.empty()) {
        // The false asks the parser for a discarded value in place of an exception. A host that is
        // not a string is passed over and the default stays.
        Json b = Json::parse(body, nullptr, false);
        if (b.is_discarded() || !b.is_object()) return Reply::error(400, "Body invalid");
        if (b.contains("host") && b["host"].is_string()) c.host = b["host"].get<std::string>();
      }
      c.destination_ip = "127.0.0.1";
      c.destination_port = "443";
      c.source_port = "51000";
      return Reply::json(Json{{"id", state.add_connection(std::move(c))}});
    }
    if (what == "fail-next-start") {
      if (!fail_start_file) return Reply::error(409, "TOLVANE_CORE_FAIL_START_FILE is not set");
      // Written into place whole, so a start that reads it meanwhile sees all of the text or none.
      const std::string text = body.empty() ? std::string("start failed by the test route") : body;
      if (Status written = files::replace_file(*fail_start_file, text, {.mode = 0666, .keep_target_mode = true}); !written)
        return Reply::error(500, "cannot write " + fail_start_file->string() + ": " + written.error().root_cause());
      return Reply::no_content();
    }
    return Reply::error(404, "Resource not found");
  }

  transport::Response reply(const Reply& r) {
    transport::Response res;
    res.status = static_cast<unsigned>(r.status);
    if (r.body) {
      res.fields.set("Content-Type", "application/json; charset=utf-8");
      res.body = r.body->dump();
    }
    return res;
  }

  // The streams: the frames to send now, given what was sent before.
  std::vector<std::string> frames(const std::string& kind, int min_level, const std::string& level,
                                  std::uint64_t& log_serial, std::uint64_t& heartbeat) {
    // log_serial and heartbeat belong to the calling stream() and are advanced here, so each logs
    // stream keeps its own place.
    std::vector<std::string> out;
    if (kind == "traffic") out.push_back(state.traffic().dump());
    else if (kind == "memory") out.push_back(state.memory().dump());
    else if (kind == "connections") out.push_back(state.connections().dump());
    else if (kind == "logs") {
      // At "silent" not even the heartbeat is sent; the stream stays open without frames.
      if (min_level >= 4) return out;
      const auto& logs = state.recent_logs();
      // Serials are taken to run without gaps up to log_serial(), the newest kept line. With
      // log_serial() at 120 and 50 lines kept, first is 71, and a stream that has got as far as
      // 118 picks out 119 and 120.
      std::uint64_t first = state.log_serial() - logs.size() + 1;
      for (std::size_t i = 0; i < logs.size(); ++i) {
        std::uint64_t serial = first + i;
        if (serial <= log_serial || level_rank(logs[i].level) < min_level) continue;
        out.push_back(Json{{"type", logs[i].level}, {"payload", logs[i].payload}}.dump());
      }
      // Also moves past lines the level held back, so they are not considered again a second
      // later.
      log_serial = state.log_serial();
      // A quiet core still sends one line a second, at the level that was asked for.
      if (out.empty())
        out.push_back(Json{{"type", level}, {"payload", fmt::format("stand-in core heartbeat {}", ++heartbeat)}}.dump());
    }
    return out;
  }

  // Sends the stream's frames once a second until the peer goes.
  awaitable<void> stream(transport::WebSocket ws, std::string kind, std::string level, int min_level) {
    // The flags and the timer are shared with the reader coroutine and the record's callback,
    // which may outlast this coroutine's frame, so they live on the heap.
    auto done = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(ws.executor());
    // Set by a break that garbles: the loop sends a text frame that is not UTF-8, which the client's
    // read refuses (a read error, as from a link that mangles a frame), then cuts the stream.
    auto garble = std::make_shared<bool>(false);
    std::uint64_t recorded = 0;
    if (record)
      recorded = record->opened(kind, kind == "logs" ? level : "", [ws, timer, garble](bool garbled) mutable {
        // Garbling leaves the socket open because the loop still has to write the bad frame.
        // Cancelling the timer wakes the loop at once.
        if (garbled) *garble = true;
        else ws.force_close();
        timer->cancel();
      });
    // Reading keeps the close handshake and pings answered; it ends the stream when the peer goes.
    asio::co_spawn(
        ws.executor(),
        [ws, done, timer]() mutable -> awaitable<void> {
          for (;;) {
            auto m = co_await ws.read();
            // Text and binary messages from the client are read and thrown away; any other kind
            // ends the stream.
            if (m.kind != transport::Message::Kind::Text && m.kind != transport::Message::Kind::Binary) break;
          }
          *done = true;
          timer->cancel();
        },
        asio::detached);
    // Starting at the current serial means earlier lines are not replayed, so a logs stream that
    // is not silent opens with heartbeat 1.
    std::uint64_t log_serial = state.log_serial(), heartbeat = 0;
    while (!*done) {
      for (const auto& frame : frames(kind, min_level, level, log_serial, heartbeat)) {
        auto written = co_await ws.write(frame);
        if (!written) {
          *done = true;
          break;
        }
      }
      // A flag set while a write was pending found no wait to cancel, so it is tested here before
      // the timer is armed again.
      if (*done || *garble) break;
      timer->expires_after(std::chrono::seconds(1));
      co_await timer->async_wait(kTuple);
      if (*garble) break;
    }
    if (*garble && !*done) {
      auto garbled = co_await ws.write(std::string("\xff\xfe"));
      discard(garbled, "the stream is cut next either way");
    }
    if (record) record->closed(recorded);
    ws.force_close();
  }

  transport::Reply open_stream(const transport::Request& req) {
    Target target = parse_target(req.target);
    // Only a path of one segment can name a stream; any other leaves kind empty and ends in the
    // 404.
    std::string kind = target.segments.size() == 1 ? target.segments[0] : "";
    if (kind != "traffic" && kind != "memory" && kind != "connections" && kind != "logs") {
      auto res = reply(Reply::error(404, "Resource not found"));
      res.keep_alive = false;
      return transport::Reply::respond(std::move(res));
    }
    std::string level = ascii_lower(target.param("level").value_or("info"));
    // "WARNING" is lowered to "warning" and kept, while an unknown level such as "trace" ranks 4
    // and falls back to "info".
    if (level_rank(level) == 4 && level != "silent") level = "info";
    int min_level = level_rank(level);
    return transport::Reply::upgrade({}, [self = shared_from_this(), kind, level, min_level](transport::WebSocket ws) {
      return self->stream(std::move(ws), kind, level, min_level);
    });
  }

  // The order matters: logging comes first so that refused requests are logged too, and the secret
  // is checked before pacing so that a refused selection does not use up a forced failure.
  awaitable<transport::Reply> answer(transport::Request req, bool guarded) {
    if (request_log) append_request_line(*request_log, req);
    const bool upgrade = req.websocket_upgrade;
    bool allowed = true;
    // guarded is false for the Unix socket, which checks the peer's uid on accept instead. An
    // empty secret turns this check off.
    if (guarded && !secret.empty()) {
      if (upgrade) {
        Target t = parse_target(req.target);
        allowed = same_secret(t.param("token").value_or(""), secret);
      } else {
        std::string auth(req.fields.value("Authorization"));
        // The prefix is 7 characters and is matched exactly, so substr(7) cannot start past the
        // end.
        allowed = auth.starts_with("Bearer ") && same_secret(std::string_view(auth).substr(7), secret);
      }
    }
    if (!allowed) {
      auto refusal = transport::Reply::respond(reply(Reply::error(401, "Unauthorized")));
      refusal.close_after = upgrade;
      co_return refusal;
    }
    if (upgrade) co_return open_stream(req);

    Target t = parse_target(req.target);
    const auto& seg = t.segments;
    const bool restart = req.method == "POST" && seg.size() == 1 && seg[0] == "restart";
    const bool get = req.method == "GET";
    // Counts down before the name is looked at: with 2, the first two selections get 500, even for
    // unknown proxies, and the third reaches the routes.
    if (req.method == "PUT" && seg.size() == 2 && seg[0] == "proxies" && pacing.fail_selections > 0) {
      --pacing.fail_selections;
      co_return transport::Reply::respond(reply(Reply::error(500, pacing.fail_selection_text)));
    }
    // Covers delay tests of proxies and groups and both health checks: four segments for a whole
    // provider, five for one proxy in it.
    const bool probe = get && ((seg.size() == 3 && (seg[0] == "proxies" || seg[0] == "group") && seg[2] == "delay") ||
                               (seg.size() >= 4 && seg[0] == "providers" && seg[1] == "proxies" && seg.back() == "healthcheck"));
    const bool provider_list = get && seg.size() == 2 && seg[0] == "providers" && seg[1] == "proxies";
    const std::uint32_t hold = probe ? pacing.slow_probe_ms : (provider_list ? pacing.providers_after_ms : 0);
    // The hold below suspends only this coroutine, so overlapping probes add up: three held
    // together give now 3 and most 3, and afterwards now 0 and most 3.
    if (probe) probes_most = std::max(probes_most, ++probes_now);
    if (hold > 0) {
      asio::steady_timer timer(io, std::chrono::milliseconds(hold));
      co_await timer.async_wait(kTuple);
    }
    if (probe) --probes_now;
    // The body is moved out here, so nothing further down may read req.body.
    Reply r = record && !seg.empty() && seg[0] == "test" ? test_route(req.method, t, req.body)
                                                         : routes.handle(Request{req.method, req.target, std::move(req.body)});
    auto out = transport::Reply::respond(reply(r));
    // Posting lets the hook run from the io_context after the write callback has returned, not
    // inside it.
    if (restart && routes.restart) out.after_write = [self = shared_from_this()] { asio::post(self->io, self->routes.restart); };
    co_return out;
  }

  transport::HttpServer make_server(bool guarded, std::function<bool(int)> admit) {
    transport::ServerOptions options;
    options.body_bytes = kBodyLimit;
    options.admit = std::move(admit);
    // Impl owns the server and the server owns this handler, so a shared pointer here would form a
    // cycle and Impl would not be freed.
    std::weak_ptr<Impl> weak = weak_from_this();
    return transport::HttpServer(options, [weak, guarded](transport::Request req, std::shared_ptr<transport::Peer>) {
      return answer_on(weak.lock(), std::move(req), guarded);
    });
  }

  // Static with self as a parameter, so the coroutine frame itself keeps Impl alive for the whole
  // answer. If Impl is already gone, the connection is hung up.
  static awaitable<transport::Reply> answer_on(std::shared_ptr<Impl> self, transport::Request req, bool guarded) {
    if (!self) co_return transport::Reply::hang_up();
    auto op = self->answer(std::move(req), guarded);
    co_return co_await std::move(op);
  }
};

ControllerServer::ControllerServer(asio::io_context& io, CoreState& state, ControllerRoutes& routes)
    : impl_(std::make_shared<Impl>(io, state, routes)) {}

ControllerServer::~ControllerServer() { close(); }

Status ControllerServer::listen_unix(const std::filesystem::path& path, std::vector<uid_t> owners) {
  std::vector<uid_t> non_root;
  for (uid_t uid : owners)
    if (uid != 0) non_root.push_back(uid);
  // A file has one owner, and mode 0600 admits that user and root. With owners {0, 1000} it goes
  // to 1000, and root gets in regardless of the mode.
  if (non_root.size() > 1)
    return fail(fmt::format("cannot share the controller socket between users {} and {}", non_root[0], non_root[1]));
  uid_t me = ::geteuid();
  uid_t owner = non_root.empty() ? me : non_root.front();
  if (owner != me && me != 0)
    return fail(fmt::format("cannot give the controller socket to uid {} while running as uid {}", owner, me));

  // lstat looks at a symbolic link itself, so a link is refused as no socket even when it leads to
  // one.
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
    // Saved before the unlink, which may overwrite errno.
    int err = errno;
    ::unlink(path.c_str());
    return fail(fmt::format("failed to set the owner of {}: {}", path.string(), std::strerror(err)));
  }
  impl_->unix_path = path;
  // With no owners named, only the current user may connect. A named list is used as it is,
  // without adding the current uid.
  impl_->owners = owners.empty() ? std::vector<uid_t>{me} : owners;
  // A connection from another user is dropped unanswered.
  impl_->unix_server.emplace(impl_->make_server(false, [owners = impl_->owners](int fd) {
    auto cred = platform::pipe::peer_credentials(fd);
    return cred && std::find(owners.begin(), owners.end(), cred->uid) != owners.end();
  }));
  asio::co_spawn(impl_->io, impl_->unix_server->serve(std::move(*acceptor)), asio::detached);
  return {};
}

Result<std::uint16_t> ControllerServer::listen_tcp(const std::string& host, std::uint16_t port, std::string secret) {
  boost::system::error_code ec;
  // Takes numeric addresses only; a host name such as "localhost" is refused.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(fmt::format("invalid controller address {}", host));
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  // Set before bind, where it takes effect; it lets a restarted process bind the port while old
  // connections linger in TIME_WAIT.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("failed to listen on {}:{}: {}", host, port, ec.message()));
  // For port 0 the system picks the number during bind, so it can only be read afterwards.
  std::uint16_t bound = acceptor->local_endpoint().port();
  impl_->secret = std::move(secret);
  impl_->tcp_server.emplace(impl_->make_server(true, {}));
  asio::co_spawn(impl_->io, impl_->tcp_server->serve(std::move(*acceptor)), asio::detached);
  return bound;
}

void ControllerServer::enable_test_routes(TestRecord& record, std::optional<std::filesystem::path> fail_start_file) {
  // Only the address is kept, so the record must outlive the answers and streams that use it.
  impl_->record = &record;
  impl_->fail_start_file = std::move(fail_start_file);
}

void ControllerServer::log_requests(std::filesystem::path file) { impl_->request_log = std::move(file); }

// Replaces all the pacing at once, including what is left of the forced selection failures.
void ControllerServer::pace(ReplyPacing pacing) { impl_->pacing = std::move(pacing); }

// Can be called again: a server that was reset is skipped, so the destructor does nothing more
// after an explicit close.
void ControllerServer::close() {
  if (impl_->unix_server) {
    impl_->unix_server->stop_accepting();
    impl_->unix_server.reset();
    ::unlink(impl_->unix_path.c_str());
  }
  if (impl_->tcp_server) {
    impl_->tcp_server->stop_accepting();
    impl_->tcp_server.reset();
  }
}

}  // namespace tolvane::peers::core
