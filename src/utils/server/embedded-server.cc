#include "src/utils/server/embedded-server.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>

#include "libs/logging/log.h"
#include "libs/runtime/await-token.h"
#include "libs/runtime/oneshot.h"
#include "libs/transport/http-server.h"
#include "src/utils/server/routes.h"

namespace tolvane::utils::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A request must arrive whole within this long, also on a kept-alive connection between requests;
// a silent client so holds no descriptor for ever.
constexpr auto kRequestReadLimit = std::chrono::seconds(30);
// A hand-over's head carries the encoded link, the token and a few short fields.
constexpr std::uint32_t kHeaderLimit = 3 * kHandOverLinkLimit + 16 * 1024;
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

std::string_view path_only(std::string_view target) { return target.substr(0, target.find('?')); }

runtime::Task<transport::Reply> answer(std::shared_ptr<const std::string> token,
                                       std::shared_ptr<RouteServices> services, std::shared_ptr<const RouteFlags> flags,
                                       transport::Request request) {
  RouteRequest route{request.target, std::nullopt};
  if (auto value = request.fields.find(kInstanceTokenHeader)) route.token_header = *value;
  auto match = match_route(route, *token);
  auto answer_op = answer_route(match, std::move(services), *flags);
  auto answer = co_await std::move(answer_op);
  // The path alone: a refused scheme query may carry a subscription address with its token.
  if (answer.status == 400 || answer.status == 404)
    LOG_DEBUG(LogType::Window, "embedded server answered {} {} to {}", answer.status, answer.body,
              path_only(request.target));
  transport::Response response;
  response.status = answer.status;
  if (answer.content_type) response.fields.set("Content-Type", *answer.content_type);
  response.body = std::move(answer.body);
  co_return transport::Reply::respond(std::move(response));
}

transport::ServerOptions server_options() {
  transport::ServerOptions o;
  o.header_bytes = kHeaderLimit;
  o.body_bytes = kBodyLimit;
  o.request_time = kRequestReadLimit;
  o.refuse_malformed = true;
  o.accept_retry_pause = kAcceptRetryPause;
  o.on_accept_error = [](const std::string& e) { LOG_ERROR(LogType::Window, "accept error: {}", e); };
  o.on_refused = [](const std::string& e) {
    LOG_DEBUG(LogType::Window, "embedded server refused a malformed request: {}", e);
  };
  o.on_stop = [] { LOG_DEBUG(LogType::Window, "shutdown signal received, starting graceful shutdown"); };
  o.spawn = [](runtime::Task<void> task) { (void)runtime::spawn(std::move(task)); };
  return o;
}

runtime::Task<void> run_embedded_server(std::shared_ptr<const std::string> token,
                                        std::shared_ptr<RouteServices> services,
                                        std::shared_ptr<const RouteFlags> flags, tcp::acceptor listener,
                                        std::shared_ptr<Signal> signal) {
  auto server = std::make_shared<transport::HttpServer>(
      server_options(), [token, services, flags](transport::Request request, std::shared_ptr<transport::Peer>) {
        return answer(token, services, flags, std::move(request));
      });
  auto serving = runtime::spawn(server->serve(std::move(listener)));
  // Sent or dropped, the signal stops the server: the listener closes and the connections drain.
  co_await signal->wait(runtime::use_error_code);
  server->stop();
  auto joined = serving.join();
  discard(co_await std::move(joined), "a server that panicked has reported it");
}

}  // namespace

// The first spawn's sender, kept until the shutdown fires it or the server object ends.
struct EmbeddedServer::Shutdown {
  std::mutex mu;
  bool filled = false;
  std::optional<ShutdownSender> sender;
};

EmbeddedServer::EmbeddedServer() : shutdown_(std::make_unique<Shutdown>()) {}

EmbeddedServer::~EmbeddedServer() = default;

std::optional<std::uint16_t> EmbeddedServer::port() const {
  auto p = port_.load();
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

Result<std::uint16_t> EmbeddedServer::require_port() const {
  if (auto p = port()) return *p;
  return fail("embedded server port is not initialized");
}

bool EmbeddedServer::set_port(std::uint16_t port) {
  std::int32_t empty = -1;
  return port_.compare_exchange_strong(empty, port);
}

runtime::JoinHandle<void> EmbeddedServer::spawn(tcp::acceptor listener, std::string token,
                                                std::shared_ptr<RouteServices> services) {
  if (!services) services = std::make_shared<RouteServices>();
  auto signal = std::make_shared<Signal>();
  {
    ShutdownSender sender(signal);
    std::lock_guard lock(shutdown_->mu);
    if (!shutdown_->filled) {
      shutdown_->filled = true;
      shutdown_->sender.emplace(std::move(sender));
    }
    // Otherwise `sender` is dropped here, which stops the server this call starts.
  }
  auto shared_token = std::make_shared<const std::string>(std::move(token));
  return runtime::spawn(run_embedded_server(std::move(shared_token), std::move(services), flags_, std::move(listener),
                                            std::move(signal)));
}

void EmbeddedServer::shutdown() {
  LOG_INFO(LogType::Window, "shutting down embedded server");
  std::lock_guard lock(shutdown_->mu);
  if (!shutdown_->filled || !shutdown_->sender) return;
  auto sender = std::move(*shutdown_->sender);
  shutdown_->sender.reset();
  sender.send();
}

void EmbeddedServer::check_reserved() const {
  if (!port()) LOG_ERROR(LogType::Window, "embedded server was not reserved during singleton check");
}

}  // namespace tolvane::utils::server
