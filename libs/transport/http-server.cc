#include "libs/transport/http-server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "libs/base/close-on-exec.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "libs/transport/beast-messages.h"

namespace tolvane::transport {

using namespace detail;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace detail {

// What the registry and the read watchdog see of a connection. `busy`, `stopping`, `websocket` and
// the socket are touched only on the connection task's own executor.
struct ConnectionBase : Peer, std::enable_shared_from_this<ConnectionBase> {
  asio::any_io_executor executor;
  std::uint64_t id = 0;
  std::uint64_t reads = 0;
  bool busy = false;
  bool stopping = false;
  std::optional<WebSocket> websocket;

  virtual void close_socket() = 0;

  // A connection between requests closes now; one serving a request finishes its reply first.
  void stop() {
    stopping = true;
    if (websocket) websocket->force_close();
    else if (!busy) close_socket();
  }
  void close() override {
    asio::post(executor, [self = shared_from_this()] {
      if (self->websocket) self->websocket->force_close();
      else self->close_socket();
    });
  }
};

template <class Socket>
struct Connection final : ConnectionBase {
  explicit Connection(Socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
  Socket socket;
  int fd;

  int native_handle() const override { return fd; }

  void close_socket() override {
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_both, ec);
    socket.close(ec);
  }
  std::optional<std::uint16_t> remote_port() const override {
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      boost::system::error_code ec;
      auto remote = socket.remote_endpoint(ec);
      if (!ec) return remote.port();
    }
    return std::nullopt;
  }
};

using Signal = runtime::OneShot<bool>;

// The open connections of one server, so a stop can tell each to finish and wait for the last.
class Registry {
 public:
  // Counted before the connection task starts, so a drain never misses one that is on its way.
  void begin() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  // Called on the connection's executor; a connection that arrives during the drain stops at once.
  void attach(const std::shared_ptr<ConnectionBase>& c) {
    std::lock_guard lock(mu_);
    c->id = ++next_id_;
    live_[c->id] = c;
    if (draining_) c->stopping = true;
  }
  void finish(const std::shared_ptr<ConnectionBase>& c) {
    std::lock_guard lock(mu_);
    live_.erase(c->id);
    if (--active_ == 0 && draining_) all_closed_->set(true);
  }
  void stop_all() {
    std::vector<std::shared_ptr<ConnectionBase>> open;
    {
      std::lock_guard lock(mu_);
      draining_ = true;
      if (active_ == 0) all_closed_->set(true);
      for (auto& [id, weak] : live_)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) asio::post(c->executor, [c] { c->stop(); });
  }
  runtime::Task<void> drain() {
    stop_all();
    co_await all_closed_->wait();
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::weak_ptr<ConnectionBase>> live_;
  std::uint64_t next_id_ = 0;
  std::size_t active_ = 0;
  bool draining_ = false;
  std::shared_ptr<Signal> all_closed_ = std::make_shared<Signal>();
};

}  // namespace detail

struct HttpServer::State {
  ServerOptions options;
  Handler handler;
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  std::atomic<bool> full_stop{false};
  Registry registry;
};

namespace detail {

using State = HttpServer::State;

// Closes the connection when the read it was started for has not completed within the limit. `keep`
// is held by the frame alone: the signal that cancels the watch lives as long as the watch.
runtime::Task<void> watch_read(std::shared_ptr<ConnectionBase> c, std::uint64_t read_number,
                               std::chrono::nanoseconds limit,
                               [[maybe_unused]] std::shared_ptr<asio::cancellation_signal> keep) {
  co_await runtime::sleep(limit);
  if (c->reads == read_number && !c->busy) c->close_socket();
}

std::shared_ptr<asio::cancellation_signal> start_watch(const std::shared_ptr<ConnectionBase>& c,
                                                        std::chrono::nanoseconds limit) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(c->executor, watch_read(c, c->reads, limit, signal),
                 asio::bind_cancellation_slot(signal->slot(), asio::detached));
  return signal;
}

bool is_malformed_request(const boost::system::error_code& ec) {
  static const auto& http_errors = http::make_error_code(http::error::bad_value).category();
  return ec.category() == http_errors && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <class Socket>
runtime::Task<void> serve_connection(std::shared_ptr<State> st, std::shared_ptr<Connection<Socket>> c) {
  c->executor = co_await asio::this_coro::executor;
  st->registry.attach(c);
  const auto& options = st->options;
  beast::flat_buffer buffer;
  while (!c->stopping) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(options.header_bytes);
    parser.body_limit(options.body_bytes);
    ++c->reads;
    std::shared_ptr<asio::cancellation_signal> watch;
    if (options.request_time) watch = start_watch(c, *options.request_time);
    auto [read_ec, read_n] = co_await http::async_read(c->socket, buffer, parser, runtime::use_error_code);
    if (watch) watch->emit(asio::cancellation_type::terminal);
    if (read_ec) {
      // The stream can no longer be framed: a plain 400 at most, and the end.
      if (options.refuse_malformed && is_malformed_request(read_ec)) {
        http::response<http::empty_body> refusal{http::status::bad_request, 11};
        refusal.keep_alive(false);
        refusal.prepare_payload();
        // The refusal is the connection's last word: whether it reached the peer changes nothing.
        co_await http::async_write(c->socket, refusal, runtime::use_error_code);
        if (options.on_refused) options.on_refused(read_ec.message());
      }
      break;
    }
    c->busy = true;
    auto head = parser.release();
    const bool request_keep_alive = head.keep_alive();
    const unsigned version = head.version();
    auto reply_op = st->handler(from_beast(std::move(head)), c);
    Reply reply = co_await std::move(reply_op);

    if (reply.kind == Reply::Kind::Respond) {
      bool keep_alive = reply.response.keep_alive.value_or(request_keep_alive) && !c->stopping;
      auto response = to_beast(std::move(reply.response), version, keep_alive);
      auto [write_ec, write_n] = co_await http::async_write(c->socket, response, runtime::use_error_code);
      c->busy = false;
      if (reply.after_write) reply.after_write();
      if (write_ec || !keep_alive || reply.close_after) break;
      continue;
    }
    if (reply.kind == Reply::Kind::Upgrade && reply.websocket_run) {
      std::shared_ptr<ServerSocket> acceptor;
      auto ws = server_websocket(std::move(c->socket), reply.websocket_options, acceptor);
      auto accept_op = acceptor->accept(head);
      auto accepted = co_await std::move(accept_op);
      acceptor.reset();
      if (!accepted) break;
      c->websocket = ws;
      c->busy = false;
      if (c->stopping) break;
      auto run_op = reply.websocket_run(std::move(ws));
      co_await std::move(run_op);
      break;
    }
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      if (reply.kind == Reply::Kind::TakeOver && reply.take_over_run) {
        auto early = beast::buffers_to_string(buffer.data());
        c->busy = false;
        auto run_op = reply.take_over_run(std::move(c->socket), std::move(early));
        co_await std::move(run_op);
      }
    }
    break;
  }
  if (c->websocket) c->websocket->force_close();
  else c->close_socket();
  st->registry.finish(c);
}

