// The embedded HTTP server on 127.0.0.1: it takes hand-overs from a second start and serves the PAC
// script, from the single-instance check until the program quits or restarts.
//
// The start-up check binds the listener (so its port can go into the instance record before any
// caller can look) and hands it here; the server task then runs on the shared runtime, each
// connection in a task of its own. Shutdown is a one-shot signal the `EmbeddedServer` holds:
// the first `shutdown` fires it, the listener closes, idle connections close at
// once and a request being served still gets its whole reply. Nobody waits for the server task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "libs/base/error.h"
#include "libs/runtime/task.h"
#include "src/utils/server/route-flags.h"
#include "src/utils/server/route-services.h"

namespace tolvane::utils::server {

// The longest deep link a second start hands over. Form-encoded it takes at most three bytes for
// each of its own, and the request head the server reads has room for that.
inline constexpr std::size_t kHandOverLinkLimit = 16 * 1024;

// The embedded server of this process: its set-once port, the server task and its one-shot
// shutdown. The program object owns one; it ends with its owner, and a server still running then
// stops as if shut down.
class EmbeddedServer {
 public:
  EmbeddedServer();
  ~EmbeddedServer();
  EmbeddedServer(const EmbeddedServer&) = delete;
  EmbeddedServer& operator=(const EmbeddedServer&) = delete;

  // The set-once port; empty until the start-up check sets it.
  [[nodiscard]] std::optional<std::uint16_t> port() const;
  // The port, or "embedded server port is not initialized" while it is empty.
  [[nodiscard]] Result<std::uint16_t> require_port() const;
  // Sets the port once; a later call keeps the first value and answers false.
  bool set_port(std::uint16_t port);

  // Starts serving the routes (routes.h) on `listener` (bound, listening, on the shared runtime)
  // with `token` as the instance token; the routes call `services` (null: the defaults). The first
  // call holds the shutdown; a second call's server stops as soon as it runs and the first keeps
  // running. The handle may be dropped: only tests join it.
  runtime::JoinHandle<void> spawn(boost::asio::ip::tcp::acceptor listener, std::string token,
                                  std::shared_ptr<RouteServices> services = nullptr);

  // Logs "[Window] shutting down embedded server" and fires the shutdown signal, once; later calls,
  // and calls before any spawn, only log. Never waits for the server.
  void shutdown();

  // Logs "[Window] embedded server was not reserved during singleton check" at error level when the
  // port is empty; nothing else. Run once during set-up on the blocking pool.
  void check_reserved() const;

  // What opens the hand-over routes and the PAC route; the serving tasks share them.
  [[nodiscard]] RouteFlags& flags() const { return *flags_; }

 private:
  struct Shutdown;
  std::atomic<std::int32_t> port_{-1};
  std::unique_ptr<Shutdown> shutdown_;
  std::shared_ptr<RouteFlags> flags_ = std::make_shared<RouteFlags>();
};

}  // namespace tolvane::utils::server
