#include "src/utils/server/embedded-server.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "libs/logging/log.h"
#include "libs/runtime/oneshot.h"
#include "libs/runtime/sleep.h"
#include "src/utils/server/routes.h"

namespace tolvane::utils::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request must arrive whole within this long, also on a kept-alive connection between requests;
// a silent client so holds no descriptor for ever.
constexpr auto kRequestReadLimit = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr auto kAcceptRetryPause = std::chrono::seconds(1);

using Signal = runtime::OneShot<bool>;

// The sending end of the shutdown signal. Dropping it unsent completes the signal too, so a
// server whose sender is gone stops rather than running unstoppable.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
  ShutdownSender(ShutdownSender&& other) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
      drop();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  ~ShutdownSender() { drop(); }
  void send() {
    if (auto s = std::move(signal_)) s->set(true);
  }

 private:
  void drop() {
    if (auto s = std::move(signal_)) s->set(false);
  }
  std::shared_ptr<Signal> signal_;
};

struct ShutdownSlot {
  std::mutex mu;
  bool filled = false;
  std::optional<ShutdownSender> sender;
};
ShutdownSlot& shutdown_slot() {
  static ShutdownSlot slot;
  return slot;
}

std::atomic<std::int32_t> g_port{-1};

// One accepted connection. `busy`, `stopping` and the socket are touched only on the connection
// task's own strand (`executor`).
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  asio::any_io_executor executor;
  std::uint64_t id = 0;
  std::uint64_t reads = 0;
  bool busy = false;
  bool stopping = false;

  // A connection between requests closes now; one serving a request finishes its reply first.
  void stop() {
    stopping = true;
    if (!busy) close();
  }
  void close() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

// The open connections of one server, so the drain can tell each to finish and wait for the last.
class Registry {
 public:
  // Counted before the connection task starts, so a drain never misses one that is on its way.
  void begin() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  // Called on the connection's strand; a connection that arrives during the drain stops at once.
  void attach(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    c->id = ++next_id_;
    live_[c->id] = c;
    if (draining_) c->stopping = true;
  }
  void finish(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    live_.erase(c->id);
    if (--active_ == 0 && draining_) all_closed_->set(true);
  }
  runtime::Task<void> drain() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mu_);
      draining_ = true;
      if (active_ == 0) all_closed_->set(true);
      for (auto& [id, weak] : live_)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) asio::post(c->executor, [c] { c->stop(); });
    open.clear();
    co_await all_closed_->async_wait(asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> live_;
  std::uint64_t next_id_ = 0;
  std::size_t active_ = 0;
  bool draining_ = false;
  std::shared_ptr<Signal> all_closed_ = std::make_shared<Signal>();
};

// Closes the connection when a read it was waiting on has not completed within the limit.
runtime::Task<void> watch_read(std::shared_ptr<Connection> c, std::uint64_t read_number) {
  co_await runtime::sleep(kRequestReadLimit);
  asio::post(c->executor, [c, read_number] {
    if (c->reads == read_number && !c->busy) c->close();
  });
}

