// The HTTP client of the controller's REST interface, over the controller's pipe or over TCP.
//
// It knows no proxy and keeps no idle connections: every exchange opens its own connection, so a new
// socket path takes effect for the next request while a request in flight finishes on the socket it
// opened. The whole exchange (connect, send, the full reply) runs within the request's time limit on the
// process clock. Its failures are its own errors ("error sending request for url (…)"), which the
// operations pass on as `HttpClient`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core-controller/client/mihomo-settings.h"
#include "libs/base/error.h"
#include "libs/runtime/task-type.h"

namespace tolvane::core_controller {

// The most of one controller reply the client reads, by what the reply holds. A record in the
// program takes many times the bytes of its JSON text, so these bound what a core can make the
// program hold. A reply past its limit fails as soon as that shows (its length, or the bytes read).
inline constexpr std::uint64_t kSmallReplyBytes = 1ull << 20;         // version, configs, delays, errors
inline constexpr std::uint64_t kProxiesReplyBytes = 16ull << 20;      // proxies, groups, one proxy or group
inline constexpr std::uint64_t kProvidersReplyBytes = 16ull << 20;    // proxy and rule providers
inline constexpr std::uint64_t kRulesReplyBytes = 32ull << 20;        // the rule list
inline constexpr std::uint64_t kConnectionsReplyBytes = 16ull << 20;  // the connection snapshot

struct HttpExchange {
  std::string method;  // GET, POST, PUT, DELETE or PATCH
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::optional<std::string> body;
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
  std::uint64_t reply_limit = kSmallReplyBytes;  // body bytes
};

// The failure text of a reply larger than `limit` bytes.
[[nodiscard]] std::string oversize_reply_text(std::uint64_t limit);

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