bool skippable_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

template <class Acceptor>
runtime::Task<void> accept_loop(std::shared_ptr<State> st, Acceptor listener) {
  using namespace asio::experimental::awaitable_operators;
  using Socket = typename Acceptor::protocol_type::socket;
  const auto& options = st->options;
  auto spawn = options.spawn;
  if (!spawn) {
    auto executor = listener.get_executor();
    spawn = [executor](runtime::Task<void> task) {
      asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
    };
  }
  // A listener opened elsewhere than through open_listener is marked here.
  keep_from_children(listener.native_handle());
  // A stop that comes as a connection is accepted completes a wait the accept beats: so whether the
  // signal was set is asked before each new wait.
  while (!st->signal->is_set()) {
    auto accept_op = listener.async_accept(runtime::use_error_code);
    auto signal_op = st->signal->wait(runtime::use_error_code);
    auto first = co_await (std::move(accept_op) || std::move(signal_op));
    if (first.index() == 1) break;
    auto [ec, socket] = std::get<0>(std::move(first));
    if (ec) {
      if (!listener.is_open()) co_return;
      if (skippable_accept_error(ec)) continue;
      if (options.on_accept_error) options.on_accept_error(ec.message());
      if (options.accept_retry_pause) {
        auto pause = runtime::sleep(*options.accept_retry_pause);
        co_await std::move(pause);
      }
      continue;
    }
    // Asio accepts without close-on-exec; the connection is marked before anything is done with it.
    keep_from_children(socket.native_handle());
    if (options.admit && !options.admit(socket.native_handle())) continue;  // closed unanswered
    st->registry.begin();
    spawn(serve_connection<Socket>(st, std::make_shared<Connection<Socket>>(std::move(socket))));
  }
  if (options.on_stop) options.on_stop();
  boost::system::error_code ignored;
  listener.close(ignored);
  if (st->full_stop) {
    auto drain = st->registry.drain();
    co_await std::move(drain);
  }
}

}  // namespace detail

namespace {

template <class Acceptor, class Protocol>
void open_close_on_exec(Acceptor& acceptor, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace

void open_listener(TcpAcceptor& acceptor, const asio::ip::tcp& protocol, boost::system::error_code& ec) {
  open_close_on_exec(acceptor, protocol, ec);
}

void open_listener(UnixAcceptor& acceptor, const asio::local::stream_protocol& protocol, boost::system::error_code& ec) {
  open_close_on_exec(acceptor, protocol, ec);
}

HttpServer::HttpServer(ServerOptions options, Handler handler) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->handler = std::move(handler);
}

runtime::Task<void> HttpServer::serve(TcpAcceptor acceptor) { return accept_loop(state_, std::move(acceptor)); }
runtime::Task<void> HttpServer::serve(UnixAcceptor acceptor) { return accept_loop(state_, std::move(acceptor)); }

void HttpServer::stop_accepting() { state_->signal->set(false); }

void HttpServer::stop() {
  bool already = state_->signal->is_set();
  state_->full_stop = true;
  state_->signal->set(true);
  // The listener had already closed: its loop will not drain, so the connections are told here.
  if (already) state_->registry.stop_all();
}

}  // namespace tolvane::transport