bool is_malformed_request(const boost::system::error_code& ec) {
  static const auto& http_errors = http::make_error_code(http::error::bad_value).category();
  return ec.category() == http_errors && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string_view view(boost::core::string_view s) { return {s.data(), s.size()}; }

std::string_view path_only(std::string_view target) { return target.substr(0, target.find('?')); }

runtime::Task<void> serve_connection(std::shared_ptr<Registry> registry, std::shared_ptr<const std::string> token,
                                     std::shared_ptr<Connection> c) {
  c->executor = co_await asio::this_coro::executor;
  registry->attach(c);
  beast::flat_buffer buffer;
  while (!c->stopping) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto read_number = ++c->reads;
    auto watchdog = runtime::spawn(watch_read(c, read_number));
    auto [read_ec, read_n] = co_await http::async_read(c->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    watchdog.abort();
    if (read_ec) {
      // A request the parser refuses (a control byte in a header, an oversized head) gets the
      // plain 400 of any HTTP server, and the connection ends: the stream can no longer be framed.
      if (is_malformed_request(read_ec)) {
        http::response<http::empty_body> refusal{http::status::bad_request, 11};
        refusal.keep_alive(false);
        refusal.prepare_payload();
        auto [bad_ec, bad_n] = co_await http::async_write(c->socket, refusal, asio::as_tuple(asio::use_awaitable));
        LOG_DEBUG(LogType::Window, "embedded server refused a malformed request: {}", read_ec.message());
      }
      break;
    }
    c->busy = true;
    auto request = parser.release();
    RouteRequest route{view(request.target()), std::nullopt};
    if (auto it = request.find(kInstanceTokenHeader); it != request.end()) route.token_header = view(it->value());
    auto match = match_route(route, *token);
    auto answer_op = answer_route(match);
    auto answer = co_await std::move(answer_op);
    // The path alone: a refused scheme query may carry a subscription address with its token.
    if (answer.status == 400 || answer.status == 404)
      LOG_DEBUG(LogType::Window, "embedded server answered {} {} to {}", answer.status, answer.body,
                path_only(view(request.target())));

    http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
    if (answer.content_type) response.set(http::field::content_type, *answer.content_type);
    response.body() = std::move(answer.body);
    response.keep_alive(request.keep_alive() && !c->stopping);
    response.prepare_payload();
    auto [write_ec, write_n] = co_await http::async_write(c->socket, response, asio::as_tuple(asio::use_awaitable));
    c->busy = false;
    if (write_ec || !response.keep_alive()) break;
  }
  c->close();
  registry->finish(c);
}

bool skippable_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

runtime::Task<void> run_embedded_server(std::shared_ptr<const std::string> token, tcp::acceptor listener,
                                        std::shared_ptr<Signal> signal) {
  using namespace asio::experimental::awaitable_operators;
  auto registry = std::make_shared<Registry>();
  for (;;) {
    auto accept_op = listener.async_accept(asio::as_tuple(asio::use_awaitable));
    auto signal_op = signal->async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(accept_op) || std::move(signal_op));
    if (first.index() == 1) break;
    auto [ec, socket] = std::get<0>(std::move(first));
    if (ec) {
      if (skippable_accept_error(ec)) continue;
      LOG_ERROR(LogType::Window, "accept error: {}", ec.message());
      auto pause = runtime::sleep(kAcceptRetryPause);
      co_await std::move(pause);
      continue;
    }
    registry->begin();
    runtime::spawn(serve_connection(registry, token, std::make_shared<Connection>(std::move(socket))));
  }
  LOG_DEBUG(LogType::Window, "shutdown signal received, starting graceful shutdown");
  boost::system::error_code ignored;
  listener.close(ignored);
  auto drain = registry->drain();
  co_await std::move(drain);
}

}  // namespace

std::optional<std::uint16_t> embedded_server_port() {
  auto p = g_port.load();
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

Result<std::uint16_t> require_embedded_server_port() {
  if (auto p = embedded_server_port()) return *p;
  return fail("embedded server port is not initialized");
}

bool set_embedded_server_port(std::uint16_t port) {
  std::int32_t empty = -1;
  return g_port.compare_exchange_strong(empty, port);
}

runtime::JoinHandle<void> spawn_embedded_server(tcp::acceptor listener, std::string token) {
  auto signal = std::make_shared<Signal>();
  {
    ShutdownSender sender(signal);
    auto& slot = shutdown_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.filled) {
      slot.filled = true;
      slot.sender.emplace(std::move(sender));
    }
    // Otherwise `sender` is dropped here, which stops the server this call starts.
  }
  auto shared_token = std::make_shared<const std::string>(std::move(token));
  return runtime::spawn(run_embedded_server(std::move(shared_token), std::move(listener), std::move(signal)));
}

void shutdown_embedded_server() {
  LOG_INFO(LogType::Window, "shutting down embedded server");
  auto& slot = shutdown_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.filled || !slot.sender) return;
  auto sender = std::move(*slot.sender);
  slot.sender.reset();
  sender.send();
}

void check_embedded_server_reserved() {
  if (!embedded_server_port()) LOG_ERROR(LogType::Window, "embedded server was not reserved during singleton check");
}

namespace testing {
void reset_embedded_server() {
  g_port.store(-1);
  auto& slot = shutdown_slot();
  std::lock_guard lock(slot.mu);
  slot.sender.reset();
  slot.filled = false;
}
}  // namespace testing

}  // namespace tolvane::utils::server
