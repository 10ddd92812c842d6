// The HTTP client of the controller's REST interface, over the controller's pipe or over TCP.
//
// It knows no proxy and keeps no idle connections: every exchange opens its own connection, so a new
// socket path takes effect for the next request while a request in flight finishes on the socket it
// opened. The whole exchange (connect, send, the full reply) runs within the request's time limit on the
// process clock. Its failures are its own errors ("error sending request for url (…)"), which the
// operations pass on as `HttpClient`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core-controller/client/mihomo-settings.h"
#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core_controller {

struct HttpExchange {
  std::string method;  // GET, POST, PUT, DELETE or PATCH
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::optional<std::string> body;
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
};

struct ControllerReply {
  unsigned status = 0;
  std::string body;
  std::string url;
};

class ControllerHttpClient {
 public:
  ControllerHttpClient(Protocol protocol, std::optional<std::string> socket_path)
      : protocol_(protocol), socket_path_(std::move(socket_path)) {}

  [[nodiscard]] Protocol protocol() const { return protocol_; }
  [[nodiscard]] const std::optional<std::string>& socket_path() const { return socket_path_; }

  // Sends one request and collects the whole reply.
  [[nodiscard]] runtime::Task<Result<ControllerReply>> send(HttpExchange exchange) const;

 private:
  Protocol protocol_;
  std::optional<std::string> socket_path_;
};

// The client for a transport; with Protocol::LocalSocket a pipe name is required (MissingPathParameter
// naming socket_path).
[[nodiscard]] Result<std::shared_ptr<const ControllerHttpClient>> build_controller_client(
    Protocol protocol, const std::optional<std::string>& socket_path);

}  // namespace tolvane::core_controller
